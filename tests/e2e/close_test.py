#!/usr/bin/python3
"""Close, the close box and a second start, with the real packsync binary on the test display.

Run like e2e_test.py (--case runs one of the two). Against a pack server that is slow or hangs:

  1. while the pack list arrives slowly, a second start on the same VIPMud folder shows one box
     and ends, touching nothing; then Alt+F4 (the close box) ends the first run within a second
     or two, and nothing is changed;
  2. while the server hangs in the middle of a file of the update, the Close. button ends the run
     within a second or two: nothing more is fetched, replaced or deleted after it, the file in
     flight keeps its old state, and no temporary file is left.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (FAILURE_CAPTION, Accessibility, Driver, Failure, PackServer, Sample,  # noqa: E402
                     describe_difference, snapshot)

ALREADY_RUNNING = "I'm already running. Please wait for the other window to finish, then try again."
# long enough that a run which does not stop at Close is seen to go on
LIST_DELAY = 40
# a file in the middle of the update, with downloads before it and downloads and a deletion after
STALLED = "sounds/Zarnith/ambience/deep/cave drip.wav"
# from the Close to the end of the process
PROMPT = 2.5
TEMPORARY = re.compile(r"^~ps[0-9a-f]{8}\.tmp$")


def temporary_files(root):
    return [os.path.join(d, f) for d, _, files in os.walk(root) for f in files if TEMPORARY.match(f)]


def focus_close(driver, a11y):
    """Tab until the Close. button has the focus, as a keyboard user does."""
    for _ in range(4):
        since = len(a11y.focus)
        driver.app.key(driver.app.frame, "Tab")
        try:
            a11y.wait_focus(driver.app.pid, "the focus to move", lambda role, name: True, since, timeout=3)
        except Failure:
            pass
        mine = [(role, name) for role, name, pid in a11y.focus[since:] if pid == driver.app.pid]
        if mine and mine[-1] == ("push button", "Close."):
            return
    raise Failure("Tab does not reach the Close. button")


def ended_promptly(driver, how, close):
    start = time.monotonic()
    close()
    rc = driver.app.wait_exit(timeout=PROMPT + 60)
    took = time.monotonic() - start
    if took > PROMPT:
        raise Failure(f"{how}: packsync took {took:.1f} s to end after the close (at most {PROMPT} s)")
    if rc != 0:
        raise Failure(f"{how}: packsync exited with status {rc}; its output:\n{driver.app.output()}")
    driver.app.wait_no_leftovers()
    return took


def close_box_during_the_pack_list(args, a11y):
    sample = Sample()
    server = PackServer(sample.pack, args.certs, port=args.port, list_delay=LIST_DELAY)
    try:
        server.start()
        # the toolkit keeps caches of its own in the home folder; the program's files are these
        before = snapshot(sample.vipmud), snapshot(sample.documents)
        with Driver(args.binary, sample, a11y, "slow-list", shots=args.shots) as first:
            first.box("Stage 1", ["Return"])
            time.sleep(1)  # the pack list is on its way
            with Driver(args.binary, sample, a11y, "second-start", shots=args.shots) as second:
                second.box(FAILURE_CAPTION, ["Return"], expected=ALREADY_RUNNING)
                second.end()
            if first.app.proc.poll() is not None:
                raise Failure("the first run ended when the second started")
            took = ended_promptly(first, "Alt+F4 during the pack list",
                                  lambda: first.app.key(first.app.frame, "alt+F4"))
        after = snapshot(sample.vipmud), snapshot(sample.documents)
        if after != before:
            raise Failure("the closed run, or the second start, changed files:\n" +
                          describe_difference(after[0], before[0]) + describe_difference(after[1], before[1]))
        return took
    finally:
        server.stop()
        sample.cleanup()


def close_during_a_stalled_file(args, a11y):
    sample = Sample()
    server = PackServer(sample.pack, args.certs, port=args.port, stall=STALLED)
    try:
        server.start()
        with Driver(args.binary, sample, a11y, "stalled-file", shots=args.shots) as r:
            r.box("Stage 1", ["Return"])
            r.box("Stage 2", ["Return"])
            r.exclusion_panel()
            r.app.key(r.app.frame, "Tab", "Tab", "Tab", "Return")
            r.box("Stage 4", ["Return"])
            harness.wait_until("the request for the stalled file",
                               lambda: any(q.get("file") == STALLED for q in server.records_of(server.request_log)),
                               30, pump=a11y.pump)
            focus_close(r, a11y)
            # Taken once the focus is on Close., right before it is pressed: whatever else was in
            # flight has had its time to arrive. The file in flight is being written to a
            # temporary file, which must go with the Close.
            at_close = {k: v for k, v in snapshot(sample.vipmud).items()
                        if not TEMPORARY.match(os.path.basename(k))}
            requests = len(server.records_of(server.request_log))
            took = ended_promptly(r, "Close. during a stalled file", lambda: r.app.key(r.app.frame, "space"))
        after = snapshot(sample.vipmud)
        left = temporary_files(sample.home)
        if left:
            raise Failure(f"temporary files left after Close: {left}")
        if after != at_close:
            raise Failure("the update went on after Close:\n" + describe_difference(after, at_close))
        later = server.records_of(server.request_log)[requests:]
        if later:
            raise Failure(f"files were requested after Close: {[q.get('file') for q in later]}")
        if os.path.exists(sample.log_file):
            raise Failure("an update log was written after Close")
        return took
    finally:
        server.stop()
        sample.cleanup()


def main():
    ap = harness.arguments()
    ap.add_argument("--case", choices=["pack-list", "update"], help="run only this case")
    args = ap.parse_args()

    harness.require_display()
    harness.make_ca(args.certs)
    try:
        a11y = Accessibility()
        if args.case != "update":
            took = close_box_during_the_pack_list(args, a11y)
            print(f"close: a second start was turned away; Alt+F4 during the pack list ended the run in {took:.1f} s")
        if args.case != "pack-list":
            took = close_during_a_stalled_file(args, a11y)
            print(f"close: Close. during a stalled file ended the run in {took:.1f} s")
    except Failure as e:
        harness.fail(str(e))


if __name__ == "__main__":
    main()
