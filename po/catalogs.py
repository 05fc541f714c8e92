#!/usr/bin/env python3
"""The program's catalogs: make the template from the sources, bring the catalogs up to date,
and check them.

  catalogs.py update SOURCE   writes po/ostrel3-update.pot from the sources and merges it into
                              every po/<lang>.po (new texts come in untranslated)
  catalogs.py check SOURCE    fails when the template is not what the sources give (a text
                              marked or changed without "update"), when a text shown to users
                              is passed unmarked, when a catalog lacks a translation, has a
                              fuzzy one or breaks a placeholder (msgfmt --check), or when a
                              translation drops a name that stays as it is

Only the gettext tools and the C++ sources are read; the programs themselves load the .mo
files with gettext or wxWidgets.
"""
import os
import re
import subprocess
import sys
import tempfile

DOMAIN = "ostrel3-update"
# The folders that hold texts users read (the protocol texts, the USB layer, the driver, the
# engine, the platform's help texts, the two front ends).
FOLDERS = ["tarka", "olvar", "transfer", "update", "platform", "app", "cli"]
KEYWORDS = ["_", "N_", "Tr"]
# The folders whose texts are all marked, where a bare text in a call that shows it is an error.
MARKED = ["tarka", "olvar", "transfer", "update", "cli", "app", "platform"]
# Names that no translation changes; each one in a msgid must be in its msgstr.
KEPT = ["Vorla Ostrel 3", "Tavrin", "ostrel3-update-cli", "/dev/bus/usb"]
# Options of the programs (--device, --yes) stay as they are typed.
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")
# Calls whose text argument the user reads: a bare literal there was not marked.
SHOWN = re.compile(r'\b(ShowMessage|ShowStatus|ShowOsVersion|Fail\(FailureKind::\w+,)\s*\(?\s*"|'
                   r'\b(Line|Error|Say)\(\s*"[A-Za-z]')


def sources(root):
    found = []
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        for directory, _, files in os.walk(base):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


# The desktop entry and the AppStream metadata, translated by msgfmt --desktop and --xml.
DESKTOP = "resources/ui/ostrel3-update.desktop"
METAINFO = "resources/ui/com.tavrin.ostrel3_update.metainfo.xml.in"
# The Windows setup's own texts (installer/windows/setup-texts.py), in the desktop entry's format.
SETUP_TEXTS = "installer/windows/setup-texts.desktop"
SETUP_KEYS = ["FinishText"]


def its_rules():
    """gettext's own rules for AppStream metadata."""
    run = subprocess.run(["xgettext", "--version"], capture_output=True, text=True, check=True)
    version = run.stdout.splitlines()[0].split()[-1]
    for folder in ("/usr/share/gettext-%s/its" % version, "/usr/share/gettext/its"):
        path = os.path.join(folder, "metainfo.its")
        if os.path.exists(path):
            return path
    raise SystemExit("catalogs.py: gettext's metainfo.its is not installed")


def make_template(root, out):
    with tempfile.TemporaryDirectory() as scratch:
        code = os.path.join(scratch, "code.pot")
        make_code_template(root, code)
        desktop = os.path.join(scratch, "desktop.pot")
        subprocess.run(["xgettext", "--language=Desktop", "--add-location=file", "--force-po", "-o", desktop, DESKTOP],
                       cwd=root, check=True)
        setup = os.path.join(scratch, "setup.pot")
        subprocess.run(["xgettext", "--language=Desktop", "--add-location=file", "--force-po", "-o", setup]
                       + ["--keyword=" + k for k in SETUP_KEYS] + [SETUP_TEXTS], cwd=root, check=True)
        metainfo = os.path.join(scratch, "metainfo.pot")
        subprocess.run(["xgettext", "--its=" + its_rules(), "--add-location=file", "--force-po", "-o", metainfo,
                        METAINFO], cwd=root, check=True)
        subprocess.run(["msgcat", "--use-first", "--add-location=file", "-o", out, code, desktop, setup, metainfo],
                       check=True)


def make_code_template(root, out):
    files = sources(root)
    command = ["xgettext", "--language=C++", "--from-code=UTF-8", "--add-comments=TRANSLATORS:",
               "--add-location=file", "--package-name=" + DOMAIN, "--package-version=1.0.0",
               "--msgid-bugs-address=ostrel3-update@example.org", "--copyright-holder=Tavrin",
               "--force-po", "-o", out]
    command += ["--keyword=" + k for k in KEYWORDS]
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as listing:
        listing.write("\n".join(files) + "\n")
    try:
        subprocess.run(command + ["--files-from=" + listing.name], cwd=root, check=True)
    finally:
        os.unlink(listing.name)


def languages(root):
    with open(os.path.join(root, "po", "LINGUAS"), encoding="utf-8") as f:
        return [w for line in f for w in line.split("#")[0].split()]


def unquote(text):
    return bytes(text[1:-1], "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def entries(path):
    """(msgid, msgstr, flags) of each live entry, header left out."""
    result = []
    msgid = msgstr = None
    flags = set()
    field = None
    obsolete = False

    def flush():
        if msgid is not None and msgid != "" and not obsolete:
            result.append((msgid, msgstr or "", flags))

    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip():
                flush()
                msgid = msgstr = None
                flags = set()
                field = None
                obsolete = False
                continue
            if line.startswith("#~"):
                obsolete = True
                continue
            if line.startswith("#,"):
                flags = {f.strip() for f in line[2:].split(",")}
                continue
            if line.startswith("#"):
                continue
            if line.startswith("msgid "):
                msgid, field = unquote(line[6:].strip()), "id"
            elif line.startswith("msgstr "):
                msgstr, field = unquote(line[7:].strip()), "str"
            elif line.startswith('"'):
                if field == "id":
                    msgid += unquote(line.strip())
                elif field == "str":
                    msgstr += unquote(line.strip())
    flush()
    return result


def without_date(path):
    with open(path, encoding="utf-8") as f:
        return [l for l in f if not l.startswith('"POT-Creation-Date:')]


def update(root):
    pot = os.path.join(root, "po", DOMAIN + ".pot")
    make_template(root, pot)
    for lang in languages(root):
        po = os.path.join(root, "po", lang + ".po")
        if not os.path.exists(po):
            subprocess.run(["msginit", "--no-translator", "--locale=" + lang + ".UTF-8", "-i", pot, "-o", po],
                           check=True)
            continue
        subprocess.run(["msgmerge", "--quiet", "--update", "--backup=none", "--add-location=file", po, pot],
                       check=True)


def check(root):
    problems = []
    pot = os.path.join(root, "po", DOMAIN + ".pot")
    with tempfile.TemporaryDirectory() as scratch:
        fresh = os.path.join(scratch, DOMAIN + ".pot")
        make_template(root, fresh)
        if without_date(fresh) != without_date(pot):
            problems.append("po/%s.pot is not what the sources give: run the target update-po" % DOMAIN)
    for path in sources(root):
        if path.split(os.sep)[0] not in MARKED:
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if SHOWN.search(line):
                    problems.append("%s:%d: a text users read is not marked: %s" % (path, number, line.strip()))
    template = {msgid for msgid, _, _ in entries(pot)}
    for lang in languages(root):
        po = os.path.join(root, "po", lang + ".po")
        run = subprocess.run(["msgfmt", "--check", "--statistics", "-o", os.devnull, po],
                             capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
        if run.returncode != 0:
            problems.append("%s: msgfmt --check fails:\n%s" % (po, run.stderr.strip()))
        catalog = entries(po)
        have = {msgid for msgid, _, _ in catalog}
        for msgid in sorted(template - have):
            problems.append("%s: lacks %r" % (po, msgid))
        error = dict((m, s) for m, s, _ in catalog).get("ERROR: ", "")
        for msgid, msgstr, flags in catalog:
            if msgid not in template:
                continue
            if not msgstr:
                problems.append("%s: untranslated: %r" % (po, msgid))
            if "fuzzy" in flags:
                problems.append("%s: fuzzy: %r" % (po, msgid))
            for name in KEPT + OPTION.findall(msgid):
                if msgstr and name in msgid and name not in msgstr:
                    problems.append("%s: %r drops %r" % (po, msgid, name))
            # The failure texts begin as the catalog's "ERROR: " says, so that a front end that
            # tells failures by their beginning tells them in every language.
            if msgstr and error and msgid.startswith("ERROR: ") and not msgstr.startswith(error):
                problems.append("%s: %r does not begin with %r" % (po, msgid, error))
        print("%s: %d of %d texts translated" % (os.path.basename(po),
              sum(1 for m, s, f in catalog if m in template and s and "fuzzy" not in f), len(template)))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("update", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "update":
        update(root)
        return 0
    return check(root)


if __name__ == "__main__":
    sys.exit(main())
