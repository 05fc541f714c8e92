#!/usr/bin/env python3
"""What a Windows program carries, read from the .exe on the build machine: its version
resource, whether it is stripped, its manifest's DPI awareness (signatures are osslsigncode's).

  pe-check.py PROGRAM.exe [--version V --company C --product P --description D]
                          [--stripped] [--dpi-aware] [--show]

Each option given is a claim; the first one that is false ends the check with status 1 and
says what the program holds instead. --show prints the version strings. The file is read
strictly: every offset and length in it is checked against the file before use, and a file
that does not hold together is an error, not a guess.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24
FIXED_SIGNATURE = 0xFEEF04BD


class Malformed(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        (pe,) = self.unpack("<I", 0x3C)
        if self.data[0:2] != b"MZ" or self.data[pe:pe + 4] != b"PE\0\0":
            raise Malformed("not a PE file")
        coff = pe + 4
        (_, self.section_count, _, self.symbol_table, self.symbol_count, optional_size,
         _) = self.unpack("<HHIIIHH", coff)
        optional = coff + 20
        (magic,) = self.unpack("<H", optional)
        if magic == 0x20B:
            directories, count_at = optional + 112, optional + 108
        elif magic == 0x10B:
            directories, count_at = optional + 96, optional + 92
        else:
            raise Malformed("unknown optional header 0x%x" % magic)
        (directory_count,) = self.unpack("<I", count_at)
        self.directories = []
        for i in range(min(directory_count, 16)):
            at = directories + 8 * i
            if at + 8 > optional + optional_size:
                break
            self.directories.append(self.unpack("<II", at))
        self.sections = []
        table = optional + optional_size
        for i in range(self.section_count):
            at = table + 40 * i
            name = self.section_name(self.slice(at, 8).rstrip(b"\0").decode("latin-1"))
            virtual_size, address, raw_size, raw_at = self.unpack("<IIII", at + 8)
            self.sections.append((name, address, max(virtual_size, raw_size), raw_size, raw_at))

    def section_name(self, name):
        """A name longer than eight characters is "/<offset>" into the string table, which
        follows the symbol table (and stays when the symbols are stripped)."""
        if not name.startswith("/") or not name[1:].isdigit() or self.symbol_table == 0:
            return name
        at = self.symbol_table + 18 * self.symbol_count + int(name[1:])
        end = self.data.find(b"\0", at)
        if at >= len(self.data) or end < 0:
            raise Malformed("the section name %s is past the end of the file" % name)
        return self.data[at:end].decode("latin-1")

    def slice(self, at, size):
        if at < 0 or size < 0 or at + size > len(self.data):
            raise Malformed("%d bytes at %d are past the end of the file (%d bytes)" % (size, at, len(self.data)))
        return self.data[at:at + size]

    def unpack(self, fmt, at):
        return struct.unpack(fmt, self.slice(at, struct.calcsize(fmt)))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva, size):
        """The file offset of size bytes at the address rva, all inside one section's data."""
        for _, address, extent, raw_size, raw_at in self.sections:
            if address <= rva and rva + size <= address + min(extent, raw_size):
                return raw_at + rva - address
        raise Malformed("%d bytes at address 0x%x are in no section's data" % (size, rva))

    def resources(self, wanted_type):
        """The data of every resource of one type (numeric), in the directory's order."""
        rva, size = self.directory(2)
        if rva == 0:
            return []
        base = self.offset(rva, size)
        end = base + size

        def entries(at):
            if at + 16 > end:
                raise Malformed("a resource directory runs past the resource section")
            named, numbered = self.unpack("<HH", at + 12)
            if at + 16 + 8 * (named + numbered) > end:
                raise Malformed("a resource directory's entries run past the resource section")
            for i in range(named + numbered):
                name, target = self.unpack("<II", at + 16 + 8 * i)
                yield name, target

        def leaves(target, depth):
            if depth > 3:
                raise Malformed("resource directories nested too deep")
            if target & 0x80000000:
                for _, below in entries(base + (target & 0x7FFFFFFF)):
                    yield from leaves(below, depth + 1)
                return
            if base + target + 16 > end:
                raise Malformed("a resource's data entry runs past the resource section")
            data_rva, data_size = self.unpack("<II", base + target)
            yield self.slice(self.offset(data_rva, data_size), data_size)

        found = []
        for name, target in entries(base):
            if not name & 0x80000000 and name == wanted_type:
                found.extend(leaves(target, 1))
        return found


def read_block(data, at, end):
    """One node of a version resource: key, value bytes, value type, children's range."""
    if at + 6 > end:
        raise Malformed("a version block runs past its parent")
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    block_end = at + length
    if length < 6 or block_end > end:
        raise Malformed("a version block of %d bytes does not fit its parent" % length)
    key_at = at + 6
    key_end = key_at
    while True:
        if key_end + 2 > block_end:
            raise Malformed("a version block's key has no end")
        if data[key_end:key_end + 2] == b"\0\0":
            break
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    if value_at + value_size > block_end:
        raise Malformed("the value of %r runs past its block" % key)
    value = data[value_at:value_at + value_size]
    children_at = (value_at + value_size + 3) & ~3
    return key, value, kind, min(children_at, block_end), block_end


def children(data, at, end):
    while at < end:
        key, value, kind, inner, block_end = read_block(data, at, end)
        yield key, value, kind, inner, block_end
        at = (block_end + 3) & ~3


def version_info(image):
    found = image.resources(RT_VERSION)
    if not found:
        return None
    data = found[0]
    key, value, _, inner, end = read_block(data, 0, len(data))
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise Malformed("the version resource begins with %r" % key)
    fixed = struct.unpack_from("<13I", value)
    if fixed[0] != FIXED_SIGNATURE:
        raise Malformed("the version resource's fixed part has the signature 0x%x" % fixed[0])

    def four(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = {"fixed FileVersion": four(fixed[2], fixed[3]), "fixed ProductVersion": four(fixed[4], fixed[5])}
    for child_key, _, _, child_inner, child_end in children(data, inner, end):
        if child_key != "StringFileInfo":
            continue
        for table, _, _, table_inner, table_end in children(data, child_inner, child_end):
            for name, text, _, _, _ in children(data, table_inner, table_end):
                info.setdefault(name, text.decode("utf-16-le").rstrip("\0"))
            info.setdefault("string table", table)
    return info


def dpi_awareness(image):
    manifests = image.resources(RT_MANIFEST)
    if not manifests:
        return None
    root = ElementTree.fromstring(manifests[0].lstrip(b"\xef\xbb\xbf"))
    found = {}
    for element in root.iter():
        tag = element.tag.rsplit("}", 1)[-1]
        if tag in ("dpiAwareness", "dpiAware"):
            found[tag] = (element.text or "").strip()
        elif tag == "requestedExecutionLevel":
            found[tag] = element.get("level", "")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--version")
    parser.add_argument("--company")
    parser.add_argument("--product")
    parser.add_argument("--description")
    parser.add_argument("--stripped", action="store_true")
    parser.add_argument("--dpi-aware", action="store_true")
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()

    def fail(text):
        print("%s: %s" % (args.program, text), file=sys.stderr)
        sys.exit(1)

    try:
        with open(args.program, "rb") as f:
            image = Image(f.read())
        expected = {"CompanyName": args.company, "ProductName": args.product,
                    "FileDescription": args.description, "FileVersion": args.version,
                    "ProductVersion": args.version}
        if any(v is not None for v in expected.values()) or args.show:
            info = version_info(image)
            if info is None:
                fail("no version resource")
            if args.show:
                for name, text in info.items():
                    print("%s: %s" % (name, text))
            for name, text in expected.items():
                if text is not None and info.get(name) != text:
                    fail("%s is %r, not %r" % (name, info.get(name), text))
            if args.version is not None:
                numbers = (args.version.split(".") + ["0"] * 4)[:4]
                four = ".".join(str(int(n)) for n in numbers)
                for name in ("fixed FileVersion", "fixed ProductVersion"):
                    if info[name] != four:
                        fail("%s is %s, not %s" % (name, info[name], four))
            if info.get("string table", "").upper() != "040904B0":
                fail("the strings are in the table %r, not 040904B0 (US English, UTF-16)" % info.get("string table"))
        if args.stripped:
            debug = [s[0] for s in image.sections if s[0].startswith(".debug")]
            if image.symbol_count or debug:
                fail("not stripped: %d symbols, sections %s" % (image.symbol_count, debug))
        if args.dpi_aware:
            dpi = dpi_awareness(image)
            if dpi is None:
                fail("no manifest")
            awareness = [a.strip() for a in dpi.get("dpiAwareness", "").split(",")]
            if not awareness or awareness[0] != "PerMonitorV2":
                fail("the manifest's dpiAwareness is %r, not PerMonitorV2 first" % dpi.get("dpiAwareness"))
            # Systems before Windows 10 1607 read only the older element.
            if dpi.get("dpiAware", "").lower() != "true":
                fail("the manifest's dpiAware (for older systems) is %r, not true" % dpi.get("dpiAware"))
            if dpi.get("requestedExecutionLevel") != "asInvoker":
                fail("the manifest asks for the execution level %r" % dpi.get("requestedExecutionLevel"))
    except Malformed as e:
        fail("malformed: %s" % e)
    except ElementTree.ParseError as e:
        fail("the manifest is not XML: %s" % e)
    print("%s: as expected" % args.program)


if __name__ == "__main__":
    main()
