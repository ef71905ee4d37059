#!/usr/bin/python3
"""Prints the error reports that tools/nginx/logerrors.php kept, safe for a terminal.

    read_reports.py [REPORT_OR_FOLDER...]     (default: /var/lib/zarnith/reports)

Each report is printed as its time, name, version and folder, then its Log, one record's lines
below the other. Whatever could move a terminal's cursor, change its title or colours, or answer
back (escape sequences, other control characters, the C1 controls) is shown as a visible
placeholder, ^[ for ESC and so on, never sent to the terminal: a report holds whatever its sender
wrote. Reports newer than the receiver keep none, older ones may. For the frames of a Windows
report, pipe the Log on to scripts/resolve-crash (which cleans them the same way):

    tools/read_reports.py /var/lib/zarnith/reports/20261219T160455Z-3f9c2a71b0d4.json | scripts/resolve-crash build-mingw/packsync-symbols
"""
import json
import os
import re
import sys

# C0 controls but tab and line feed, DEL, and the C1 controls
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def visible(text):
    return CONTROL.sub(lambda m: "^" + chr(ord(m.group(0)) ^ 0x40) if ord(m.group(0)) < 0x80
                       else f"<U+{ord(m.group(0)):04X}>", text)


def reports(paths):
    for path in paths:
        if os.path.isdir(path):
            yield from (os.path.join(path, n) for n in sorted(os.listdir(path)) if n.endswith(".json"))
        else:
            yield path


def main():
    paths = sys.argv[1:] or ["/var/lib/zarnith/reports"]
    if any(p in ("-h", "--help") for p in paths):
        sys.exit(__doc__.strip())
    failed = False
    for path in reports(paths):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                report = json.load(f)
            if not isinstance(report, dict):
                raise ValueError("not one JSON object")
        except (OSError, ValueError) as e:
            print(f"read_reports.py: {visible(path)}: {visible(str(e))}", file=sys.stderr)
            failed = True
            continue
        field = lambda k: visible(str(report.get(k, "")))  # noqa: E731
        print(f"== {os.path.basename(path)}: {field('received')} {field('Name')} {field('Version')} in {field('Path')}")
        print(field("Log"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
