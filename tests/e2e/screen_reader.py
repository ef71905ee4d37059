"""A real screen reader for the tests: Orca, speaking through speech-dispatcher and espeak-ng into
nothing, with every utterance written to a log that a test reads as the player would hear it.

Everything is private to one test: a home, a runtime folder, Orca's preferences and
speech-dispatcher's configuration, socket and logs. Orca allows one instance per user, so a test
holds a lock for as long as its Orca runs and waits for the lock rather than replace another test's
Orca. Everything started here is ended by stop(), and only that.
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

from harness import Failure, marked_processes, wait_until

LOCK = f"/tmp/packsync-orca-{os.getuid()}.lock"
LOCK_WAIT = 600

# Without a sound card libao's default drivers block, and with them Orca after its second utterance.
SPEECHD_CONF = """\
LogLevel 3
LogDir "{logs}"
AudioOutputMethod "libao"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
DefaultLanguage "en"
"""

# Loaded by Orca at start: every utterance of its "speech" logger goes, one line each and flushed
# at once, to the test's log. Positions in lists ("3 of 12") are spoken, as a player who reviews a
# list of changes has them.
CUSTOMIZATIONS = """\
import logging
import orca.settings
orca.settings.enablePositionSpeaking = True
_handler = logging.FileHandler({log!r}, encoding="utf-8")
_handler.setFormatter(logging.Formatter("%(message)s"))
logging.getLogger("speech").addHandler(_handler)
"""

_LINE = re.compile(r"^SPEECH OUTPUT: '(.*)'( voice=\w+)?( \{.*\}| ACSS.*)?$")
_PERCENT = re.compile(r"\b\d+ percent\b")


def normalise(text):
    """One utterance as a test compares it: the gauge's value, which depends on timing, as N."""
    return _PERCENT.sub("N percent", " ".join(text.split()))


_PROGRESS_REPORT = re.compile(r"^(\d+) percent\.?$")


def parse(lines):
    """The utterances of a speech log, key echo left out: Orca logs an echoed key with the voice it
    uses, an utterance about the screen without one. Left out too: the progress that Orca reports
    by itself, at most every ten seconds, when a gauge changes ("40 percent.", or "0 percent." as
    a stage starts it afresh), which comes whenever the timing has it. The gauge read out with the
    focus ("Process Progress 0 percent.") stays."""
    said = []
    for line in lines:
        m = _LINE.match(line.rstrip("\n"))
        if not m or m.group(3):
            continue
        report = _PROGRESS_REPORT.match(m.group(1).strip())
        if report:
            continue
        text = normalise(m.group(1))
        if text:
            said.append(text)
    return said


class ScreenReader:
    def __init__(self, folder=None):
        self.dir = folder or tempfile.mkdtemp(prefix="packsync-orca-")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "runtime")
        self.prefs = os.path.join(self.dir, "orca")
        self.speechd_conf = os.path.join(self.dir, "speechd")
        self.logs = os.path.join(self.dir, "logs")
        self.socket = os.path.join(self.runtime, "speechd.sock")
        self.log = os.path.join(self.dir, "speech.log")
        self.tag = uuid.uuid4().hex
        self.lock = None
        self.speechd = self.orca = None
        self.read = 0  # utterances already consumed by expect()

    def env(self):
        env = {
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "SPEECHD_ADDRESS": f"unix_socket:{self.socket}",
            "PACKSYNC_ORCA_RUN": self.tag,
        }
        for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def _take_lock(self):
        self.lock = open(LOCK, "a")
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Failure(f"another test held {LOCK} for {LOCK_WAIT} s")
                time.sleep(0.5)
        # An Orca that no test of ours started (a desktop's own) is not ours to end.
        wait_until("no other Orca of this user", lambda: not self._other_orcas(), 60, interval=0.5)

    def _other_orcas(self):
        r = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"], capture_output=True, text=True)
        return r.stdout.split()

    def start(self, timeout=60):
        self._take_lock()
        for d in (self.home, self.prefs, self.speechd_conf, self.logs):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        with open(os.path.join(self.home, ".libao"), "w") as f:
            f.write("default_driver=null\n")
        with open(os.path.join(self.speechd_conf, "speechd.conf"), "w") as f:
            f.write(SPEECHD_CONF.format(logs=self.logs))
        os.makedirs(os.path.join(self.speechd_conf, "modules"), exist_ok=True)
        shutil.copy("/etc/speech-dispatcher/modules/espeak-ng.conf", os.path.join(self.speechd_conf, "modules"))
        with open(os.path.join(self.prefs, "orca-customizations.py"), "w") as f:
            f.write(CUSTOMIZATIONS.format(log=self.log))
        open(self.log, "w").close()
        env = self.env()
        out = open(os.path.join(self.logs, "speech-dispatcher.out"), "w")
        self.speechd = subprocess.Popen(
            ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", self.speechd_conf,
             "--log-dir", self.logs, "--communication-method", "unix_socket", "--socket-path", self.socket,
             "--pid-file", os.path.join(self.runtime, "speechd.pid")],
            env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until("speech-dispatcher's socket", lambda: os.path.exists(self.socket) or self._ended("speech-dispatcher"),
                   20)
        out = open(os.path.join(self.logs, "orca.out"), "w")
        self.orca = subprocess.Popen(["orca", "--user-prefs", self.prefs], env=env, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        # Orca greets the player once it is listening to the desktop.
        self.wait_for(lambda t: "Screen reader on" in t, "Orca's greeting", timeout)
        return self

    def _ended(self, what):
        proc = self.speechd if what == "speech-dispatcher" else self.orca
        if proc.poll() is not None:
            raise Failure(f"{what} ended ({proc.returncode}); its output:\n{self.output(what)}")
        return False

    def output(self, what):
        try:
            with open(os.path.join(self.logs, f"{what}.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def spoken(self):
        """Everything Orca has said so far, key echo left out."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return parse(f.readlines())

    def wait_for(self, test, what, timeout=20):
        """Waits for an utterance after those already consumed that passes test; returns it and
        every utterance up to it, and consumes them."""
        def probe():
            self._ended("orca")
            said = self.spoken()
            for i in range(self.read, len(said)):
                if test(said[i]):
                    return said[self.read:i + 1], i + 1
            return None
        try:
            heard, upto = wait_until(what, probe, timeout, interval=0.05)
        except Failure:
            raise Failure(f"Orca did not say {what} within {timeout} s; after {self.spoken()[:self.read][-3:]} "
                          f"it said {self.spoken()[self.read:]}")
        self.read = upto
        return heard

    def quiet(self, seconds=1.0):
        """Waits until Orca has said nothing new for seconds; returns and consumes what it said."""
        last, since = len(self.spoken()), time.monotonic()
        deadline = since + 30
        while time.monotonic() - since < seconds and time.monotonic() < deadline:
            time.sleep(0.1)
            n = len(self.spoken())
            if n != last:
                last, since = n, time.monotonic()
        said = self.spoken()[self.read:]
        self.read += len(said)
        return said

    def leftovers(self):
        return marked_processes(f"PACKSYNC_ORCA_RUN={self.tag}")

    def stop(self):
        for proc in (self.orca, self.speechd):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        # speech-dispatcher's synthesis modules, and whatever else carries this run's marker
        for pid in self.leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.lock:
            self.lock.close()
            self.lock = None
        shutil.rmtree(self.dir, ignore_errors=True)
