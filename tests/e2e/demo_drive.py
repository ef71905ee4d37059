#!/usr/bin/python3
"""Plays one whole packsync run by itself for scripts/demo when there is no display to show it on.

  demo_drive.py --binary PACKSYNC --home HOME --work WORK --shots FOLDER

HOME and WORK are the sample home and working folder that scripts/demo prepared and the pack
server is already running. It presses the same keys as the end-to-end test, prints what each box
says as it goes and saves a screenshot of every step.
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
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    harness.require_display()

    sample = PreparedSample(args.home, args.work, os.path.dirname(os.path.abspath(args.home)))
    a11y = harness.Accessibility()
    try:
        with harness.Driver(args.binary, sample, a11y, "demo", shots=args.shots, strict=False,
                            say=harness.say_box) as run:
            run.whole_run(exclude_first=True)
            run.end()
    except harness.Failure as e:
        harness.fail(str(e))
    print(f"Screenshots of every step: {args.shots}")


if __name__ == "__main__":
    main()
