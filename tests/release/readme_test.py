#!/usr/bin/python3
"""The form of the players' read-me as the zip holds it, for a screen reader reading line by line:

- Windows' line ends throughout, and plain UTF-8;
- one paragraph per line (Notepad wraps it): every line that is not empty is a heading, a list
  item or a paragraph, and each ends where a sentence ends, so no line stops half-way;
- headings in one form ("== Name ==", found with Notepad's Find by their equals signs), the parts a
  player looks for in the order they need them;
- short enough to be listened to: under 600 words of text.

  readme_test.py RELEASE_ZIP_SCRIPT READ_ME
"""
import importlib.util
import re
import sys

# The parts, in their order; each heading may say more after these words.
PARTS = ["Running it", "What the boxes ask", "The list of changes", "Stopping", "The end box", "The log",
         "folder.txt", "Error reports", "Checking the zip", "Whom to ask"]
WORDS = 600


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    spec = importlib.util.spec_from_file_location("release_zip", sys.argv[1])
    release_zip = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(release_zip)
    with open(sys.argv[2], "rb") as f:
        data = release_zip.players_text(f.read())

    if not data.endswith(b"\r\n") or data.count(b"\n") != data.count(b"\r\n") or data.count(b"\r") != data.count(b"\r\n"):
        fail("lines do not all end with CR LF")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        fail(f"not UTF-8: {e}")
    lines = text.split("\r\n")[:-1]

    headings = []
    for n, line in enumerate(lines, 1):
        if not line:
            continue
        if line != line.strip():
            fail(f"line {n} has white space at an end: {line!r}")
        if line.startswith("="):
            m = re.fullmatch(r"== (\S.*\S) ==", line)
            if not m:
                fail(f"line {n} is a heading of another form: {line!r}")
            headings.append(m.group(1))
            continue
        if n == 1:
            continue  # the title
        # a paragraph, or an item of a list ("- " or "1. "), ends where a sentence ends
        if not re.search(r"[.!?:;]\"?$", line):
            fail(f"line {n} stops half-way through a paragraph: {line!r}")
        if n > 1 and lines[n - 2] and not lines[n - 2].startswith("=") and not re.match(r"(- |\d+\. )", line) \
                and not lines[n - 2].endswith(":"):
            fail(f"line {n} goes on from the line before it without a blank line: {line!r}")
    found = [h for h in headings if any(h.startswith(p) for p in PARTS)]
    order = [next(p for p in PARTS if h.startswith(p)) for h in found]
    if order != PARTS:
        fail(f"the headings are {headings}; expected these parts in this order: {PARTS}")
    words = [w for w in text.split() if w != "=="]
    if len(words) >= WORDS:
        fail(f"{len(words)} words; keep it under {WORDS}")
    print(f"Read me.txt: {len(lines)} lines, {len(headings)} headings, {len(words)} words, CR LF")


if __name__ == "__main__":
    main()
