#!/usr/bin/python3
"""Plays one whole packsync run by itself for scripts/demo when there is no display to show it on.

  demo_drive.py --binary PACKSYNC --home HOME --work WORK --pack PACK --shots FOLDER

HOME and WORK are the sample home and working folder that scripts/demo prepared, PACK the pack
that the already running server serves. It presses the same keys as the end-to-end test, prints
what each box says and what it answered, saves a screenshot of every step and of the gauge while
it moves, and at the end names the change that it excluded.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class PreparedSample(harness.Sample):
    """The sample that scripts/demo made, with a stand-in for "open the log file"."""

    def __init__(self, home, work, scratch):
        self.dir = scratch
        self.home = home
        self.vipmud = os.path.join(home, "Documents", "VipMud")
        self.documents = os.path.join(home, "documents")
        self.work = work
        self.bin = os.path.join(scratch, "bin")
        self.opened = os.path.join(scratch, "opened.txt")
        os.makedirs(self.bin, exist_ok=True)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(opener, 0o755)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    harness.require_display()

    sample = PreparedSample(args.home, args.work, os.path.dirname(os.path.abspath(args.home)))
    before = harness.snapshot(sample.vipmud)
    a11y = harness.Accessibility()
    try:
        with harness.Driver(args.binary, sample, a11y, "demo", shots=args.shots, strict=False,
                            say=harness.say_box, watch=True) as run:
            run.whole_run(exclude_first=True)
            run.end()
    except harness.Failure as e:
        harness.fail(str(e))
    # The list's rows are not on the accessibility bus; the excluded change is the one pack file
    # that the run left different from the pack.
    pack, after = harness.snapshot(args.pack), harness.snapshot(sample.vipmud)
    for path in sorted(p for p in pack if pack[p] != "dir" and after.get(p) != pack[p]):
        kind = "update" if path in before else "create"
        print(f"Excluded with Enter on the first row: \"{kind}: {path}\"; that file was left as it was.")
    print(f"Screenshots of every step: {args.shots}")


if __name__ == "__main__":
    main()
