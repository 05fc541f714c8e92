#!/usr/bin/env python3
"""The setup's languages and its own texts, from the programs' catalogs, as an NSIS include.

  setup-texts.py SOURCE OUTPUT.nsh

For English and each language of po/LINGUAS: the installer's language (the Modern UI's own
translation of its pages) and the setup's own strings: SETUP_NAME and SHORTCUT_COMMENT are
the desktop entry's Name and Comment (resources/ui/ostrel3-update.desktop), FINISH_TEXT is
installer/windows/setup-texts.desktop's FinishText, each put in that language by msgfmt
--desktop from po/. Also the macros InstallCatalogs and RemoveCatalogs, one line per
language. A language without a translation of one of these texts is an error: a German
setup would otherwise show an English text without anyone noticing.
"""
import os
import re
import subprocess
import sys
import tempfile

# The installer's names for the catalogs' languages (its language files, LANG_* ids).
INSTALLER_LANGUAGES = {"de": "German", "fr": "French", "ja": "Japanese"}
# The setup's strings: (its name, the file, the key in it).
TEXTS = [
    ("SETUP_NAME", "resources/ui/ostrel3-update.desktop", "Name"),
    ("SHORTCUT_COMMENT", "resources/ui/ostrel3-update.desktop", "Comment"),
    ("FINISH_TEXT", "installer/windows/setup-texts.desktop", "FinishText"),
]
ENTRY = re.compile(r"^([A-Za-z0-9-]+)(?:\[([A-Za-z_@]+)\])?=(.*)$")


def languages(root):
    with open(os.path.join(root, "po", "LINGUAS"), encoding="utf-8") as f:
        return [w for line in f for w in line.split("#")[0].split()]


def unescape(value):
    """A desktop entry's value: \\n, \\t, \\r, \\s and \\\\ are escapes."""
    out = []
    i = 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append({"n": "\n", "t": "\t", "r": "\r", "s": " ", "\\": "\\"}.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def translated(root, template, keys):
    """{key: {language ('' for English): text}} of a desktop-entry file put through msgfmt."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "out")
        command = ["msgfmt", "--desktop", "--template=" + os.path.join(root, template),
                   "-d", os.path.join(root, "po"), "-o", out]
        command += ["--keyword=" + k for k in keys]
        subprocess.run(command, check=True)
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
    found = {}
    for line in lines:
        match = ENTRY.match(line)
        if match and match.group(1) in keys:
            found.setdefault(match.group(1), {})[match.group(2) or ""] = unescape(match.group(3))
    return found


def nsis_string(text):
    return '"' + (text.replace("$", "$$").replace('"', '$\\"').replace("\r", "").replace("\n", "$\\r$\\n")
                  .replace("\t", "$\\t")) + '"'


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, output = os.path.abspath(sys.argv[1]), sys.argv[2]
    langs = languages(root)
    unknown = [lang for lang in langs if lang not in INSTALLER_LANGUAGES]
    if unknown:
        print("setup-texts.py: no installer language for %s: add it to INSTALLER_LANGUAGES" % unknown,
              file=sys.stderr)
        return 1
    by_file = {}
    for _, template, key in TEXTS:
        by_file.setdefault(template, []).append(key)
    texts = {}
    for template, keys in by_file.items():
        for key, values in translated(root, template, keys).items():
            texts[(template, key)] = values

    lines = ["; Made by installer/windows/setup-texts.py from po/: do not edit.",
             '!insertmacro MUI_LANGUAGE "English"']
    lines += ['!insertmacro MUI_LANGUAGE "%s"' % INSTALLER_LANGUAGES[lang] for lang in langs]
    problems = []
    for name, template, key in TEXTS:
        values = texts.get((template, key), {})
        for lang in [""] + langs:
            text = values.get(lang)
            if text is None:
                problems.append("%s of %s has no %s text" % (key, template, lang or "English"))
                continue
            installer = "ENGLISH" if lang == "" else INSTALLER_LANGUAGES[lang].upper()
            lines.append("LangString %s ${LANG_%s} %s" % (name, installer, nsis_string(text)))
    lines.append("!macro InstallCatalogs")
    lines += ["  !insertmacro InstallCatalog %s" % lang for lang in langs]
    lines.append("!macroend")
    lines.append("!macro RemoveCatalogs")
    lines += ["  !insertmacro RemoveCatalog %s" % lang for lang in langs]
    lines.append("!macroend")
    if problems:
        for problem in problems:
            print("setup-texts.py: " + problem, file=sys.stderr)
        return 1
    # makensis reads a file with a byte-order mark as UTF-8.
    with open(output, "w", encoding="utf-8-sig", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
