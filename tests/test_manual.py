"""Checks that the manual describes the command line the converter takes.

Every option that `iqconv --help`, the manual's OPTIONS section or the
README's usage list names must have an entry in the manual's OPTIONS
section, with an argument exactly when the converter takes a value for it,
and with the same argument name as the help text gives it and as the
SYNOPSIS and the README's usage list give it. Whether an option takes a
value is asked of the converter itself: run as `iqconv OPTION -h`, an
option without a value leaves the -h to be seen and the help (or the
version) is printed, while a value option takes the -h as its value. Every
line of the help text, as `iqconv --help` prints it, must also be a line of
the manual once the groff requests and escapes are undone, so that the
manual shows what the program shows.

    test_manual.py IQCONV MANUAL README
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# The font requests of man(7), whose arguments alternate between two fonts
# with nothing between them, or are set in one font with a space between.
ALTERNATING = {"BI", "IB", "BR", "RB", "IR", "RI"}
ONE_FONT = {"B", "I", "SM", "SB"}
# An option's argument as the help text and the README name it: a word in
# capitals, after an optional part in brackets, as in [ADDRESS:]PORT.
ARGUMENT = r"(?:\[[A-Z][\w.]*:\])?[A-Z][\w.]*"
ESCAPES = [("\\-", "-"), ("\\(en", "\u2013"), ("\\(em", "\u2014"), ("\\(aq", "'"),
           ("\\(dq", '"'), ("\\(mu", "\u00d7"), ("\\(co", "\u00a9"), ("\\e", "\\"),
           ("\\&", ""), ("\\ ", " "), ("\\~", " "), ("\\|", ""), ("\\^", ""), ("\\:", "")]


def arguments_of(text):
    """Split a request's arguments as groff does: blanks apart, "..." quoted."""
    args = []
    for quoted, plain in re.findall(r'"((?:[^"]|"")*)"|(\S+)', text):
        args.append(quoted.replace('""', '"') if quoted or not plain else plain)
    return args


def unescape(text):
    """Undo groff's font changes and character escapes."""
    text = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\s[-+]?\d", "", text)
    for escape, plain in ESCAPES:
        text = text.replace(escape, plain)
    return text


def plain_lines(raw):
    """Return raw manual lines as plain text lines, one for each that shows text."""
    lines = []
    for line in raw:
        if line.startswith(".\\\"") or line.startswith("'\\\""):
            continue
        request = re.match(r"^[.']\s*(\w+)\s*(.*)$", line)
        if request:
            name, rest = request.groups()
            if name in ALTERNATING:
                lines.append(unescape("".join(arguments_of(rest))))
            elif name in ONE_FONT:
                lines.append(unescape(" ".join(arguments_of(rest))))
            elif name in ("SH", "SS"):
                lines.append(unescape(" ".join(arguments_of(rest))))
            continue
        lines.append(unescape(line))
    return lines


def option_entries(manual):
    """Return the tag lines of the OPTIONS section's .TP entries, as plain text."""
    lines = open(manual, encoding="utf-8").read().split("\n")
    start = lines.index(".SH OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    tags = []
    for i in range(start, end):
        if lines[i].startswith(".TP"):
            tags.append(" ".join(plain_lines([lines[i + 1]])).strip())
    return tags


def synopsis_text(manual):
    """Return the SYNOPSIS section as one line of plain text."""
    lines = open(manual, encoding="utf-8").read().split("\n")
    start = lines.index(".SH SYNOPSIS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    return " ".join(plain_lines(lines[start + 1:end]))


def takes_value(iqconv, option, folder):
    """Tell whether the converter takes the argument after option as its value."""
    # Run in a scratch folder: a value option given "-h" may write a file of that name.
    shown = subprocess.run(["iqconv", "-i", "/dev/null", "-o", "/dev/null", option, "-h"],
                           executable=iqconv, capture_output=True, text=True, cwd=folder,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, OMP_NUM_THREADS="2"))
    return shown.stdout == ""


def manual_options(entries):
    """Return the options the manual's OPTIONS entries name."""
    return {word for tag in entries for part in tag.split(", ") for word in part.split()[:1]
            if word.startswith("-")}


def help_options(help_text):
    """Return {option: argument name or None} from the help text's option lines."""
    found = {}
    for line in help_text.split("\n"):
        m = re.match(r"^  (-[\w-]*)(?:, (--[\w-]+))?(?: (" + ARGUMENT + r"))?(?:\s{2,}|$)", line)
        if m:
            for name in (m.group(1), m.group(2)):
                if name:
                    found[name] = m.group(3)
    return found


def readme_options(readme):
    """Return {option: argument name or None} from the README's usage list."""
    text = open(readme, encoding="utf-8").read()
    block = text[text.index("    iqconv [OPTIONS]"):text.index("\n\n", text.index("Options beyond"))]
    found = {}
    for line in block.split("\n"):
        m = re.match(r"^\s{4,}(-[\w-]*)(?:, (--[\w-]+))?(?: (" + ARGUMENT + r"))?(?:\s{2,}|$)", line)
        if m:
            for name in (m.group(1), m.group(2)):
                if name:
                    found[name] = m.group(3)
    return found


def entry_argument(entries, option):
    """Return (found, argument) for option in the manual's option entries."""
    for tag in entries:
        for part in tag.split(", "):
            words = part.split()
            if words and words[0] == option:
                return True, " ".join(words[1:]) or None
    return False, None


def main():
    """Run the checks and report every gap found."""
    iqconv, manual, readme = sys.argv[1:4]
    iqconv = os.path.abspath(iqconv)  # run from a scratch folder too
    failures = []
    shown = subprocess.run(["iqconv", "--help"], executable=iqconv, capture_output=True, text=True)
    help_text = shown.stdout
    if not help_text.strip():
        failures.append("iqconv --help printed nothing")

    # The help text, line by line, in the manual.
    plain = {line.strip() for line in plain_lines(open(manual, encoding="utf-8").read().split("\n"))}
    for line in help_text.split("\n"):
        if line.strip() and line.strip() not in plain:
            failures.append(f"the help line {line.strip()!r} is not a line of the manual")

    # Every option: an entry, an argument exactly when it takes one, the same name.
    entries = option_entries(manual)
    synopsis = synopsis_text(manual)
    helped = help_options(help_text)
    listed = readme_options(readme)
    named = manual_options(entries)
    if len(named) < 10:
        failures.append(f"only {len(named)} options read from the OPTIONS section of {manual}")
    options = named | set(helped) | set(listed)
    folder = tempfile.mkdtemp(prefix="test_manual.")
    for option in sorted(options):
        found, argument = entry_argument(entries, option)
        if not found:
            failures.append(f"{option}: no entry in the manual's OPTIONS")
            continue
        # "--" ends the options, so the -h after it is no request for help
        # either: it takes no value, and the manual must give it none.
        wants_value = option != "--" and takes_value(iqconv, option, folder)
        if wants_value != (argument is not None):
            failures.append(f"{option}: the manual's entry gives argument {argument!r}, "
                            f"but the option {'takes' if wants_value else 'takes no'} value")
        if option in helped and (helped[option] or "").lower() != (argument or "").lower():
            failures.append(f"{option}: the help text names its argument {helped[option]!r}, "
                            f"the manual {argument!r}")
        if option in listed and (listed[option] or "").lower() != (argument or "").lower():
            failures.append(f"{option}: the README names its argument {listed[option]!r}, "
                            f"the manual {argument!r}")
        if option not in listed and option not in ("--", "--input-file", "--output-file", "--help"):
            failures.append(f"{option}: not in the README's usage list")
        if option not in ("--input-file", "--output-file", "--help", "-h"):
            pattern = re.escape(option) + (r" " + re.escape(argument) if argument else "") + r"(?=[ \]|]|$)"
            if not re.search(r"\[" + pattern, synopsis) and not re.search(r"(^| )" + pattern, synopsis):
                failures.append(f"{option}: not in the SYNOPSIS as {option}"
                                f"{' ' + argument if argument else ''}")
    for failure in failures:
        print("FAIL", failure)
    shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(options)} options and "
          f"{sum(1 for line in help_text.split(chr(10)) if line.strip())} help lines checked; "
          f"{len(failures)} gaps")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
