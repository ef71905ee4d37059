#!/usr/bin/python3
"""packsync updating itself, under wine: the real packsync.exe 1.0 and 1.1, both built with one test
key and the test stops of the switch (scripts/wine-self-update builds them), 1.1 published with
tools/write_release.py on the sample pack server, which also serves the pack with its signed pack
manifest. Each case starts from a fresh copy of 1.0's folder (from its zip), holding the player's
folder.txt, and the program is started from that folder, as a double click does:

  - No: 1.0 updates the pack; the question comes again next time;
  - an older version on the host: no box;
  - a tampered zip, a manifest signed by another key, a truncated zip: refused with a box, 1.0's
    files byte for byte, the pack updated;
  - a read-only program folder: the box naming it, then the pack update;
  - Yes (the zip's download broken once and resumed): 1.1 starts in its place, updates the pack,
    and its folder holds exactly 1.1's files and folder.txt; a second start of 1.1 leaves nothing;
  - the process stopped at each point of the way (PACKSYNC_TEST_STOP): the next start runs one
    whole version, old or new, and finishes the switch or cleans up; a new version that does not
    start is taken back out, and 1.0 says so.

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
from harness import BOX_TEXTS, FAILURE_CAPTION, PYTHON, TITLE, Failure, Sample, describe_difference, run, snapshot, wait_until  # noqa: E402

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


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def zip_files(zip_path):
    """name -> bytes of the files in the zip's packsync/ folder."""
    with zipfile.ZipFile(zip_path) as z:
        return {n.split("/", 1)[1]: z.read(n) for n in z.namelist() if "/" in n and not n.endswith("/")}


def folder_files(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}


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

    def start(self, program, stop_at=None):
        self.tag = uuid.uuid4().hex
        env = dict(self.env, PACKSYNC_E2E_RUN=self.tag)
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
        self.new_files = zip_files(args.new_zip)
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

    def release(self, name, how="good"):
        folder = os.path.join(self.work, "release-" + name)
        os.makedirs(folder)
        if how == "older":
            manifest = json.dumps({"version": "0.9", "zip": "packsync-0.9-windows-x64.zip",
                                   "size": 1, "sha256": "0" * 64}).encode() + b"\n"
            self.sign(folder, manifest, self.args.key)
            return folder
        run([PYTHON, WRITE_RELEASE, self.args.new_zip, self.args.key, folder])
        zip_path = os.path.join(folder, os.path.basename(self.args.new_zip))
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
        """1.0's folder as unpacked from its zip, with the player's folder.txt; the VIPMud folder as at
        the start."""
        folder = os.path.join(self.work, name, "packsync")
        os.makedirs(folder)
        for n, b in self.old_files.items():
            open(os.path.join(folder, n), "wb").write(b)
        open(os.path.join(folder, "folder.txt"), "w").write(windows_path(self.sample.vipmud))
        shutil.rmtree(self.sample.vipmud)
        shutil.copytree(self.initial, self.sample.vipmud)
        return folder

    def holds(self, folder, files, what):
        expected = dict(files, **{"folder.txt": windows_path(self.sample.vipmud).encode()})
        actual = folder_files(folder)
        if actual != expected:
            raise Failure(f"{what}: the program's folder holds {digest(actual)}, expected {digest(expected)}")
        if os.path.exists(folder + ".update"):
            raise Failure(f"{what}: the staging folder is still there: {os.listdir(folder + '.update')}")
        if os.listdir(os.path.dirname(folder)) != ["packsync"]:
            raise Failure(f"{what}: beside the program's folder: {os.listdir(os.path.dirname(folder))}")

    def pack_done(self, what):
        expected = snapshot(self.sample.pack)
        actual = {k: v for k, v in snapshot(self.sample.vipmud).items() if k in expected}
        if actual != expected:
            raise Failure(f"{what}: the pack was not updated:\n" + describe_difference(actual, expected))


def main():
    ap = argparse.ArgumentParser()
    for name in ("--old-zip", "--new-zip", "--key", "--pub", "--probe", "--certs", "--prefix", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--shots")
    args = ap.parse_args()
    harness.require_display()
    s = Session(args.prefix, args.probe, args.shots, os.path.abspath(args.work) + "-outputs")
    w = World(args, s)
    exe = "packsync.exe"
    try:
        good = w.release("good")
        # write_release.py refuses a key that is not the one built in, and writes nothing.
        refused = os.path.join(w.work, "release-refused")
        r = run([PYTHON, WRITE_RELEASE, args.new_zip, w.other_key, refused], check=False)
        if r.returncode == 0 or os.path.exists(os.path.join(refused, "release.json")):
            raise Failure("write_release.py signed with a key that is not the one built in")

        print("No: the pack update as today", flush=True)
        w.serve(good)
        p = w.fresh_program("no")
        s.start(os.path.join(p, exe))
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
        s.box("Question.", ["alt+n"], QUESTION)
        s.pack_update()
        s.wait_gone()
        w.holds(p, w.old_files, "No")
        w.pack_done("No")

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
                s.start(os.path.join(p, exe))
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
            w.holds(p, w.old_files, name)
            w.pack_done(name)

        print("Yes: 1.1 in 1.0's place, the zip's download broken once and resumed", flush=True)
        w.serve(good, drop=os.path.basename(args.new_zip))
        p = w.fresh_program("yes")
        s.start(os.path.join(p, exe))
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
        s.box("Question.", ["Return"], QUESTION)
        s.box("All set.", ["Return"], READY, timeout=120)
        # 1.1, started in 1.0's place: no offer for its own version
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
        s.pack_update()
        s.wait_gone()
        w.holds(p, w.new_files, "Yes")
        w.pack_done("Yes")
        ranges = [r.get("range") for r in w.server.records_of(w.server.request_log) if r.get("release", "").endswith(".zip")]
        if len(ranges) != 2 or ranges[0] is not None or not (ranges[1] or "").startswith("bytes="):
            raise Failure(f"the zip was not resumed after the break: {ranges}")
        print("a second start of 1.1", flush=True)
        # with changes to make again, so that the run goes through every box as the others do
        shutil.rmtree(w.sample.vipmud)
        shutil.copytree(w.initial, w.sample.vipmud)
        s.start(os.path.join(p, exe))
        s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
        s.pack_update()
        s.wait_gone()
        w.holds(p, w.new_files, "second start of 1.1")

        # Stopped at each point; then the next start. Before the switch began: 1.0 stays, and the
        # next start offers again. Once it has begun: the next start finishes it.
        w.serve(good)
        for point, finished in (("downloaded", False), ("unpacking", False), ("unpacked", False),
                                ("switcher started", True), ("saved Read me.txt", True),
                                ("replaced program.dll", True), ("replaced packsync.exe", True),
                                ("swapped", True), ("new version start", False)):
            print(f"stopped at {point!r}", flush=True)
            p = w.fresh_program("stop-" + point.replace(" ", "-"))
            s.start(os.path.join(p, exe), stop_at=point)
            s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0])
            s.box("Question.", ["Return"], QUESTION)
            if point not in ("downloaded", "unpacking", "unpacked"):
                s.box("All set.", ["Return"], READY, timeout=120)
            if point == "new version start":
                # The new version stopped before it ran: the switcher put 1.0 back and started it.
                s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
                s.box(FAILURE_CAPTION, ["Return"], ROLLED_BACK)
                s.pack_update()
                s.wait_gone()
                w.holds(p, w.old_files, f"stopped at {point!r}")
                continue
            s.wait_gone(timeout=90)
            print("    the next start", flush=True)
            s.start(os.path.join(p, exe))
            s.box("Stage 1", ["Return"], BOX_TEXTS["Stage 1"][0], timeout=90)
            if not finished:
                s.box("Question.", ["alt+n"], QUESTION)
            s.pack_update()
            s.wait_gone()
            w.holds(p, w.new_files if finished else w.old_files, f"stopped at {point!r}")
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
    print("wine self-update: every case and stop as expected")


if __name__ == "__main__":
    main()
