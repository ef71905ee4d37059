#!/usr/bin/python3
"""Accessibility check of the real packsync binary over AT-SPI.

Run under dbus-run-session on an X display with a window manager, with the same arguments as
e2e_test.py. It follows one whole run, pressing keys as a screen-reader user would, and checks what
an assistive technology is told: the names and roles of the window and its controls, where the
focus is and where Tab takes it, and that every message box is announced with its text.

What a screen reader makes of it, rows included, is speech_test's to check, through Orca itself.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (BOX_TEXTS, LIST_HEADER, TITLE, Accessibility, Failure, PackServer,  # noqa: E402
                     Packsync, Sample)

# Long enough to press Tab around the information panel while the pack list arrives.
LIST_DELAY = 8


def main():
    ap = harness.arguments()
    args = ap.parse_args()

    harness.require_display()
    harness.make_ca(args.certs)
    sample = Sample()
    server = PackServer(sample.pack, args.certs, port=args.port, list_delay=LIST_DELAY)
    app = Packsync(args.binary, sample, shots=args.shots)
    seen = []  # what AT-SPI showed, for the record

    def focus_on(what, role, name, since):
        return a11y.wait_focus(app.pid, what, lambda r, n: r == role and n == name, since)

    asked = {}

    def check_box(caption, keys):
        """The box is an alert or dialog with its text and the focus on a button; keys answer it."""
        n = asked.get(caption, 0)
        asked[caption] = n + 1
        want = BOX_TEXTS[caption][n]
        wid = app.wait_box(caption, pump=a11y.pump)
        try:
            box = a11y.box_saying(app.pid, want)
        except Failure:
            found = [(a11y.role(b), a11y.texts(b)) for b in a11y.boxes(app.pid)]
            raise Failure(f"box {caption!r} is not exposed as an alert or dialog holding {want!r}; "
                          f"open boxes: {found}")
        role = a11y.role(box)
        button = harness.wait_until(f"the focus in box {caption!r}", lambda: a11y.focused(box), 10,
                                    pump=a11y.pump)
        if a11y.role(button) != "push button":
            raise Failure(f"in box {caption!r} the focus is on a {a11y.role(button)} {button.name!r}, "
                          "not on a button")
        seen.append(f"box {caption!r}: {role} named {box.name!r} holding {want!r}, focus on "
                    f"button {button.name!r}")
        since = len(a11y.focus)
        app.key(wid, *keys)
        app.wait_closed(wid, pump=a11y.pump)
        return since

    try:
        server.start()
        a11y = Accessibility()
        since = len(a11y.focus)
        app.start()
        root = a11y.app(app.pid)

        frame = harness.wait_until("the frame", lambda: a11y.find(root, role="frame"), 10, pump=a11y.pump)
        if frame.name != TITLE:
            raise Failure(f"the frame is named {frame.name!r}, not {TITLE!r}")
        seen.append(f"frame named {frame.name!r}")
        gauge = a11y.find(frame, role="progress bar")
        if gauge is None:
            roles = [(a11y.role(a), a.name) for a in a11y.walk(frame)]
            raise Failure(f"no progress bar in the window; it holds {roles}")
        if gauge.name != "Process Progress":
            raise Failure(f"the progress bar is named {gauge.name!r}, not 'Process Progress'")
        seen.append("progress bar named 'Process Progress'")
        first = a11y.wait_focus(app.pid, "the first focus", lambda r, n: True, since)
        role, name, _ = a11y.focus[first - 1]
        if (role, name) != ("progress bar", "Process Progress"):
            raise Failure(f"at start the focus is on a {role} {name!r}, not on the gauge")
        seen.append("at start the focus is on the progress bar")

        since = check_box("Stage 1", ["Return"])
        # The pack list now takes LIST_DELAY seconds to arrive: time to walk the information panel.
        # After a box the focus is on the line that names the stage, which Tab passes by.
        since = focus_on("the focus on the stage's line", "text", "", since)
        app.key(app.frame, "Tab")
        since = focus_on("Tab to the gauge", "progress bar", "Process Progress", since)
        app.key(app.frame, "Tab")
        since = focus_on("Tab to 'Close.'", "push button", "Close.", since)
        app.key(app.frame, "Tab")
        since = focus_on("Tab back to the gauge", "progress bar", "Process Progress", since)
        seen.append("after the box the focus is on the stage's line; Tab goes on to the progress bar, then "
                    "cycles between it and the 'Close.' button")
        app.screenshot("a11y-information-panel")

        since = check_box("Stage 2", ["Return"])
        since = a11y.wait_focus(app.pid, "the focus on the list", lambda r, n: r in ("table", "list"), since,
                                timeout=20)
        role, name, _ = a11y.focus[since - 1]
        # a screen reader announces the list by this name, and reads the instructions once
        listing = a11y.find(root, role=role, name=name)
        if listing is None or listing.name != "Changes" or listing.description != LIST_HEADER:
            raise Failure(f"the focus is on a {role} {name!r} in "
                          f"{(a11y.role(listing), listing.name, listing.description) if listing else None}, not in a "
                          f"list named 'Changes' described as {LIST_HEADER!r}")
        rows = listing.childCount
        seen.append(f"exclusion panel: the focus is on a {role} {name!r} in a {a11y.role(listing)} named "
                    f"{listing.name!r} with {rows} children")
        app.screenshot("a11y-exclusion-panel")
        for label in ["Exclude all deletions.", "Exclude all updates.", "Done."]:
            app.key(app.frame, "Tab")
            since = focus_on(f"Tab to {label!r}", "push button", label, since)
        seen.append("Tab goes from the list to 'Exclude all deletions.', 'Exclude all updates.', 'Done.'")
        app.key(app.frame, "Return")

        check_box("Stage 4", ["Return"])
        check_box("And I'm all finished.", ["Return"])
        check_box("Question.", ["Return"])
        check_box("Question.", ["alt+n"])
        rc = app.wait_exit()
        if rc != 0:
            raise Failure(f"packsync exited with status {rc}")
        app.wait_no_leftovers()
        if app.toolkit_complaints():
            raise Failure("GTK complained during the run:\n  " + "\n  ".join(app.toolkit_complaints()))
    except Failure as e:
        print("\n".join("seen: " + s for s in seen), flush=True)
        harness.fail(str(e))
    finally:
        app.kill()
        server.stop()
        sample.cleanup()
    print("\n".join("seen: " + s for s in seen))
    print("accessibility: as expected")


if __name__ == "__main__":
    main()
