#!/usr/bin/python3
"""What a player hears: the real packsync binary under a real screen reader, Orca.

Run under dbus-run-session on an X display with a window manager, with the same arguments as
e2e_test.py. Each run presses the keys a player presses and, after each key, waits for what Orca
says and compares it, utterance by utterance, with what the player must hear: every box with its
caption and text, the stage that runs once after each box and never the gauge at 0 again, each row
of the review list with its position, what Enter changed, the buttons, the end and the questions.
Runs: a whole run; one with nothing to do; one whose server is down; one whose pack list would
delete the whole pack. The transcript of each run is printed, with the keys that led to it.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (BOX_TEXTS, END_CAPTION, FAILURE_CAPTION, PACK_LIST_FAILURE, TITLE, UP_TO_DATE, Failure,  # noqa: E402
                     PackServer, Packsync, Sample, mass_deletion_question)
from screen_reader import ScreenReader  # noqa: E402

FRAME = f"{TITLE} frame."
START = [FRAME, "Information screen. Process Progress N percent."]
STATUS = "read only text."


def box(caption, text=None, button="OK push button."):
    """A box as Orca presents it: the caption with the kind of window, the text, the focused button."""
    # Orca ends what it says with a full stop unless it ends with one of its own
    return [f"alert {caption}" + ("" if caption[-1] in ".!?" else "."), text or BOX_TEXTS[caption][0], button]


def back_to(stage_words):
    """The window again after a box: its title, then the status line that names the stage."""
    return [FRAME, STATUS, stage_words + "."]


def question(n):
    return box("Question.", BOX_TEXTS["Question."][n], "Yes push button.")


PACK_LIST = "Downloading the pack list"
COMPARING = "Comparing with your copies"
UPDATING = "Updating your sound pack"
ROWS = 13
FIRST = "update: Zarnith/combat/miss.wav"
SECOND = "create: Zarnith/música.wav"
THIRD = "create: Zarnith Bufferlist.txt"
LAST = "delete: sounds\\Zarnith\\ships\\retired.wav"


def row(text, n, rows=ROWS):
    return [text + ".", f"{n} of {rows}."]


# The list's instructions, heard once as the list comes up (as the name of the panel around it),
# not each time the focus comes back to the list.
INSTRUCTIONS = "To exclude files, press enter on them. Press tab and hit done when you're happy. panel."


def into_list(first, rows=ROWS, entering=True):
    return ([INSTRUCTIONS] if entering else []) + ["Changes.", f"table with {rows} rows 1 column"] + row(first, 1, rows)


# Each step: where the keys go (a box's caption, or "window"), the keys, and what Orca then says.
# The first step of a run is its start.
WHOLE_RUN = [
    (None, None, START + box("Stage 1")),
    ("Stage 1", ["Return"], back_to(PACK_LIST) + box("Stage 2")),
    ("Stage 2", ["Return"], back_to(COMPARING) + into_list(FIRST)),
    ("window", ["Down"], row(SECOND, 2)),
    ("window", ["Down"], row(THIRD, 3)),
    ("window", ["Return"], [f"Excluded, {THIRD}."]),
    ("window", ["Return"], [f"{THIRD}."]),
    ("window", ["End"], row(LAST, 13)),
    ("window", ["Home"], row(FIRST, 1)),
    ("window", ["Tab"], ["Exclude all deletions. push button."]),
    ("window", ["Return"], []),
    ("window", ["shift+Tab"], into_list(FIRST, entering=False)),
    ("window", ["End"], row(f"Excluded, {LAST}", 13)),
    ("window", ["Tab"], ["Exclude all deletions. push button."]),
    ("window", ["Tab"], ["Exclude all updates. push button."]),
    ("window", ["Tab"], ["Done. push button."]),
    ("window", ["Return"], box("Stage 4")),
    ("Stage 4", ["Return"], back_to(UPDATING) + box(END_CAPTION)),
    (END_CAPTION, ["Return"], question(0)),
    ("Question.", ["Return"], question(1)),
    ("Question.", ["alt+n"], []),
]

NOTHING_TO_DO = [
    (None, None, START + box("Stage 1")),
    ("Stage 1", ["Return"], back_to(PACK_LIST) + box("Stage 2")),
    ("Stage 2", ["Return"], back_to(COMPARING) + box(END_CAPTION, UP_TO_DATE)),
    (END_CAPTION, ["Return"], []),
]

SERVER_DOWN = [
    (None, None, START + box("Stage 1")),
    ("Stage 1", ["Return"], back_to(PACK_LIST) + box(FAILURE_CAPTION, PACK_LIST_FAILURE)),
    (FAILURE_CAPTION, ["Return"], []),
]

# The sample VIPMud folder holds 8 of the pack's files; a list of none would delete them all.
# Yes keeps them: the list opens with every deletion excluded already.
KEPT = 8
HOLD_ON = [
    (None, None, START + box("Stage 1")),
    ("Stage 1", ["Return"], back_to(PACK_LIST) + box("Stage 2")),
    ("Stage 2", ["Return"], back_to(COMPARING) + box("Question.", mass_deletion_question(KEPT, KEPT),
                                                     "Yes push button.")),
    # the window and the list, or, when the list has the focus before Orca has seen the window come
    # back, the row alone
    ("Question.", ["Return"], ([FRAME] + into_list("Excluded, delete: Zarnith\\combat\\miss.wav"),
                               row("Excluded, delete: Zarnith\\combat\\miss.wav", 1))),
    ("window", ["Tab"], ["Exclude all deletions. push button."]),
    ("window", ["Tab"], ["Exclude all updates. push button."]),
    ("window", ["Tab"], ["Done. push button."]),
    ("window", ["Return"], box("Stage 4")),
    ("Stage 4", ["Return"], back_to(UPDATING) + box(END_CAPTION)),
    (END_CAPTION, ["Return"], []),
]


def main():
    ap = harness.arguments()
    ap.add_argument("--keep-going", action="store_true",
                    help="note each difference and go on to the next key (waiting 5 s at most for each), to see "
                         "everything a build gets wrong")
    args = ap.parse_args()
    harness.require_display()
    harness.make_ca(args.certs)
    reader = ScreenReader()
    transcripts = []
    try:
        reader.start()
        reader.quiet()
        for name, steps, pack in (("a whole run", WHOLE_RUN, "sample"), ("nothing to do", NOTHING_TO_DO, "same"),
                                  ("the server is down", SERVER_DOWN, None), ("Hold on!", HOLD_ON, "empty")):
            transcript = [f"== {name}"]
            transcripts.append(transcript)
            run(args, reader, steps, pack, transcript)
    except Failure as e:
        print("\n".join("\n".join(t) for t in transcripts), flush=True)
        harness.fail(str(e))
    finally:
        reader.stop()
    print("\n".join("\n".join(t) for t in transcripts))
    if missed:
        harness.fail(f"{len(missed)} steps were not heard as the player must hear them")
    print("speech: as expected")


missed = []


def run(args, reader, steps, pack, transcript):
    sample = Sample()
    if pack == "same":
        # the player's copy is the pack as it stands, times included
        shutil.rmtree(sample.vipmud)
        shutil.copytree(sample.pack, sample.vipmud)
    elif pack == "empty":
        shutil.rmtree(sample.pack)
        os.makedirs(sample.pack)
    server = PackServer(sample.pack, args.certs, port=args.port) if pack else None
    app = Packsync(args.binary, sample, shots=args.shots)
    try:
        if server:
            server.start()
        for where, keys, expected in steps:
            if where is None:
                app.start()
                transcript.append("(start)")
            else:
                wid = app.frame if where == "window" else app.wait_box(where)
                app.key(wid, *keys)
                transcript.append(f"({' '.join(keys)}{'' if where == 'window' else ' on ' + repr(where)})")
            choices = expected if isinstance(expected, tuple) else (expected,)
            try:
                heard = hear(reader, choices, wait=5 if args.keep_going else 30)
            except Failure as e:
                if not args.keep_going:
                    raise
                heard = reader.quiet(0.8)
                transcript.append(f"  !! {e}")
            transcript.extend("  " + h for h in heard)
            if expected is not None and heard not in choices and args.keep_going:
                transcript.append(f"  !! the player must hear {choices[0]}")
                missed.append(transcript[-1])
            elif expected is not None and heard not in choices:
                raise Failure(f"after {transcript[-len(heard) - 1]} Orca said\n    {heard}\n  where the player "
                              f"must hear\n    {expected}")
        rc = app.wait_exit()
        if rc != 0:
            raise Failure(f"packsync exited with status {rc}")
        app.wait_no_leftovers()
    finally:
        app.kill()
        if server:
            server.stop()
        sample.cleanup()
        reader.quiet()


def hear(reader, expected, settle=0.8, wait=30):
    """What Orca says after a key: up to the last utterance of one of the expected transcripts, if
    any, and whatever follows it until Orca falls quiet."""
    heard = []
    ends = {e[-1] for e in expected if e}
    if ends:
        heard = reader.wait_for(lambda t: t in ends, " or ".join(map(repr, sorted(ends))), timeout=wait)
    return once(heard + reader.quiet(settle))


def once(heard):
    """A box presented twice in a row, as Orca does on a busy machine when the box's window and its
    button are announced in separate turns, counted once: the box itself said it once."""
    out = []
    for text in heard:
        out.append(text)
        if text.startswith("alert "):
            continue
        # ... "alert X", T, "alert X", T: the second pair goes
        if len(out) >= 4 and out[-4].startswith("alert ") and out[-4:-2] == out[-2:]:
            del out[-2:]
    return out


if __name__ == "__main__":
    main()
