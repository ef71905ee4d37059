#!/usr/bin/python3
"""End-to-end test of the real packsync binary against the sample pack server.

Run under dbus-run-session on an X display with a window manager (scripts/test provides one):

  e2e_test.py --binary build/launcher/packsync --certs build/e2e --port 47813 --shots build/e2e/screens

The binary must have been built with 127.0.0.1:PORT as its pack and error host and CERTS/ca.pem as
its CA bundle; the test makes that CA and starts the server on that port. It drives the program
with keystrokes only, reads window titles with xdotool and box texts over AT-SPI:

  1. a first run over a partly out-of-date VIPMud folder, excluding the first pending change;
  2. a second run, which has only that change left to do;
  3. a run over a folder that holds a link of the player's where the pack has a file: one failure
     line, the folder left alone, nothing fetched for it, and the end box counts it; an empty
     folder in another file's place gives way to that file;
  4. a run with nothing to do: one box says so, no list, no log; then a list in the spellings of a
     host's scripts, naming a file twice and a name with a line break: one fetch, no deletion, an
     Error! line for each refused entry;
  5. the host drops a folder and two root files: the folder goes after its files, the fixed root
     file goes, the other stays;
  6. the host drops a folder in which the player keeps a link: its files go, the folder and the
     link stay, with one line that is no error;
  7. a pack list of [] and one of a single entry: the player is asked before the list, Enter keeps
     every file;
  8. a run with the server stopped, which fails after one box and changes nothing.
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (END_CAPTION, FAILURE_CAPTION, KEPT, PACK_LIST_FAILURE, UP_TO_DATE, Accessibility,  # noqa: E402
                     Driver, Failure, PackServer, Sample, describe_difference, mass_deletion_question, snapshot)

MUD = ("renamethisto(character.mud to easy fix install the sound pack, see the read me for more "
       "information).mud")

# The sample VIPMud folder against the sample pack, less the first change (the out-of-date
# Zarnith/combat/miss.wav), which the first run excludes.
FIRST_RUN_LOG = [
    "Success! Update Zarnith/música.wav",
    "Success! Update Zarnith Bufferlist.txt",
    "Success! Update Zarnith.set",
    "Success! Update readme.txt",
    "Success! Update " + MUD,
    "Success! Update settings.set",
    "Success! Create directory sounds/Zarnith/ambience",
    "Success! Create directory sounds/Zarnith/ambience/deep",
    "Success! Update sounds/Zarnith/ambience/deep/cave drip.wav",
    "Success! Update sounds/Zarnith/ambience/sea breeze.wav",
    "Success! Update sounds/Zarnith/ships/horn.wav",
    "Success! Delete sounds\\Zarnith\\ships\\retired.wav",
]
SECOND_RUN_LOG = ["Success! Update Zarnith/combat/miss.wav"]
EXCLUDED = "Zarnith/combat/miss.wav"
STALE = "sounds/Zarnith/ships/retired.wav"
# where the third run finds a folder in place of the pack's file
CLASH = "sounds/Zarnith/ships/horn.wav"
# and an empty folder in the place of this one
EMPTY_CLASH = "Zarnith/combat/hit.wav"
CLASH_END = ("I'm finished, but I couldn't make 1 of the changes. Please write the log file and look for "
             "the lines that start with Error!")
# The file changed under a list in the spellings of a host's scripts, and the lines of that run: the
# same file named twice, and a name whose line break would forge a line, are refused.
SPELLED_CHANGE = "Zarnith/combat/hit.wav"
FORGED = "Zarnith/x\r\nSuccess! Delete readme.txt"
SPELLED_LOG = ["Success! Update " + SPELLED_CHANGE, "Error! Couldn't update " + SPELLED_CHANGE,
               "Error! Couldn't update Zarnith/x<0x0D><0x0A>Success! Delete readme.txt"]
TWO_FAILED = ("I'm finished, but I couldn't make 2 of the changes. Please write the log file and look for "
              "the lines that start with Error!")
# the player's own files, which no run may touch
OWN = ["character.mud", "logs/session.txt", "sounds/other game/beep.wav"]


# What the host drops in the fifth run: a folder with a folder in it, a fixed root file and another.
DROPPED_FOLDER = "sounds/Zarnith/ambience"
DROPPED_ROOTS = ["settings.set", "Zarnith Bufferlist.txt"]
DROPPED_LOG = ["Success! Delete sounds\\Zarnith\\ambience\\deep\\cave drip.wav",
               "Success! Delete sounds\\Zarnith\\ambience\\sea breeze.wav",
               "Success! Delete settings.set",
               "Success! Delete sounds\\Zarnith\\ambience\\deep",
               "Success! Delete sounds\\Zarnith\\ambience"]
# and in the sixth, a folder in which the player has put a link to their own sounds
KEPT_FOLDER = "Zarnith/combat"
KEPT_LINK = "Zarnith/combat/my own"
KEPT_LOG = ["Success! Delete Zarnith\\combat\\hit.wav", "Success! Delete Zarnith\\combat\\miss.wav",
            KEPT + "Zarnith\\combat"]


def same_lines(lines, expected, loose):
    """The lines as expected; the first `loose` of them in any order (the file system's order)."""
    return sorted(lines[:loose]) == sorted(expected[:loose]) and lines[loose:] == expected[loose:]


def read_log(sample):
    if not os.path.exists(sample.log_file):
        raise Failure(f"no update log at {sample.log_file}")
    with open(sample.log_file, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Failure(f"the update log does not end with a line break: {data[-40:]!r}")
    return data.decode("utf-8").split("\n")[:-1] if data else []


def check_log(sample, expected, run_name):
    lines = read_log(sample)
    if lines != expected:
        raise Failure(f"{run_name}: the update log holds\n  " + "\n  ".join(lines) +
                      "\nexpected\n  " + "\n  ".join(expected))


def check_tree(sample, expected, run_name):
    actual = snapshot(sample.vipmud)
    if actual != expected:
        raise Failure(f"{run_name}: the VIPMud folder is not as expected:\n" +
                      describe_difference(actual, expected))


def check_list_on_screen(driver):
    """In the screenshot of the exclusion panel, the selected first row is marked across the whole
    list: its column reaches the list's edge. (That no row is cut short inside its column is the
    GUI test's to check, from the list itself.)"""
    png, (x, y, width, height) = driver.list_shot
    # The list has the first quarter of the window's width, less the 5-pixel borders around it.
    list_width = width // 4 - 10
    rows = harness.pixels(png, (x, y, width // 2, height))
    # the selection's colour: a clear blue, unlike the greys of the panel and the text
    widest = 0
    for row in rows:
        run = 0
        for r, g, b in row:
            run = run + 1 if b > 150 and b - r > 80 else 0
            widest = max(widest, run)
    # the list's own frame takes a few pixels on each side
    if widest < list_width - 12:
        raise Failure(f"the selected row is marked over {widest} pixels of a list {list_width} pixels "
                      f"wide: its column ends inside the list ({png})")


def main():
    ap = harness.arguments()
    args = ap.parse_args()

    harness.require_display()
    harness.make_ca(args.certs)
    sample = Sample()
    server = PackServer(sample.pack, args.certs, port=args.port)
    try:
        server.start()
        a11y = Accessibility()
        before = snapshot(sample.vipmud)
        pack = snapshot(sample.pack)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}

        def run(name):
            return Driver(args.binary, sample, a11y, name, shots=args.shots)

        # 1. The first run: exclude the first change, carry out the rest, write the log.
        with run("first") as r:
            r.whole_run(exclude_first=True)
            r.end()
        if args.shots:
            check_list_on_screen(r)
        expected = dict(pack) | own
        expected[EXCLUDED] = before[EXCLUDED]
        if os.path.exists(os.path.join(sample.vipmud, STALE)):
            raise Failure(f"the stale file {STALE} is still there")
        check_tree(sample, expected, "first run")
        check_log(sample, FIRST_RUN_LOG, "first run")
        if os.path.exists(sample.opened):
            raise Failure("the log was opened although the answer was No")

        # 2. The second run: only the excluded change is left; this time it is carried out.
        with run("second") as r:
            r.whole_run(exclude_first=False)
            r.end()
        check_tree(sample, dict(pack) | own, "second run")
        installed = snapshot(sample.vipmud)
        check_log(sample, SECOND_RUN_LOG, "second run")

        # 3. A folder where the pack has a file: one that holds a link of the player's stays as it
        #    is, nothing is asked for it, and the run says so, in the log and in the end box; an
        #    empty one (an older list's folder entry made it) gives way to the file.
        os.remove(os.path.join(sample.vipmud, CLASH))
        os.makedirs(os.path.join(sample.vipmud, CLASH))
        clash_theirs = os.path.join(sample.dir, "their clash")
        os.makedirs(clash_theirs)
        os.symlink(clash_theirs, os.path.join(sample.vipmud, CLASH, "my own"))
        os.remove(os.path.join(sample.vipmud, EMPTY_CLASH))
        os.makedirs(os.path.join(sample.vipmud, EMPTY_CLASH))
        asked_before = len(server.records_of(server.request_log))
        with run("clash") as r:
            r.whole_run(exclude_first=False, end_text=CLASH_END)
            r.end()
        check_log(sample, ["Success! Update " + EMPTY_CLASH, "Error! Couldn't update " + CLASH],
                  "run over a folder in a file's place")
        check_tree(sample, dict(pack) | own | {CLASH: "dir", CLASH + "/my own": "dir"},
                   "run over a folder in a file's place")
        asked = [a["file"] for a in server.records_of(server.request_log)[asked_before:]]
        if asked != [EMPTY_CLASH]:
            raise Failure(f"the run over a folder in a file's place asked for files: {asked}")
        os.remove(os.path.join(sample.vipmud, CLASH, "my own"))
        os.rmdir(os.path.join(sample.vipmud, CLASH))
        # as the pack has it, time included
        shutil.copy2(os.path.join(sample.pack, CLASH), os.path.join(sample.vipmud, CLASH))

        # 4. Nothing to do: one box says so, and the log of the last run stays as it was.
        with open(sample.log_file, "rb") as f:
            last_log = f.read()
        with run("nothing-to-do") as r:
            r.box("Stage 1", ["Return"])
            r.box("Stage 2", ["Return"])
            r.box(END_CAPTION, ["Return"], expected=UP_TO_DATE)
            r.end()
        check_tree(sample, dict(pack) | own, "run with nothing to do")
        with open(sample.log_file, "rb") as f:
            if f.read() != last_log:
                raise Failure("the run with nothing to do wrote the log")

        # 4b. The list as a host's scripts write it: every path spelled another way ("\\", "./",
        #     "//", "/./"), a file named twice and a name with a line break. The changed file is
        #     fetched once and kept, nothing is deleted, and each refused entry has one Error! line.
        changed = os.path.join(sample.pack, *SPELLED_CHANGE.split("/"))
        with open(changed, "ab") as f:
            f.write(b" v2")
        os.utime(changed, (1_800_000_000, 1_800_000_000))
        extra = os.path.join(sample.dir, "extra-entries.json")
        with open(extra, "w", encoding="utf-8") as f:
            json.dump([[SPELLED_CHANGE.replace("/", "\\"), 1_700_000_000], [FORGED, 1_700_000_000]], f)
        server.stop()
        server = PackServer(sample.pack, args.certs, port=args.port, spell=True, append=extra).start()
        with run("spellings") as r:
            r.whole_run(exclude_first=False, end_text=TWO_FAILED)
            r.end()
        check_log(sample, SPELLED_LOG, "run over a list in a host's spellings")
        check_tree(sample, snapshot(sample.pack) | own, "run over a list in a host's spellings")
        server.stop()
        server = PackServer(sample.pack, args.certs, port=args.port).start()
        pack = snapshot(sample.pack)

        # 5. The host drops a folder and two root files: the folder goes after everything in it;
        #    the fixed root file goes; the other may be the player's, and stays.
        shutil.rmtree(os.path.join(sample.pack, *DROPPED_FOLDER.split("/")))
        for name in DROPPED_ROOTS:
            os.remove(os.path.join(sample.pack, name))
        with run("dropped") as r:
            r.whole_run(exclude_first=False)
            r.end()
        lines = read_log(sample)
        if not same_lines(lines, DROPPED_LOG, 2):
            raise Failure("run after the host dropped a folder: the update log holds\n  " + "\n  ".join(lines))
        pack = snapshot(sample.pack)
        check_tree(sample, dict(pack) | own | {DROPPED_ROOTS[1]: installed[DROPPED_ROOTS[1]]},
                   "run after the host dropped a folder")

        # 6. A dropped folder that holds a link of the player's: the pack's files go, the folder
        #    and the link stay, with one line that is no error; what the link leads to is untouched.
        theirs = os.path.join(sample.dir, "their sounds")
        os.makedirs(theirs)
        with open(os.path.join(theirs, "boom.wav"), "wb") as f:
            f.write(b"theirs")
        os.symlink(theirs, os.path.join(sample.vipmud, *KEPT_LINK.split("/")))
        shutil.rmtree(os.path.join(sample.pack, *KEPT_FOLDER.split("/")))
        with run("kept") as r:
            r.whole_run(exclude_first=False)
            r.end()
        lines = read_log(sample)
        if not same_lines(lines, KEPT_LOG, 2):
            raise Failure("run over a dropped folder with a link in it: the update log holds\n  " + "\n  ".join(lines))
        pack = snapshot(sample.pack)
        check_tree(sample, dict(pack) | own | {DROPPED_ROOTS[1]: installed[DROPPED_ROOTS[1]], KEPT_FOLDER: "dir",
                                               KEPT_LINK: "dir"}, "run over a dropped folder with a link in it")
        if snapshot(theirs) != {"boom.wav": b"theirs"}:
            raise Failure("the files behind the player's link changed")

        # 7. A list that a failing script answered with [], and one of a single entry: asked first,
        #    Enter keeps every file; the list shows them excluded, and Done. changes nothing.
        server.stop()
        one = os.path.join(sample.dir, "one-entry")
        os.makedirs(one)
        shutil.copy2(os.path.join(sample.pack, "sounds.ini"), one)
        empty = os.path.join(sample.dir, "empty")
        os.makedirs(empty)
        untouched = snapshot(sample.home)
        for root, deleted in ((empty, 8), (one, 7)):
            server = PackServer(root, args.certs, port=args.port, records=sample.dir).start()
            with run("mass-deletion-" + os.path.basename(root)) as r:
                r.box("Stage 1", ["Return"])
                r.box("Stage 2", ["Return"])
                r.box("Question.", ["Return"], expected=mass_deletion_question(deleted, 8), answer="Yes (Enter): keep them")
                r.exclusion_panel()
                r.app.key(r.app.frame, "Tab", "Tab", "Tab", "Return")
                r.box("Stage 4", ["Return"])
                r.box(END_CAPTION, ["Return"])
                r.end()
            server.stop()
            if snapshot(sample.home) != untouched:
                raise Failure(f"the run against the list of {os.path.basename(root)} changed files:\n" +
                              describe_difference(snapshot(sample.home), untouched))

        # 8. No server: one failure box, nothing changed, not even the log of the last run.
        server.stop()
        before = snapshot(sample.home)
        with run("offline") as r:
            r.box("Stage 1", ["Return"])
            r.box(FAILURE_CAPTION, ["Return"], expected=PACK_LIST_FAILURE)
            r.end()
        if snapshot(sample.home) != before:
            raise Failure("the run without a server changed files:\n" +
                          describe_difference(snapshot(sample.home), before))

        reports = server.records_of(server.error_log)
        if reports:
            raise Failure(f"error reports were sent: {reports}")
        if os.path.exists(sample.opened):
            raise Failure("the log was opened although the answer was No")
    except Failure as e:
        harness.fail(str(e))
    finally:
        server.stop()
        sample.cleanup()
    print("end-to-end: ten runs as expected" + (f"; screenshots in {args.shots}" if args.shots else ""))


if __name__ == "__main__":
    main()
