"""Checks that the manual describes the command line the converter takes.

Every option of the converter's option table (src/cli/command_line.cpp) and
of its help text must have an entry in the manual's OPTIONS section, with
an argument exactly when the walk of the arguments takes a value for it,
and with the same argument name as the help text gives it and as the
SYNOPSIS and the README's usage list give it. Every line of the help text,
as `iqconv --help` prints it, must also be a line of the manual once the
groff requests and escapes are undone, so that the manual shows what the
program shows.

    test_manual.py IQCONV MANUAL COMMAND_LINE_CPP README
"""

import re
import subprocess
import sys

# The font requests of man(7), whose arguments alternate between two fonts
# with nothing between them, or are set in one font with a space between.
ALTERNATING = {"BI", "IB", "BR", "RB", "IR", "RI"}
ONE_FONT = {"B", "I", "SM", "SB"}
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


def table_options(source):
    """Return the option table's texts, and the option kinds that take a value."""
    text = open(source, encoding="utf-8").read()
    rows = re.findall(r'\{"(-[^"]*)", (?:true|false), (option_\w+)\}', text)
    # The switch that hands each value option its value, wherever the walk
    # keeps it: the one whose cases take the input file's name.
    switch = next(part for part in text.split("switch (kind) {")[1:]
                  if "case option_input: settings.input_name = value" in part.split("\n    }\n")[0])
    switch = switch.split("\n        }\n")[0]
    takes_value = set(re.findall(r"case (option_\w+):", switch))
    return rows, takes_value


def help_options(help_text):
    """Return {option: argument name or None} from the help text's option lines."""
    found = {}
    for line in help_text.split("\n"):
        m = re.match(r"^  (-[\w-]*)(?:, (--[\w-]+))?(?: ([A-Z][\w.]*))?(?:\s{2,}|$)", line)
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
        m = re.match(r"^\s{4,}(-[\w-]*)(?:, (--[\w-]+))?(?: ([A-Z][\w.]*))?(?:\s{2,}|$)", line)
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
    iqconv, manual, source, readme = sys.argv[1:5]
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
    rows, takes_value = table_options(source)
    if len(rows) < 10:
        failures.append(f"only {len(rows)} rows read from the option table of {source}")
    entries = option_entries(manual)
    synopsis = synopsis_text(manual)
    helped = help_options(help_text)
    listed = readme_options(readme)
    kinds = {text: kind for text, kind in rows}
    for option in sorted(set(kinds) | set(helped)):
        found, argument = entry_argument(entries, option)
        if not found:
            failures.append(f"{option}: no entry in the manual's OPTIONS")
            continue
        wants_value = kinds.get(option) in takes_value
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
    print(f"{len(set(kinds) | set(helped))} options and "
          f"{sum(1 for line in help_text.split(chr(10)) if line.strip())} help lines checked; "
          f"{len(failures)} gaps")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
