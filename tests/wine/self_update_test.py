#!/usr/bin/python3
"""packsync updating itself, under wine: the real launcher packsync.exe and the versions 1.0, 1.1 and
1.2, built with one test key and the self-update's test stops (scripts/wine-self-update builds
them), 1.1 and 1.2 published with tools/write_release.py on the sample pack server, which also
serves the pack with its signed pack manifest. Each case starts from a fresh copy of 1.0's folder
(from its zip), holding the player's folder.txt and a vipmud.exe and a bass.dll beside, and the
program is started from that folder, as a double click does. The cases come in groups
(--cases), which scripts/wine-self-update runs at once:

  - no: 1.0 updates the pack; the question comes again next time;
  - refusals: an older version on the host (no box); a tampered zip, a manifest signed by another
    key, a truncated zip (refused with a box); a read-only program folder (the box naming it);
    each time the folder byte for byte and the pack updated;
  - chain: Yes (the zip's download broken once and resumed): 1.1 runs in 1.0's place from its own
    folder beside 1.0's; a second start of 1.1; then 1.1 to 1.2 while a second copy holds a DLL
    of 1.0, which goes at the next start, 1.1 and 1.2 kept;
  - held: the pointer held for 10 s as 1.1's first start counts itself: 1.0 runs instead, 1.1 at
    the next start;
  - stops (update-stops, first-start-stops): the update and the new version's first start stopped
    at each point of the way (PACKSYNC_TEST_STOP), after its window has shown included: the next
    start runs one whole version, 1.0 offering 1.1 again before the pointer named 1.1, and 1.0
    saying once that it went back after;
  - crash: 1.1 crashing for real after its window has shown (PACKSYNC_TEST_CRASH, the builds being
    crash-test builds): its crash prompt, then the next start goes back to 1.0, which says so.

Boxes are read with winprobe.exe (any process of the session: the new version is another process)
and answered with xdotool, as the other wine tests do.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from harness import (BOX_TEXTS, CRASH_CAPTION, CRASH_PROMPT, FAILURE_CAPTION, PYTHON,  # noqa: E402
                      TITLE, Failure, Sample, describe_difference, run, snapshot, wait_until)

WRITE_RELEASE = os.path.join(REPO, "tools", "write_release.py")
WRITE_LIST = os.path.join(REPO, "tools", "write_pack_list.py")
SIGN_MANIFEST = os.path.join(REPO, "tools", "sign_manifest.py")

# The program's texts (updater/selfupdate/self_update.h, self_update.cpp).
QUESTION = ("There's a new version of me, 1.1. You have 1.0. Would you like me to get it now? I'll start it in my "
            "place, and it will update your soundpack.")
READY = ("I've got version 1.1. When you press OK, I'll close, and it will start in my place and update your "
         "soundpack.")
REFUSED = ("I found a new version of myself on the server, but it isn't signed the way it should be, so I won't "
           "use it. Please tell the game's staff. I'll carry on and update your soundpack.")
DAMAGED = ("The new version I downloaded wasn't right, so I've thrown it away. I'll carry on with this one and "
           "update your soundpack; I'll offer it again next time.")
ROLLED_BACK = "The new version wouldn't start, so I've gone back to this one. I'll carry on and update your soundpack."
READ_ONLY = ("I can't write to the folder I'm in, {}, so I can't update myself there. Please get the new version "
             "from your game's website, unpack it into a folder of your own, such as your Documents folder or the "
             "desktop, and start it from there. For now I'll carry on and update your soundpack.")
ANY = object()
EXE = "packsync.exe"
# What a player keeps beside packsync when it was unpacked into the VIPMud folder.
PLAYERS = {"vipmud.exe": b"MZ the player's VIPMud", "bass.dll": b"MZ VIPMud's sound library"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def zip_files(zip_path):
    """name -> bytes of the files in the zip's packsync/ folder."""
    with zipfile.ZipFile(zip_path) as z:
        return {n.split("/", 1)[1]: z.read(n) for n in z.namelist() if "/" in n and not n.endswith("/")}


def folder_files(folder):
    """relative path -> bytes of every file below the folder."""
    out = {}
    for base, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            out[os.path.relpath(path, folder)] = open(path, "rb").read()
    return out


def version_of(files, version):
    """The files of one version's folder, app/VERSION/, of a zip's files."""
    start = f"app/{version}/"
    return {n: b for n, b in files.items() if n.startswith(start)}


def digest(files):
    return {n: hashlib.sha256(b).hexdigest()[:16] for n, b in files.items()}


class Session:
    """The wine session: its windows as winprobe sees them, keys through xdotool, the processes of
    one start and all that it started (marked in their environment)."""

    def __init__(self, prefix, probe, shots, outputs):
        self.outputs = outputs
        os.makedirs(outputs, exist_ok=True)
        self.prefix, self.probe, self.shots = os.path.abspath(prefix), os.path.abspath(probe), shots
        self.env = {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "HOME": os.path.dirname(self.prefix),
                    "DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        if "XAUTHORITY" in os.environ:
            self.env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        self.tag = None
        self.seen = []

    def windows(self):
        out = run(["wine", self.probe, "windows"], timeout=30, env=self.env).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def start(self, program, stop_at=None, **more):
        self.tag = uuid.uuid4().hex
        env = dict(self.env, PACKSYNC_E2E_RUN=self.tag, **more)
        if stop_at:
            env["PACKSYNC_TEST_STOP"] = stop_at
        self.out = open(os.path.join(self.outputs, f"run-{self.tag[:8]}.out"), "w")
        self.proc = subprocess.Popen(["wine", program], cwd=os.path.dirname(program), env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def running(self):
        """The processes of this start, and of what it started, that are still there."""
        marker = f"PACKSYNC_E2E_RUN={self.tag}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if marker in f.read().split(b"\0"):
                            with open(f"/proc/{entry}/stat") as s:
                                if s.read().split(")")[-1].split()[0] != "Z":
                                    found.append(int(entry))
                except OSError:
                    pass
        return found

    def wait_gone(self, timeout=60):
        wait_until("the run's processes to end", lambda: not self.running(), timeout)
        self.proc.wait(5)

    def kill(self):
        for pid in self.running():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        wait_until("the run's processes to be killed", lambda: not self.running(), 20)

    def wid(self, caption):
        r = run(["xdotool", "search", "--onlyvisible", "--name", f"^{caption}$"], check=False, timeout=10)
        ids = r.stdout.split()
        return ids[-1] if ids else None

    def key(self, caption, *keys):
        wid = wait_until(f"an X window {caption!r}", lambda: self.wid(caption), 20)

        def active():
            if run(["xdotool", "getactivewindow"], check=False, timeout=10).stdout.strip() == wid:
                return True
            run(["xdotool", "windowactivate", wid], check=False, timeout=10)
            return False
        wait_until(f"{caption!r} to take the focus", active, 10, interval=0.2)
        run(["xdotool", "key", "--clearmodifiers", *keys])

    def box(self, caption, keys, expected, timeout=60):
        """Waits for the one box with this caption (no other box), checks its text, answers it."""
        def probe():
            # The box at the X level first: winprobe asks every window for its text, which waits
            # while a program is still setting its window up.
            if not self.wid(caption):
                if not self.running():
                    raise Failure(f"the program ended while a box {caption!r} was expected")
                return None
            try:
                boxes = [w for w in self.windows() if w["caption"] != TITLE and w["caption"]]
            except Failure:
                return None
            if len(boxes) > 1:
                raise Failure(f"more than one box open: {[(b['caption'], b['texts']) for b in boxes]}")
            if boxes and boxes[0]["caption"] != caption:
                raise Failure(f"expected a box {caption!r}, got {boxes[0]['caption']!r}: {boxes[0]['texts']}")
            if not boxes and not self.running():
                raise Failure(f"the program ended while a box {caption!r} was expected")
            return boxes[0] if boxes else None
        seen = wait_until(f"a box {caption!r}", probe, timeout, interval=0.3)
        text = " ".join(seen["texts"])
        print(f"    [{caption}] {text} {seen['buttons']}", flush=True)
        self.seen.append((caption, text))
        if expected is not ANY and text != expected:
            raise Failure(f"box {caption!r} says {text!r}, expected {expected!r}")
        self.key(caption, *keys)
        wait_until(f"the box {caption!r} to close",
                   lambda: not [w for w in self.windows() if w["caption"] == caption], 30, interval=0.3)

    def pack_update(self):
        """From the second stage box on: the whole pack update, the log not written."""
        self.box("Stage 2", ["Return"], BOX_TEXTS["Stage 2"][0])

        def on_list():
            w = [w for w in self.windows() if w["caption"] == TITLE]
            return w and w[0]["focus_class"] == "SysListView32"
        wait_until("the list of changes", on_list, 60, interval=0.3)
        for want in ("Exclude all deletions.", "Exclude all updates.", "Done."):
            self.key(TITLE, "Tab")
            wait_until(f"Tab to reach {want}", lambda: [w for w in self.windows() if w["caption"] == TITLE and
                                                        w["focus_text"] == want], 20, interval=0.2)
        self.key(TITLE, "Return")
        self.box("Stage 4", ["Return"], BOX_TEXTS["Stage 4"][0])
        self.box("And I'm all finished.", ["Return"], ANY, timeout=120)
        self.box("Question.", ["alt+n"], "Would you like me to write the log file?")


class World:
    def __init__(self, args, session):
        self.args, self.s = args, session
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.sample = Sample(prefix="packsync-self-")
        self.initial = os.path.join(self.work, "vipmud-initial")
        shutil.copytree(self.sample.vipmud, self.initial)
        self.old_files = zip_files(args.old_zip)
        self.versions = {"1.0": version_of(self.old_files, "1.0"), "1.1": version_of(zip_files(args.new_zip), "1.1"),
                         "1.2": version_of(zip_files(args.newer_zip), "1.2")}
        # one CA for every case run at once: the programs are built to trust it
        if not os.path.exists(os.path.join(args.certs, "server.pem")):
            harness.make_ca(args.certs)
        # The pack as the host serves it with a key: the list and its signed pack manifest.
        self.served = os.path.join(self.work, "served")
        os.makedirs(self.served)
        run([PYTHON, WRITE_LIST, self.sample.pack, os.path.join(self.served, "soundpacklist.json")])
        run([PYTHON, SIGN_MANIFEST, os.path.join(self.served, "soundpacklist.manifest"), args.key, args.pub,
             f"https://localhost:{args.port}/soundpacklist.php"])
        self.other_pub = os.path.join(self.work, "other.pub")
        self.other_key = os.path.join(self.work, "other.key")
        run(["minisign", "-G", "-W", "-p", self.other_pub, "-s", self.other_key])
        self.server = None

    # ---- releases on the host ----

    def release(self, name, how="good", zip_path=None):
        zip_path = zip_path or self.args.new_zip
        folder = os.path.join(self.work, "release-" + name)
        os.makedirs(folder)
        if how == "older":
            manifest = json.dumps({"version": "0.9", "zip": "packsync-0.9-windows-x64.zip",
                                   "size": 1, "sha256": "0" * 64}).encode() + b"\n"
            self.sign(folder, manifest, self.args.key)
            return folder
        run([PYTHON, WRITE_RELEASE, zip_path, self.args.key, folder])
        zip_path = os.path.join(folder, os.path.basename(zip_path))
        data = bytearray(open(zip_path, "rb").read())
        if how == "tampered":
            data[len(data) // 2] ^= 1
        elif how == "truncated":
            data = data[:len(data) - 4096]
        elif how == "other key":
            self.sign(folder, open(os.path.join(folder, "release.json"), "rb").read(), self.other_key)
        open(zip_path, "wb").write(bytes(data))
        return folder

    def sign(self, folder, manifest, key):
        path = os.path.join(folder, "release.json")
        open(path, "wb").write(manifest)
        run(["minisign", "-S", "-s", key, "-m", path, "-t", "test"])

    def serve(self, release, drop=None):
        if self.server:
            self.server.stop()
        self.server = harness.PackServer(self.sample.pack, self.args.certs, port=self.args.port,
                                         records=os.path.join(self.work, "records-" + os.path.basename(release)))
        os.makedirs(self.server.records, exist_ok=True)
        extra = ["--manifest", self.served, "--release", release] + (["--release-drop", drop] if drop else [])
        original = harness.subprocess.Popen

        def popen(cmd, *a, **kw):
            return original(cmd + extra, *a, **kw)
        harness.subprocess.Popen = popen
        try:
            self.server.start()
        finally:
            harness.subprocess.Popen = original

    # ---- the player's side ----

    def fresh_program(self, name):
        """1.0's folder as unpacked from its zip, with the player's folder.txt and, as when packsync was
        unpacked into the VIPMud folder, a vipmud.exe and a bass.dll beside it; the VIPMud folder as
        at the start."""
        folder = os.path.join(self.work, name, "packsync")
        for n, b in dict(self.old_files, **PLAYERS).items():
            os.makedirs(os.path.dirname(os.path.join(folder, n)), exist_ok=True)
            open(os.path.join(folder, n), "wb").write(b)
        open(os.path.join(folder, "folder.txt"), "w").write(windows_path(self.sample.vipmud))
        shutil.rmtree(self.sample.vipmud)
        shutil.copytree(self.initial, self.sample.vipmud)
        return folder

    def fresh_pack(self):
        """The VIPMud folder as at the start, so that a run has changes to make again and goes through
        every box."""
        shutil.rmtree(self.sample.vipmud)
        shutil.copytree(self.initial, self.sample.vipmud)

    def holds(self, folder, current, versions, what, launcher=None):
        """The launcher (`launcher`'s, else 1.0's) and the read-me as 1.0's zip had them, the pointer
        naming `current` alone, the folders of `versions` whole and no other, nothing half-made, and
        the player's files byte for byte."""
        expected = {n: b for n, b in self.old_files.items() if not n.startswith("app/")}
        if launcher:
            expected[EXE] = self.versions[launcher][f"app/{launcher}/{EXE}"]
        expected.update(PLAYERS)
        expected["folder.txt"] = windows_path(self.sample.vipmud).encode()
        expected["app/current"] = (current + "\n").encode()
        for v in versions:
            expected.update(self.versions[v])
        actual = folder_files(folder)
        if actual != expected:
            raise Failure(f"{what}: the program's folder holds {digest(actual)}, expected {digest(expected)}")
        if os.listdir(os.path.dirname(folder)) != ["packsync"]:
            raise Failure(f"{what}: beside the program's folder: {os.listdir(os.path.dirname(folder))}")

    def pack_done(self, what):
        expected = snapshot(self.sample.pack)
        actual = {k: v for k, v in snapshot(self.sample.vipmud).items() if k in expected}
        if actual != expected:
            raise Failure(f"{what}: the pack was not updated:\n" + describe_difference(actual, expected))


def question(offered, running):
    return QUESTION.replace("1.1", offered, 1).replace("1.0", running, 1)


def ready(offered):
    return READY.replace("1.1", offered)


def run_no(w, s, good):
    print("No: the pack update as today", flush=True)
    w.serve(good)
    p = w.fresh_program("no")
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    s.box("Question.", ["alt+n"], QUESTION)
    s.pack_update()
    s.wait_gone()
    w.holds(p, "1.0", ["1.0"], "No")
    w.pack_done("No")


def run_refusals(w, s, good):
    for name, how, text in (("older", "older", None), ("tampered", "tampered", DAMAGED),
                            ("other-key", "other key", REFUSED), ("truncated", "truncated", DAMAGED),
                            ("read-only", "good", None)):
        print(f"{name}: refused, then the pack update", flush=True)
        w.serve(w.release(name, how) if name != "read-only" else good)
        p = w.fresh_program(name)
        if name == "read-only":
            run(["mount", "--bind", "-o", "ro", p, p])
            text = READ_ONLY.format(windows_path(p))
        try:
            s.start(os.path.join(p, EXE))
            s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
            if name not in ("older", "other-key"):
                s.box("Question.", ["Return"], QUESTION)  # Yes, the default
            if text:
                s.box(FAILURE_CAPTION, ["Return"], text)
            s.pack_update()
            s.wait_gone()
        finally:
            if name == "read-only":
                run(["umount", p])
        w.holds(p, "1.0", ["1.0"], name)
        w.pack_done(name)


def update(s, p, offered, running, timeout=120):
    """Yes to the offer, OK to the box; the new version's own run after it."""
    s.box("Question.", ["Return"], question(offered, running))
    s.box("All set.", ["Return"], ready(offered), timeout=timeout)
    # the new version, started by the launcher in the old one's place: no offer for its own version
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
    s.pack_update()
    s.wait_gone()


def run_chain(w, s, good, args):
    print("Yes: 1.1 in 1.0's place, the zip's download broken once and resumed", flush=True)
    w.serve(good, drop=os.path.basename(args.new_zip))
    p = w.fresh_program("yes")
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    update(s, p, "1.1", "1.0")
    w.holds(p, "1.1", ["1.0", "1.1"], "Yes")
    w.pack_done("Yes")
    ranges = [r.get("range") for r in w.server.records_of(w.server.request_log) if r.get("release", "").endswith(".zip")]
    if len(ranges) != 2 or ranges[0] is not None or not (ranges[1] or "").startswith("bytes="):
        raise Failure(f"the zip was not resumed after the break: {ranges}")
    print("a second start of 1.1", flush=True)
    w.fresh_pack()
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    s.pack_update()
    s.wait_gone()
    w.holds(p, "1.1", ["1.0", "1.1"], "second start of 1.1")

    print("1.1 to 1.2, a release that changes the launcher, while a second copy holds 1.0's DLLs: the two newest "
          "stay", flush=True)
    if f"app/1.2/{EXE}" not in w.versions["1.2"] or w.versions["1.2"][f"app/1.2/{EXE}"] == w.old_files[EXE]:
        raise Failure("1.2's zip carries no launcher of its own that differs from 1.0's")
    w.serve(w.release("newer", zip_path=args.newer_zip))
    w.fresh_pack()
    held = os.path.join(p, "app", "1.0", "program.dll")
    flags = os.path.join(w.work, "hold-1.0")
    os.makedirs(flags, exist_ok=True)
    holder = subprocess.Popen(["wine", args.probe, "hold", windows_path(held), windows_path(flags + "/ready"),
                               windows_path(flags + "/go"), "0"], env=s.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    wait_until("the second copy to hold 1.0's DLL", lambda: os.path.exists(flags + "/ready"), 60)
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    update(s, p, "1.2", "1.1")
    open(flags + "/go", "w").close()
    holder.wait(60)
    # 1.0 could not go while held: whatever is left of it is no whole version, and goes at the
    # next confirmed start.
    left = sorted(n for n in folder_files(p) if n.startswith("app/1.0/"))
    if "app/1.0/packsync.dll" in left:
        raise Failure(f"1.0 is still whole after 1.2 was confirmed: {left}")
    # 1.2 ran under its own launcher, which then took the old one's place; the old one is kept
    # until the new one has run there.
    now = folder_files(p)
    if now.get(EXE) != w.versions["1.2"][f"app/1.2/{EXE}"]:
        raise Failure("1.2's launcher did not replace the old one")
    if now.get(f"app/previous-{EXE}") != w.old_files[EXE]:
        raise Failure("the old launcher was not kept whole")
    print("    the next start of 1.2, through its launcher in the old one's place, removes what was held and "
          "the old launcher", flush=True)
    w.fresh_pack()
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    s.pack_update()
    s.wait_gone()
    w.holds(p, "1.2", ["1.1", "1.2"], "1.2 after 1.1", launcher="1.2")


def run_held_pointer(w, s, good, args):
    print("the pointer held for 10 s as the new version's first start counts itself: 1.0 runs, 1.1 next time",
          flush=True)
    w.serve(good)
    p = w.fresh_program("held")
    flags = os.path.join(w.work, "hold-pointer")
    os.makedirs(flags, exist_ok=True)
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    s.box("Question.", ["Return"], QUESTION)
    # the box is up once the pointer has put 1.1 on trial; then the pointer is held
    wait_until("the All set. box", lambda: s.wid("All set."), 120)
    holder = subprocess.Popen(["wine", args.probe, "hold", windows_path(os.path.join(p, "app", "current")),
                               windows_path(flags + "/ready"), windows_path(flags + "/go"), "10000"], env=s.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until("the pointer to be held", lambda: os.path.exists(flags + "/ready"), 60)
    open(flags + "/go", "w").close()
    s.box("All set.", ["Return"], READY)
    # The launcher could not count the start, so the version before it runs, and offers 1.1 again.
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
    s.box("Question.", ["alt+n"], QUESTION, timeout=60)
    s.pack_update()
    s.wait_gone()
    holder.wait(60)
    print("    the next start runs 1.1", flush=True)
    w.fresh_pack()
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
    s.pack_update()
    s.wait_gone()
    w.holds(p, "1.1", ["1.0", "1.1"], "held pointer")


# The update's stops, before the pointer names the new version, and the new version's first start's,
# two groups that share nothing.
UPDATE_STOPS = (("downloaded", "offer"), ("unpacking", "offer"), ("unpacked", "offer"), ("renamed", "offer"))
FIRST_START_STOPS = (("new version start", "rolled back"), ("confirming", "rolled back"))


def run_crash(w, s, good):
    """1.1 crashes for real (an access violation in its first tick, the crash-test build's
    PACKSYNC_TEST_CRASH) after its window has shown, before it has confirmed itself: its crash
    prompt; the next start goes back to 1.0, which says so once."""
    print("the new version crashes after its window has shown", flush=True)
    w.serve(good)
    p = w.fresh_program("crash")
    s.start(os.path.join(p, EXE), PACKSYNC_TEST_CRASH="tick", PACKSYNC_TEST_CRASH_VERSION="1.1")
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
    s.box("Question.", ["Return"], QUESTION)
    s.box("All set.", ["Return"], READY, timeout=120)
    s.box(CRASH_CAPTION, ["alt+n"], CRASH_PROMPT, timeout=90)
    s.wait_gone(timeout=90)
    pointer = open(os.path.join(p, "app", "current")).read()
    if pointer != "1.0 try 1.1 1\n":
        raise Failure(f"after 1.1 crashed, the pointer says {pointer!r}")
    print("    the next start", flush=True)
    s.start(os.path.join(p, EXE))
    s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
    s.box(FAILURE_CAPTION, ["Return"], ROLLED_BACK)
    s.pack_update()
    s.wait_gone()
    w.holds(p, "1.0", ["1.0", "1.1"], "after 1.1 crashed")


def run_stops(w, s, good, stops=UPDATE_STOPS + FIRST_START_STOPS):
    # Stopped at each point; then the next start. Before the pointer names the new version: 1.0
    # stays, and offers again. A first start of 1.1 that does not get as far as confirming itself:
    # the next start goes back to 1.0, which says so once.
    w.serve(good)
    for point, then in stops:
        print(f"stopped at {point!r}", flush=True)
        p = w.fresh_program("stop-" + point.replace(" ", "-"))
        s.start(os.path.join(p, EXE), stop_at=point)
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
        s.box("Question.", ["Return"], QUESTION)
        if point in ("new version start", "confirming"):
            s.box("All set.", ["Return"], READY, timeout=120)
        if point == "confirming":
            # 1.1 has shown its window and its first box: it crashes on its way to confirming itself
            s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
        s.wait_gone(timeout=90)
        print("    the next start", flush=True)
        s.start(os.path.join(p, EXE))
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
        if then == "offer":
            s.box("Question.", ["alt+n"], QUESTION)
        else:
            s.box(FAILURE_CAPTION, ["Return"], ROLLED_BACK)
        s.pack_update()
        s.wait_gone()
        w.holds(p, "1.0", ["1.0", "1.1"] if point in ("renamed", "new version start", "confirming") else ["1.0"],
                f"stopped at {point!r}")
        if then == "rolled back":
            print("    and the start after it says nothing more", flush=True)
            w.fresh_pack()
            s.start(os.path.join(p, EXE))
            s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
            s.box("Question.", ["alt+n"], QUESTION)
            s.pack_update()
            s.wait_gone()


CASES = {"no": run_no, "refusals": run_refusals, "chain": run_chain, "held": run_held_pointer, "stops": run_stops,
         "update-stops": lambda w, s, good: run_stops(w, s, good, UPDATE_STOPS),
         "first-start-stops": lambda w, s, good: run_stops(w, s, good, FIRST_START_STOPS), "crash": run_crash}


def main():
    ap = argparse.ArgumentParser()
    for name in ("--old-zip", "--new-zip", "--newer-zip", "--key", "--pub", "--probe", "--certs", "--prefix", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--shots")
    ap.add_argument("--cases", default=",".join(CASES), help="which cases, comma-separated: " + ", ".join(CASES))
    args = ap.parse_args()
    harness.require_display()
    s = Session(args.prefix, args.probe, args.shots, os.path.abspath(args.work) + "-outputs")
    w = World(args, s)
    try:
        good = w.release("good")
        # write_release.py refuses a key that is not the one built in, and writes nothing.
        refused = os.path.join(w.work, "release-refused")
        r = run([PYTHON, WRITE_RELEASE, args.new_zip, w.other_key, refused], check=False)
        if r.returncode == 0 or os.path.exists(os.path.join(refused, "release.json")):
            raise Failure("write_release.py signed with a key that is not the one built in")
        for case in args.cases.split(","):
            if case in ("chain", "held"):
                CASES[case](w, s, good, args)
            else:
                CASES[case](w, s, good)
    except Failure as e:
        if args.shots:
            os.makedirs(args.shots, exist_ok=True)
            run(["import", "-window", "root", os.path.join(args.shots, "failure.png")], check=False, timeout=30)
        try:
            s.kill()
        except Exception:
            pass
        harness.fail(str(e))
    finally:
        if w.server:
            w.server.stop()
        w.sample.cleanup()
    print(f"wine self-update ({args.cases}): every case and stop as expected")


if __name__ == "__main__":
    main()
