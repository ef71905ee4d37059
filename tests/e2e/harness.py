"""Drives the real packsync binary on an X display, the way a keyboard user does.

Shared by the end-to-end test, the accessibility check and the headless demo. Everything that
waits has a time-out and raises Failure instead of hanging; only processes started here are
ever killed.
"""

import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Debian's, which has the GTK and AT-SPI bindings; on Windows the one running the test
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SERVER = os.path.join(REPO, "tools", "pack_server.py")
SAMPLE = os.path.join(REPO, "tools", "sample_pack", "make_sample.py")
MAKE_CA = os.path.join(REPO, "tools", "make_ca.sh")

TITLE = "Zarnith Soundpack Updator, by Quillfen"
FAILURE_CAPTION = "Uh oh! something has gone wrong!"
LIST_HEADER = "To exclude files, press enter on them. Press tab and hit done when you're happy."
LOG_NAME = "Zarnith Soundpack update Log.txt"

# What each box of a run says, by caption; "Question." is asked twice, in this order.
BOX_TEXTS = {
    "Stage 1": ["I will now check to see if there are any files that need updating."],
    "Stage 2": ["I'm now comparing this to your local copies."],
    "Stage 4": ["I'm now going to download the files and update your soundpack!"],
    "And I'm all finished.": ["I'm all done! You now have a fully updated soundpack! enjoy!"],
    "Question.": ["Would you like me to write the log file?", "Would you like to open the log file?"],
}
CRASH_CAPTION = "Oops."
CRASH_PROMPT = ("I've managed to catch an error during program execution. I can email this to the developer for "
                "you if you'd like, but please be aware, for data protection reasons, we may see the path on which "
                "you ran the program. Are you sure you want to email the error to the developer?")
END_CAPTION = "And I'm all finished."
UP_TO_DATE = "You already have a fully updated soundpack, so there's nothing for me to do! enjoy!"
KEPT = "Kept directory, as there are still files in it that aren't part of the pack: "


def mass_deletion_question(deleted, local):
    return (f"Hold on! The server's list would delete {deleted} of the {local} sound pack files you have. That usually "
            "means something has gone wrong on the server. Would you like me to keep your files? If you say Yes, I'll "
            "leave those deletions out, and you can still take single ones back in the list.")


# how long a test waits for its fixed port to become free
PORT_WAIT = 150
PACK_LIST_FAILURE = "I was unable to download the current pack information. Please try again later."


class Failure(Exception):
    pass


def run(cmd, timeout=20, check=True, **kw):
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=timeout, **({"text": True} | kw))
    except subprocess.TimeoutExpired:
        raise Failure(f"{cmd[0]} did not finish within {timeout} s: {cmd}")
    if check and r.returncode != 0:
        raise Failure(f"{cmd} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def marked_processes(marker):
    """The processes, zombies left out, whose environment holds `marker` ("NAME=value")."""
    found = []
    marker = marker.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    with open(f"/proc/{entry}/stat") as s:
                        if s.read().split(")")[-1].split()[0] != "Z":
                            found.append(int(entry))
        except OSError:
            pass
    return found


def wait_until(what, probe, timeout, interval=0.1, pump=None):
    """Calls probe until it returns something true and returns that; Failure after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            pump()
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def slug(text):
    """A file-name-friendly form of a caption: "And I'm all finished." -> "and-im-all-finished"."""
    kept = "".join(c if c.isalnum() else " " if c in " -" else "" for c in text.lower())
    return "-".join(kept.split())


def make_ca(folder):
    # The first bash on PATH: on Windows a bare "bash" would be looked up in System32 first, where
    # WSL's may be, rather than Git's.
    run([shutil.which("bash") or "bash", MAKE_CA, folder])


def snapshot(root):
    """Every folder and file below root: relative path ("/" separators) -> file bytes or "dir"."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                tree[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return tree


def describe_difference(actual, expected):
    lines = []
    for k in sorted(set(actual) | set(expected)):
        if k not in actual:
            lines.append(f"  missing: {k}")
        elif k not in expected:
            lines.append(f"  unexpected: {k}")
        elif actual[k] != expected[k]:
            lines.append(f"  different: {k}")
    return "\n".join(lines)


class Sample:
    """A temporary world for one test: the pack, a home with a VIPMud folder, a working folder."""

    def __init__(self, prefix="packsync-e2e-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.pack = os.path.join(self.dir, "pack")
        self.home = os.path.join(self.dir, "home")
        self.vipmud = os.path.join(self.home, "Documents", "VipMud")
        self.documents = os.path.join(self.home, "documents")
        self.work = os.path.join(self.dir, "work")
        self.bin = os.path.join(self.dir, "bin")
        self.opened = os.path.join(self.dir, "opened.txt")
        run([PYTHON, SAMPLE, "pack", self.pack])
        run([PYTHON, SAMPLE, "vipmud", self.vipmud, self.pack])
        os.makedirs(self.documents)
        os.makedirs(self.work)
        os.makedirs(self.bin)
        # Stands in for the desktop's "open with the default application": records the request.
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(opener, 0o755)

    @property
    def log_file(self):
        return os.path.join(self.documents, LOG_NAME)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PackServer:
    def __init__(self, pack, certs, port=0, list_delay=0.0, records=None, stall=None, change_on_resume=None,
                 file_delay=0.0, manifest=None, wrong=None, swap_manifest=None, spell=False, append=None):
        self.pack, self.certs, self.port, self.list_delay, self.stall = pack, certs, port, list_delay, stall
        self.change_on_resume, self.file_delay = change_on_resume, file_delay
        self.manifest, self.wrong, self.swap_manifest = manifest, wrong, swap_manifest
        self.spell, self.append = spell, append
        self.records = records or os.path.dirname(os.path.abspath(pack))
        self.error_log = os.path.join(self.records, "errors.jsonl")
        self.request_log = os.path.join(self.records, "requests.jsonl")
        self.proc = None

    def start(self):
        cmd = [PYTHON, SERVER, "--root", self.pack, "--cert", os.path.join(self.certs, "server.pem"),
               "--key", os.path.join(self.certs, "server.key"), "--port", str(self.port),
               "--error-log", self.error_log, "--request-log", self.request_log]
        if self.list_delay:
            cmd += ["--list-delay", str(self.list_delay)]
        if self.stall:
            cmd += ["--stall", self.stall]
        if self.change_on_resume:
            cmd += ["--change-on-resume", self.change_on_resume]
        if self.file_delay:
            cmd += ["--file-delay", str(self.file_delay)]
        if self.manifest:
            cmd += ["--manifest", self.manifest]
        if self.wrong:
            cmd += ["--wrong", self.wrong]
        if self.swap_manifest:
            cmd += ["--swap-manifest", self.swap_manifest]
        if self.spell:
            cmd += ["--spell"]
        if self.append:
            cmd += ["--append", self.append]
        # A fixed port may be held by another test run on the same machine for a while.
        wait = PORT_WAIT if self.port else 0
        cmd += ["--wait-port", str(wait)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if os.name == "nt":
            # Windows cannot wait on a pipe with select: a thread reads the first line.
            first = []
            reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
            reader.start()
            reader.join(wait + 15)
            if not first:
                self.stop()
                raise Failure(f"the pack server did not start listening on port {self.port}")
            line = first[0].split()
        else:
            sel = selectors.DefaultSelector()
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout=wait + 15):
                self.stop()
                raise Failure(f"the pack server did not start listening on port {self.port}")
            line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise Failure(f"the pack server did not start: {err.strip()}")
        self.port = int(line[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def records_of(self, path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that carries CONNECT tunnels, as a player's network may have one.
    While down it cuts every tunnel and answers each CONNECT with 502, as squid does while the
    server is out of reach."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.down = False
        self.generation = 0
        self.tunnels = self.refused = 0
        self.ending = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def go_down(self):
        self.down = True
        self.generation += 1

    def come_up(self):
        self.down = False

    def close(self):
        self.ending = True
        self.generation += 1
        self.listener.close()

    def _accept(self):
        while not self.ending:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        generation = self.generation
        server = None
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                more = client.recv(4096)
                if not more:
                    return
                head += more
            target = head.split(b" ")[1].decode() if head.startswith(b"CONNECT ") else ""
            host, _, port = target.rpartition(":")
            if not self.down and host:
                try:
                    server = socket.create_connection((host, int(port)), timeout=5)
                except OSError:
                    server = None
            if server is None:
                self.refused += 1
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            self.tunnels += 1
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                server.sendall(rest)
            sel = selectors.DefaultSelector()
            sel.register(client, selectors.EVENT_READ, server)
            sel.register(server, selectors.EVENT_READ, client)
            while generation == self.generation and not self.ending:
                for key, _ in sel.select(timeout=0.05):
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            if server is not None:
                server.close()


def arguments():
    """The options of every test that runs the real binary against the sample pack server; a test
    adds its own to them."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--certs", required=True, help="folder for the CA that the binary trusts")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--shots", help="folder for screenshots")
    return ap


def require_display():
    if not os.environ.get("DISPLAY"):
        fail("no X display: run this on one (scripts/test starts Xvfb and openbox and sets DISPLAY)")


class Packsync:
    """One run of the program: its own process, HOME and working folder."""

    def __init__(self, binary, sample, shots=None, say=None, env=None):
        self.binary, self.sample, self.shots = os.path.abspath(binary), sample, shots
        self.extra_env = env or {}
        self.say = say or (lambda *_: None)
        self.tag = uuid.uuid4().hex
        self.proc = None
        self.frame = None
        self.seen = set()
        self.out = os.path.join(sample.dir, f"packsync-{self.tag[:8]}.out")

    def start(self, extra_env=None, main_window=True):
        """extra_env: more in the program's environment; main_window: wait for the main window
        (a run that fails at its start has none)."""
        env = dict(extra_env or {}) | {
            "HOME": self.sample.home,
            "DISPLAY": os.environ["DISPLAY"],
            "PATH": self.sample.bin + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            # marks every process that this run starts, so that leftovers can be found
            "PACKSYNC_E2E_RUN": self.tag,
        }
        for name in ("XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.extra_env)
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([self.binary], cwd=self.sample.work, env=env, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        if main_window:
            self.frame = wait_until("the main window", lambda: self.window_titled(TITLE), 20)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def toolkit_complaints(self):
        """The warnings and criticals that GTK printed during the run."""
        return [line for line in self.output().splitlines() if "Gtk-WARNING" in line or "Gtk-CRITICAL" in line]

    def windows(self):
        """The program's visible top-level windows as (id, title)."""
        r = run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name", "."],
                check=False, timeout=10)
        found = []
        for wid in r.stdout.split():
            n = run(["xdotool", "getwindowname", wid], check=False, timeout=10)
            if n.returncode == 0:
                found.append((wid, n.stdout.rstrip("\n")))
        return found

    def window_titled(self, title):
        for wid, name in self.windows():
            if name == title:
                return wid
        if self.proc.poll() is not None:
            raise Failure(f"packsync ended ({self.proc.returncode}) before a window titled {title!r} "
                          f"appeared; its output:\n{self.output()}")
        return None

    def boxes(self):
        return [(w, n) for w, n in self.windows() if n != TITLE]

    def wait_box(self, caption, timeout=30, pump=None):
        """Waits for the one box with this caption; any other box is a failure."""
        def probe():
            boxes = self.boxes()
            if not boxes and self.proc.poll() is not None:
                raise Failure(f"packsync ended ({self.proc.returncode}) while a box {caption!r} was "
                              f"expected; its output:\n{self.output()}")
            for wid, name in boxes:
                if wid in self.seen:
                    continue
                if name != caption:
                    self.screenshot("unexpected-box")
                    raise Failure(f"expected a box {caption!r}, got {name!r}")
                return wid
            return None
        try:
            wid = wait_until(f"a box {caption!r}", probe, timeout, pump=pump)
        except Failure as e:
            shot = self.screenshot("no-" + slug(caption))
            raise Failure(f"{e}; open windows: {self.windows()}" + (f"; screenshot {shot}" if shot else ""))
        self.seen.add(wid)
        return wid

    def activate(self, wid):
        def active():
            r = run(["xdotool", "getactivewindow"], check=False, timeout=10)
            if r.stdout.strip() == wid:
                return True
            run(["xdotool", "windowactivate", wid], check=False, timeout=10)
            return False
        wait_until(f"window {wid} to take the focus", active, 10, interval=0.2)

    def key(self, wid, *keys):
        self.activate(wid)
        run(["xdotool", "key", "--clearmodifiers", *keys])

    def wait_closed(self, wid, timeout=15, pump=None):
        wait_until(f"window {wid} to close",
                   lambda: wid not in [w for w, _ in self.windows()], timeout, pump=pump)

    def answer(self, caption, keys, pump=None, text=None):
        """Waits for the box, tells what it says, presses keys on it and waits for it to close."""
        wid = self.wait_box(caption, pump=pump)
        self.say(caption, text(wid) if text else None)
        self.key(wid, *keys)
        self.wait_closed(wid, pump=pump)
        return wid

    def screenshot(self, name):
        if not self.shots:
            return None
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, name + ".png")
        run(["import", "-window", "root", path], check=False, timeout=30)
        return path

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.screenshot("still-running")
            raise Failure(f"packsync did not end within {timeout} s; windows: {self.windows()}")

    def leftovers(self):
        """Processes that this run started and that still exist."""
        return marked_processes(f"PACKSYNC_E2E_RUN={self.tag}")

    def wait_no_leftovers(self, timeout=10):
        try:
            wait_until("the processes of the run to end", lambda: not self.leftovers(), timeout)
        except Failure:
            left = self.leftovers()
            self.kill()
            raise Failure(f"processes left running after packsync ended: {left}")

    def kill(self):
        """Ends what this run started: the program and anything that carries its marker."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for pid in self.leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class Accessibility:
    """The AT-SPI view of one process: its tree and the focus events it sends."""

    def __init__(self):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.focus = []  # (role, name, pid) of each object that got the focus, in order
        pyatspi.Registry.registerEventListener(self._on_focus, "object:state-changed:focused")
        self.pump()

    def _on_focus(self, event):
        if not event.detail1:
            return
        try:
            s = event.source
            self.focus.append((s.getRoleName(), s.name or "", s.get_process_id()))
        except Exception:
            pass

    def pump(self):
        while self.context.iteration(False):
            pass

    def app(self, pid, timeout=20):
        def probe():
            desktop = self.pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                try:
                    if a is not None and a.get_process_id() == pid:
                        return a
                except Exception:
                    pass
            return None
        return wait_until(f"process {pid} on the accessibility bus", probe, timeout, pump=self.pump)

    def walk(self, acc):
        yield acc
        try:
            n = acc.childCount
        except Exception:
            return
        for i in range(n):
            try:
                child = acc.getChildAtIndex(i)
            except Exception:
                continue
            if child is not None:
                yield from self.walk(child)

    def has(self, acc, state):
        try:
            return acc.getState().contains(state)
        except Exception:
            return False

    def role(self, acc):
        return acc.getRoleName()

    def find(self, root, role=None, name=None, showing=True):
        for a in self.walk(root):
            try:
                if role and a.getRoleName() != role:
                    continue
                if name is not None and (a.name or "") != name:
                    continue
                if showing and not self.has(a, self.pyatspi.STATE_SHOWING):
                    continue
                return a
            except Exception:
                continue
        return None

    def boxes(self, pid):
        """The program's open message boxes: alerts or dialogs that are showing."""
        app = self.app(pid)
        found = []
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            try:
                if w.getRoleName() in ("alert", "dialog") and self.has(w, self.pyatspi.STATE_SHOWING):
                    found.append(w)
            except Exception:
                pass
        return found

    def texts(self, acc):
        return [a.name for a in self.walk(acc) if a.getRoleName() == "label" and a.name]

    def box_text(self, pid, want=None, timeout=10):
        """The text of the open box; with want, waits for a box that says that (a box that has
        just closed may linger on the bus for a moment)."""
        seen = []

        def probe():
            seen[:] = [" ".join(self.texts(b)) for b in self.boxes(pid)]
            if want is None:
                return next((t for t in seen if t), None)
            return want if want in seen else None
        try:
            return wait_until("the text of the open box", probe, timeout, pump=self.pump)
        except Failure:
            return " | ".join(seen) if seen else None

    def box_saying(self, pid, text, timeout=10):
        """The open box whose labels include text."""
        def probe():
            return next((b for b in self.boxes(pid) if text in self.texts(b)), None)
        return wait_until(f"a box saying {text!r} on the accessibility bus", probe, timeout, pump=self.pump)

    def focused(self, root):
        for a in self.walk(root):
            if self.has(a, self.pyatspi.STATE_FOCUSED):
                return a
        return None

    def wait_focus(self, pid, what, test, since, timeout=10):
        """Waits for a focus event of process pid after index since that passes test(role, name)."""
        def probe():
            for i in range(since, len(self.focus)):
                role, name, p = self.focus[i]
                if p == pid and test(role, name):
                    return i + 1
            return None
        try:
            return wait_until(what, probe, timeout, pump=self.pump)
        except Failure:
            mine = [(r, n) for r, n, p in self.focus[since:] if p == pid]
            raise Failure(f"timed out waiting for {what}; focus went to {mine}")


class Driver:
    """One run of packsync, answered box by box with the keys a keyboard user presses.

    Each box's caption and text (read over AT-SPI) are checked against what that box must say;
    with strict=False a wrong text is only reported. Screenshots are numbered in the run's order.
    """

    def __init__(self, binary, sample, a11y, name, shots=None, strict=True, say=None, watch=False, env=None):
        self.a11y, self.name, self.strict, self.watch = a11y, name, strict, watch
        self.say = say or (lambda caption, text, answer=None: None)
        self.app = Packsync(binary, sample, shots=shots, env=env)
        self.asked = {}
        self.since = 0
        self.step = 0
        self.list_shot = None

    def __enter__(self):
        self.since = len(self.a11y.focus)
        self.app.start()
        return self

    def __exit__(self, *exc):
        self.app.kill()

    def shot(self, what):
        self.step += 1
        return self.app.screenshot(f"{self.name}-{self.step:02d}-{what}")

    def frame_geometry(self):
        """(x, y, width, height) of the main window's inside on the screen."""
        r = run(["xdotool", "getwindowgeometry", "--shell", self.app.frame], timeout=10)
        g = dict(line.split("=", 1) for line in r.stdout.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def box(self, caption, keys, expected=None, answer="OK (Enter)", timeout=30):
        """Answers the next box with keys after checking its caption and text."""
        n = self.asked.get(caption, 0)
        self.asked[caption] = n + 1
        want = expected or BOX_TEXTS[caption][n]
        wid = self.app.wait_box(caption, timeout=timeout, pump=self.a11y.pump)
        got = self.a11y.box_text(self.app.pid, want)
        self.say(caption, got, answer)
        self.shot(slug(caption))
        if got != want:
            message = f"box {caption!r} says {got!r}, expected {want!r}"
            if self.strict:
                raise Failure(message)
            print("  (" + message + ")", flush=True)
        self.app.key(wid, *keys)
        self.app.wait_closed(wid, pump=self.a11y.pump)

    def gauge(self):
        """The gauge's value in percent, as the accessibility bus reports it, or None."""
        bar = self.a11y.find(self.a11y.app(self.app.pid), role="progress bar")
        try:
            v = bar.queryValue()
            return int(100 * (v.currentValue - v.minimumValue) / (v.maximumValue - v.minimumValue))
        except Exception:
            return None

    def watch_gauge(self, what, step=20):
        """With watch on: a screenshot of the information panel each time its gauge has moved on
        by step percent, until the next box opens."""
        if not self.watch:
            return
        last = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.a11y.pump()
            if any(wid not in self.app.seen for wid, _ in self.app.boxes()):
                break
            value = self.gauge()
            if value is not None and 0 < value < 100 and (last == 0 or value >= last + step):
                last = value
                self.shot(f"{what}-gauge-{value:03d}")
                self.say("information panel", f"{what}: the gauge shows {value}%")
            time.sleep(0.1)

    def exclusion_panel(self):
        """Waits until the exclusion panel is shown and its list holds the focus."""
        frame = self.a11y.app(self.app.pid)
        wait_until("the exclusion panel",
                   lambda: self.a11y.find(frame, role="push button", name="Done."), 20, pump=self.a11y.pump)
        if self.app.boxes():
            raise Failure(f"a box is open over the exclusion panel: {self.app.boxes()}")
        # keys go to the list only once it holds the focus
        self.since = self.a11y.wait_focus(self.app.pid, "the focus on the list",
                                          lambda role, name: role not in ("push button", "progress bar"),
                                          self.since)

    def whole_run(self, exclude_first, end_text=None, as_update_starts=None, end_within=30):
        """Enter on each stage box; in the exclusion panel Enter on the first row if exclude_first,
        then Tab to "Done." and Enter; Yes to writing the log, No to opening it. end_text: what the
        end box must say, when not that all went well; as_update_starts: called once the update
        stage's box is answered; end_within: seconds the end box may take to come."""
        self.box("Stage 1", ["Return"])
        self.shot("information-panel")  # while the pack list arrives
        self.watch_gauge("pack-list")
        self.box("Stage 2", ["Return"])
        self.exclusion_panel()
        # the screenshot, with where the window is on it, for checks of what the list shows
        self.list_shot = (self.shot("exclusion-panel"), self.frame_geometry())
        if exclude_first:
            self.app.key(self.app.frame, "Return")
            time.sleep(0.5)  # let the row be redrawn
            self.say("exclusion panel", "Enter on the first row excludes it")
            self.shot("exclusion-panel-excluded")
        self.say("exclusion panel", "Tab to \"Done.\" and Enter")
        self.app.key(self.app.frame, "Tab", "Tab", "Tab", "Return")
        self.box("Stage 4", ["Return"])
        if as_update_starts:
            as_update_starts()
        self.watch_gauge("update")
        self.box("And I'm all finished.", ["Return"], expected=end_text, timeout=end_within)
        self.box("Question.", ["Return"], answer="Yes (Enter): write the log")
        self.box("Question.", ["alt+n"], answer="No (Alt+N): do not open it")

    def end(self):
        rc = self.app.wait_exit()
        if rc != 0:
            raise Failure(f"packsync exited with status {rc}; its output:\n{self.app.output()}")
        self.app.wait_no_leftovers()
        # a control squashed below its minimum size, for one
        complaints = self.app.toolkit_complaints()
        if complaints:
            message = "GTK complained during the run:\n  " + "\n  ".join(complaints)
            if self.strict:
                raise Failure(message)
            print("  (" + message + ")", flush=True)


def pixels(png, box):
    """The pixels of the box (x, y, width, height) of a PNG file, as rows of (r, g, b)."""
    x, y, w, h = box
    data = run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "ppm:-"],
               text=False, timeout=30).stdout
    # a binary PPM: "P6", width, height, the maximum value, one white-space byte, then the bytes
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    width, height = int(fields[1]), int(fields[2])
    return [[tuple(data[pos + 3 * (row * width + col):pos + 3 * (row * width + col) + 3])
             for col in range(width)] for row in range(height)]


def say_box(caption, text, answer=None):
    line = f"[{caption}] {text}" if text else f"[{caption}]"
    print(line + (f"  -> {answer}" if answer else ""), flush=True)


def fail(message):
    print("FAIL: " + message, file=sys.stderr, flush=True)
    sys.exit(1)
