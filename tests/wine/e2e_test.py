#!/usr/bin/python3
"""End-to-end test of the real Windows program, packsync.exe, under wine, against the sample pack
server. scripts/wine-e2e builds what it needs and runs it on a private X display:

  e2e_test.py --program build-mingw-e2e/packsync/packsync.exe --probe build-mingw-e2e/winprobe.exe
              --a11y-probe build-mingw-e2e/a11y/a11y_probe.exe --http-probe build-mingw-e2e/a11y/http_probe.exe
              --certs build-mingw-e2e/certs --port 47815 --prefix build-mingw-e2e/wine/prefix
              --crash-program build-mingw-e2e/crash/packsync/packsync.exe
              --crash-symbols build-mingw-e2e/crash/packsync-symbols --resolver scripts/resolve-crash

The program must have been built with localhost:PORT as its pack and error host (curl's Schannel
does not match an IP address against a certificate) and CERTS\\ca.pem, as a Windows path, as its
CA bundle. Keys go to the program's windows through xdotool, as on Linux; what each box says and
which control holds the focus is read by winprobe.exe, a small Windows program run under the same
wine server, as a screen reader would read it:

  1. a first run over a partly out-of-date VIPMud folder: the focus moves between the gauge and
     "Close." with Tab, the first change is excluded, Tab walks the panel's buttons to "Done.", the
     log is written and opened through the stand-in opener registered for .txt files;
  2. a second run, which has only the excluded change left to do, and does not open the log;
  3. a run with the server stopped and 4. one against a server whose certificate another CA
     signed: each fails after one box and changes nothing;
  5. a test build that crashes on request (an access violation, on the GUI thread and on another
     thread, a stack overflow, an exception that escapes a thread): the crash prompt, the report
     posted on Yes with module+offset frames, and those frames named by scripts/resolve-crash (see
     check_crash_report); and crashes with the heap's or the loader's lock held, which end within
     a bound, with or without the prompt (check_crash_bounded).

A run of its own (moved_documents_run) moves the prefix's Documents folder in the registry, as
OneDrive's folder backup does, with no folder.txt: the VIPMud folder there is found and updated,
and the log is written and opened there.

Two more check names that Windows bends (odd_names_run) and a folder.txt beside packsync.exe, read
when the program is started from another working folder (folder_txt_beside_program_run); one more
(spellings_run) a list in the spellings of a host's scripts, naming a file twice and a name with a
line break.

Two more (held_file_run) have another Windows program (winprobe hold) hold a file that the run must
replace open, as VIPMud holds a sound it plays: for about half a second from the start of the
update stage, when the run still replaces it, and for the whole run, when that one change fails
and the old file stays.

Before the runs, a11y_probe.exe asks the window in-process what MSAA tells a screen reader about
the gauge and the list (see check_accessibility), and http_probe.exe fetches a file through the
program's HTTPS client from nginx, which must have answered over HTTP/2 where it offers it and over
HTTP/1.1 where it does not (see check_http_versions).
"""

import argparse
import copy
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from harness import (BOX_TEXTS, CRASH_CAPTION, CRASH_PROMPT, FAILURE_CAPTION, KEPT, LIST_HEADER,  # noqa: E402
                     LOG_NAME, PACK_LIST_FAILURE, TITLE, Failure, PackServer, Sample, describe_difference, run,
                     snapshot, wait_until)
from e2e_test import (CLASH_END, EXCLUDED, FIRST_RUN_LOG, FORGED, OWN, SECOND_RUN_LOG, SPELLED_CHANGE,  # noqa: E402
                      SPELLED_LOG, STALE, TWO_FAILED)


# On Windows itself (--native): the program runs as it is, and winprobe types its keys.
NATIVE = os.name == "nt"


def windows_path(path):
    """The path as the program sees it: wine's Z: drive is the Unix root."""
    if NATIVE:
        return os.path.abspath(path)
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """The test's wine prefix and its one wine server, with winprobe to look at the desktop."""

    def __init__(self, prefix, probe, keys_by_probe=False):
        self.probe = os.path.abspath(probe)
        # winprobe, not xdotool, finds the windows and types the keys (always on Windows itself)
        self.keys_by_probe = keys_by_probe or NATIVE
        if NATIVE:
            self.prefix, self.env = None, dict(os.environ)
            return
        self.prefix = os.path.abspath(prefix)
        self.env = {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "HOME": os.path.dirname(self.prefix),
                    "DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        for name in ("XAUTHORITY",):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def with_env(self, **extra):
        """The same prefix and wine server, with more in the environment of what runs in it."""
        other = copy.copy(self)
        other.env = dict(self.env, **extra)
        return other

    def wine(self, *args, timeout=60):
        if NATIVE:
            return run(list(args), timeout=timeout, env=self.env)
        return run(["wine", *args], timeout=timeout, env=self.env, cwd=os.path.dirname(self.prefix))

    def windows(self):
        """Every visible top-level window of the session, as winprobe describes it."""
        # Under wine a winprobe started in the very moment the program starts now and then waits
        # for ever; it is ended and asked again.
        for attempt in range(3):
            try:
                out = self.wine(self.probe, "windows", timeout=10 if attempt < 2 else 30).stdout
                break
            except Failure:
                if attempt == 2:
                    raise
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def register_opener(self, record):
        """Opens .txt files with winprobe's record, which notes the file's path in record."""
        command = f'"{windows_path(self.probe)}" record "{windows_path(record)}" "%1"'
        self.wine("reg", "add", "HKCR\\.txt", "/ve", "/d", "packsync.testtext", "/f")
        self.wine("reg", "add", "HKCR\\packsync.testtext\\shell\\open\\command", "/ve",
                  "/d", command, "/f")

    def user_folder(self):
        """The Unix path of the profile folder of the prefix's user (USERPROFILE)."""
        users = os.path.join(self.prefix, "drive_c", "users")
        mine = [u for u in os.listdir(users) if u != "Public"]
        if len(mine) != 1:
            raise Failure(f"expected one user folder in {users}, found {mine}")
        return os.path.join(users, mine[0])


class WinePacksync(harness.Packsync):
    """One run of packsync.exe under wine; windows are found by the wine process's id."""

    def __init__(self, program, sample, wine, shots=None):
        super().__init__(program, sample, shots=shots)
        self.wine = wine

    def start(self):
        env = dict(self.wine.env, PACKSYNC_E2E_RUN=self.tag)
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([self.binary] if NATIVE else ["wine", self.binary], cwd=self.sample.work,
                                         env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.frame = wait_until("the main window", lambda: self.window_titled(TITLE), 60)
        return self

    # Where winprobe drives the program (on Windows itself, and under wine when asked), it finds
    # the windows and types the keys that xdotool would.
    def windows(self):
        if not self.wine.keys_by_probe:
            return super().windows()
        # On Windows the process is the program itself; under wine its Windows process number is
        # not the Unix one, and the test's program is the only one with windows.
        return [(str(w["hwnd"]), w["caption"]) for w in self.wine.windows()
                if not NATIVE or w["pid"] == self.proc.pid]

    def activate(self, wid):
        if not self.wine.keys_by_probe:
            super().activate(wid)

    def key(self, wid, *keys):
        if not self.wine.keys_by_probe:
            return super().key(wid, *keys)
        r = self.wine.wine(self.wine.probe, "keys", wid, *keys, timeout=30)
        if r.returncode != 0:
            raise Failure(f"winprobe could not type {keys} into window {wid}")

    def leftovers(self):
        # what a run started is found by its marker in /proc, which Windows does not have
        return [] if NATIVE else super().leftovers()


class Driver:
    """Answers the boxes of one run with keys, checking each box's caption, text and buttons."""

    def __init__(self, program, sample, wine, name, shots=None):
        self.wine, self.name = wine, name
        self.app = WinePacksync(program, sample, wine, shots=shots)
        self.asked = {}
        self.seen = []  # (caption, text) of each box, in order
        self.box_at = None  # when the last box came up (time.monotonic())

    def __enter__(self):
        self.app.start()
        return self

    def __exit__(self, *exc):
        self.app.kill()

    def described(self, caption):
        """winprobe's description of the one open window with this caption."""
        def probe():
            found = [w for w in self.wine.windows() if w["caption"] == caption]
            return found[0] if len(found) == 1 else None
        return wait_until(f"winprobe to see {caption!r}", probe, 20)

    def box(self, caption, keys, expected=None, buttons=None):
        n = self.asked.get(caption, 0)
        self.asked[caption] = n + 1
        want = expected or BOX_TEXTS[caption][n]
        wid = self.app.wait_box(caption, timeout=60)
        self.box_at = time.monotonic()
        seen = self.described(caption)
        text = " ".join(seen["texts"])
        self.seen.append((caption, text))
        print(f"  [{caption}] {text} {seen['buttons']}", flush=True)
        if text != want:
            raise Failure(f"box {caption!r} says {text!r}, expected {want!r}")
        if buttons is not None and seen["buttons"] != buttons:
            raise Failure(f"box {caption!r} has the buttons {seen['buttons']}, expected {buttons}")
        if not seen["foreground"]:
            raise Failure(f"box {caption!r} is not the foreground window: {seen}")
        self.app.key(wid, *keys)
        self.app.wait_closed(wid, timeout=30)

    def focus(self):
        return self.described(TITLE)

    def wait_focus(self, what, test, timeout=20):
        last, seen = {}, []

        def probe():
            last.update(self.focus())
            where = (last["focus_class"], last["focus_text"])
            if not seen or seen[-1] != where:
                seen.append(where)
            return test(*where)
        try:
            wait_until(what, probe, timeout, interval=0.2)
        except Failure:
            # a box that came up instead (a failure, say) tells more than the focus alone
            boxes = [(w["caption"], w["texts"]) for w in self.wine.windows() if w["caption"] != TITLE]
            raise Failure(f"timed out waiting for {what}; the focus was on {seen}; boxes open: {boxes}")

    def wait_stage_line(self, words):
        self.wait_focus(f"the focus on the line {words!r}", lambda c, t: c.lower() == "edit" and t == words)

    def tab_to(self, cls, text=None):
        self.app.key(self.app.frame, "Tab")
        self.wait_focus(f"Tab to reach {cls} {text or ''}".strip(),
                        lambda c, t: c == cls and (text is None or t == text))

    def whole_run(self, exclude_first, open_log, tab_on_gauge=False, on_update=None, end_text=None):
        """on_update: called once the update stage has begun (its box answered); end_text: what the
        end box must say, when not that all went well. Sets update_took: the seconds from the
        update stage's start to the end box."""
        yes_no = ["&Yes", "&No"]
        self.box("Stage 1", ["Return"], buttons=["OK"])
        if tab_on_gauge:
            # While the pack list is on its way: the focus is on the line that names the stage (a
            # screen reader reads its text as its name), not on the gauge at 0; Tab passes the
            # line by, to the gauge, "Close." and back.
            self.wait_stage_line("Downloading the pack list")
            self.tab_to("msctls_progress32")
            self.tab_to("Button", "Close.")
            self.tab_to("msctls_progress32")
        self.box("Stage 2", ["Return"], buttons=["OK"])
        self.wait_focus("the focus on the list of changes", lambda c, t: c == "SysListView32", timeout=40)
        if [w for w in self.wine.windows() if w["caption"] != TITLE]:
            raise Failure("a box is open over the exclusion panel")
        if exclude_first:
            self.app.key(self.app.frame, "Return")
            time.sleep(0.5)
        self.tab_to("Button", "Exclude all deletions.")
        self.tab_to("Button", "Exclude all updates.")
        self.tab_to("Button", "Done.")
        self.app.key(self.app.frame, "Return")
        self.box("Stage 4", ["Return"], buttons=["OK"])
        started = time.monotonic()
        if on_update:
            # the update stage is held until on_update: time enough to see where the focus went
            self.wait_stage_line("Updating your sound pack")
            on_update()
        self.box("And I'm all finished.", ["Return"], expected=end_text, buttons=["OK"])
        self.update_took = self.box_at - started
        self.box("Question.", ["Return"], buttons=yes_no)  # Yes: write the log
        self.box("Question.", ["Return" if open_log else "alt+n"], buttons=yes_no)

    def end(self):
        rc = self.app.wait_exit(timeout=60)
        if rc != 0:
            raise Failure(f"packsync.exe exited with status {rc}; its output:\n{self.app.output()}")
        # what it started (the stand-in opener) ends too, with nothing left behind
        self.app.wait_no_leftovers(timeout=20)


def check_accessibility(wine, probe):
    """What the window tells a screen reader through MSAA, asked in-process by a11y_probe.exe.

    wx answers for the gauge with an accessible object that carries its name. For the list it must
    leave the answer to the native list view, whose own object reads out the rows it holds (wx's
    would say it has no children); the list's name is annotated (check_list_annotation), and wine,
    which applies no annotations, answers with its window text. Roles, the gauge's value
    and the list's rows as MSAA children come from wine's stand-in for Windows' own objects, which
    knows neither progress bars nor list views: they are shown, not checked."""
    out = wine.wine(probe, timeout=120).stdout
    seen = {}
    for line in out.splitlines():
        item = json.loads(line)
        if "error" in item:
            raise Failure(f"accessibility check: {item['error']}")
        seen[item["control"]] = item
        print(f"  accessibility: {line}", flush=True)
    gauge, rows = seen.get("gauge"), seen.get("list")
    if not gauge or not rows:
        raise Failure(f"accessibility check: no answer for the gauge or the list: {out!r}")
    if not gauge["wx_answers"] or gauge["name"] != "Process Progress":
        raise Failure(f"the gauge is not named for screen readers: {gauge}")
    if rows["wx_answers"]:
        raise Failure(f"wx answers for the list with an object of its own, which hides its rows: {rows}")
    if rows["name"] != LIST_HEADER:
        raise Failure(f"the list's accessible name is {rows['name']!r}")
    want = ["update: Zarnith/a.wav", "create: sounds/Zarnith/b.wav", "delete: sounds\\Zarnith\\old.wav"]
    if rows["native_rows"] != want:
        raise Failure(f"the list view holds {rows['native_rows']}, expected {want}")
    check_list_annotation(seen.get("annotations"))


def check_list_annotation(annotations):
    """The list's name as Windows' own list view object would give it: it takes its name from a
    label before it, not from the window text, so the name is annotated on it (IAccPropServices).
    The probe's stand-in service notes the calls and hands them on to wine's, which does not apply
    annotations (it answers E_NOTIMPL): what a screen reader hears from the annotation is only
    seen on Windows."""
    if annotations is None:
        raise Failure("accessibility check: the probe said nothing of annotations")
    calls = annotations["calls"]
    named = [c for c in calls if c["call"] == "set" and c["window"] == "list" and c["property"] == "name"]
    # OBJID_CLIENT, CHILDID_SELF: the list itself, not one of its rows
    if len(named) != 1 or named[0]["value"] != LIST_HEADER or (named[0]["object"], named[0]["child"]) != (-4, 0):
        raise Failure(f"the list's name is not annotated as its header: {calls}")
    print(f"  the list's name annotation: the system answered {named[0]['answer']}", flush=True)
    cleared = [c for c in calls if c["call"] == "clear" and c["window"] == "list" and c["property"] == "name"]
    # Where the annotation was taken, it goes with the window.
    if int(named[0]["answer"], 16) < 0x80000000 and len(cleared) != 1:
        raise Failure(f"the list's name annotation was not cleared when the list went: {calls}")


def register_other_default_verb(wine, record):
    """Makes "print" the default verb of the stand-in opener's file type, as some associations have
    it; its command notes the file in RECORD.print. The log must be opened with "open" all the
    same."""
    command = f'"{windows_path(wine.probe)}" record "{windows_path(record)}.print" "%1"'
    wine.wine("reg", "add", "HKCR\\packsync.testtext\\shell", "/ve", "/d", "print", "/f")
    wine.wine("reg", "add", "HKCR\\packsync.testtext\\shell\\print\\command", "/ve", "/d", command, "/f")


def check_open_verb(record):
    if os.path.exists(record + ".print"):
        with open(record + ".print") as f:
            raise Failure(f"the log was handed to the association's default verb (print): {f.read()!r}")


def free_port():
    """A loopback port nobody listens on now; nginx binds it a moment later."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def check_http_versions(wine, probe, certs):
    """Debian's nginx on two loopback ports, one offering HTTP/2 and one HTTP/1.1 alone, serving one
    file with the test's certificate, gzip-compressed. http_probe.exe fetches it from each through
    the program's HTTPS client; nginx's access log says which protocol each request came over, that
    the client asked for gzip and got it, and the probe that what it read was the file itself."""
    folder = tempfile.mkdtemp(prefix="packsync-wine-nginx-")
    nginx = None
    try:
        os.makedirs(os.path.join(folder, "root"))
        os.makedirs(os.path.join(folder, "temp"))
        body = b"packsync " * 1000
        with open(os.path.join(folder, "root", "file.txt"), "wb") as f:
            f.write(body)
        h2, h1 = free_port(), free_port()
        conf = ["daemon off;", "worker_processes 1;", f"pid {folder}/nginx.pid;",
                f"error_log {folder}/error.log info;"]
        if os.geteuid() == 0:
            conf.append("user root;")  # else the worker runs as nobody, who cannot enter the folder
        conf += ["events { worker_connections 64; }", "http {",
                 "  log_format protocols '$server_port $server_protocol $status $request_uri "
                 "[$sent_http_content_encoding] $body_bytes_sent $http_accept_encoding';",
                 "  gzip on;", "  gzip_types text/plain;",
                 f"  access_log {folder}/access.log protocols;"]
        conf += [f"  {t}_temp_path {folder}/temp/{t};" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
        for port, listen in ((h2, "ssl http2"), (h1, "ssl")):
            conf += ["  server {", f"    listen 127.0.0.1:{port} {listen};",
                     f"    ssl_certificate {os.path.abspath(certs)}/server.pem;",
                     f"    ssl_certificate_key {os.path.abspath(certs)}/server.key;",
                     f"    root {folder}/root;", "  }"]
        conf.append("}")
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", folder, "-e", f"{folder}/error.log", "-c",
                                  f"{folder}/nginx.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

        def listening():
            if nginx.poll() is not None:
                with open(f"{folder}/error.log") as f:
                    raise Failure(f"nginx did not start: {f.read()}")
            return accepts(h2) and accepts(h1)
        wait_until("nginx to take connections", listening, 20)

        # libcurl offers HTTP/2 (ALPN) from Windows 8.1 on, as Schannel negotiates it from then on;
        # wine's prefix says Windows 7, so the probe is told it runs on Windows 10, as players do.
        wine.wine("reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\" + os.path.basename(probe), "/v", "Version",
                  "/d", "win10", "/f")
        urls = {h2: f"https://localhost:{h2}/file.txt", h1: f"https://localhost:{h1}/file.txt"}
        out = wine.wine(probe, windows_path(os.path.join(certs, "ca.pem")), urls[h2], urls[h1], timeout=120).stdout
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        for line in lines:
            print(f"  http: {json.dumps(line)}", flush=True)
        if len(lines) != 3 or not lines[0].get("http2"):
            raise Failure(f"the Windows libcurl does not speak HTTP/2: {out!r}")
        if not lines[0].get("libz"):
            raise Failure(f"the Windows libcurl reads no compressed bodies: {out!r}")
        for line, port, room in ((lines[1], h2, 256), (lines[2], h1, 4)):
            if line.get("status") != 200 or line.get("bytes") != len(body):
                raise Failure(f"fetching {urls[port]}: {line}")
            if line.get("room") != room:
                raise Failure(f"after {urls[port]} the client would keep {line.get('room')} downloads in "
                              f"flight, not {room}")

        def logged():
            if not os.path.exists(f"{folder}/access.log"):
                return []
            with open(f"{folder}/access.log") as f:
                return [line.split(maxsplit=6) for line in f if line.strip()]
        seen = wait_until("nginx to log both requests", lambda: len(logged()) >= 2 and logged(), 10)
        want = [[str(h2), "HTTP/2.0", "200", "/file.txt"], [str(h1), "HTTP/1.1", "200", "/file.txt"]]
        if [line[:4] for line in seen] != want:
            raise Failure(f"nginx logged {seen}, expected {want}")
        # The list of a host that compresses it crosses the link at a fraction of its size.
        for line in seen:
            if len(line) < 7 or line[4] != "[gzip]" or "gzip" not in line[6] or int(line[5]) >= len(body) // 4:
                raise Failure(f"nginx did not send the file gzip-compressed to a client that asked for it: {line}")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=20)
        shutil.rmtree(folder, ignore_errors=True)


def check_http2_frame_order(wine, probe, certs):
    """HTTP/2 frames in the order libcurl 7.88 mishandled (tools/h2_order_server.py): a file answered
    without content-length, all of it at once, while another stream on the same connection is never
    answered. Through the program's HTTPS client over the Windows libcurl, the file must end with its
    last byte, not when the other stream moves (or never)."""
    folder = tempfile.mkdtemp(prefix="packsync-wine-h2-")
    server = None
    try:
        size = 300000
        with open(os.path.join(folder, "file.wav"), "wb") as f:
            f.write(bytes((i * 131 + 7) % 251 for i in range(size)))
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(harness.REPO, "tools", "h2_order_server.py"),
                                   "--root", folder, "--cert", os.path.join(certs, "server.pem"),
                                   "--key", os.path.join(certs, "server.key"), "--hold", "held.wav"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = json.loads(server.stdout.readline())["port"]
        base = f"https://localhost:{port}/soundpacklist.php?file="
        out = wine.wine(probe, windows_path(os.path.join(certs, "ca.pem")), "--pair", base + "held.wav",
                        base + "file.wav", timeout=120).stdout
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        for line in lines:
            print(f"  http/2 frame order: {json.dumps(line)}", flush=True)
        if len(lines) != 2:
            raise Failure(f"http_probe --pair said {out!r}")
        pair = lines[1]
        if pair.get("how") != "complete" or pair.get("bytes") != size:
            raise Failure(f"the file without content-length did not arrive whole beside a stream that waits: {pair}")
        if pair.get("seconds", 99) > 3:
            raise Failure(f"the file's end waited {pair['seconds']} s for the other stream (libcurl "
                          f"{lines[0].get('libcurl')}): {pair}")
    finally:
        if server:
            server.terminate()
            server.wait(timeout=20)
        shutil.rmtree(folder, ignore_errors=True)


SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"


def moved_documents_run(wine, sample, log_file, run_named):
    """Documents moved out of the profile folder (to another drive, say, or to OneDrive), with
    VIPMud in it and no folder.txt: the run finds VIPMud there, and writes and opens the log
    there. The profile's Documents folder and its log stay as they were."""
    moved = os.path.join(sample.dir, "OneDrive", "Documents")
    vip = os.path.join(moved, "VIPMud")
    shutil.copytree(sample.vipmud, vip, symlinks=True)
    # one change to make: a file that is out of date in the moved copy only
    stale = os.path.join(vip, *SECOND_RUN_LOG[0].removeprefix("Success! Update ").split("/"))
    with open(stale, "wb") as f:
        f.write(b"old")
    os.utime(stale, (1_000_000_000, 1_000_000_000))
    expected = snapshot(sample.vipmud)
    query = wine.wine("reg", "query", SHELL_FOLDERS, "/v", "Personal").stdout.split()
    old = query[query.index("Personal") + 1:]  # type, then the value (which may hold spaces)
    folder_txt = os.path.join(sample.work, "folder.txt")
    os.rename(folder_txt, folder_txt + ".aside")
    with open(log_file, "rb") as f:
        profile_log = f.read()
    opened_before = open(sample.opened).read().splitlines()
    try:
        wine.wine("reg", "add", SHELL_FOLDERS, "/v", "Personal", "/t", "REG_EXPAND_SZ", "/d", windows_path(moved), "/f")
        with run_named("moved-documents") as r:
            r.whole_run(exclude_first=False, open_log=True)
            r.end()
    finally:
        wine.wine("reg", "add", SHELL_FOLDERS, "/v", "Personal", "/t", old[0], "/d", " ".join(old[1:]), "/f")
        os.rename(folder_txt + ".aside", folder_txt)
    if snapshot(vip) != expected:
        raise Failure("moved Documents: the VIPMud folder there is not as expected:\n" +
                      describe_difference(snapshot(vip), expected))
    lines = read_log(os.path.join(moved, LOG_NAME))
    if lines != SECOND_RUN_LOG:
        raise Failure("moved Documents: the update log there holds\n  " + "\n  ".join(lines))
    with open(log_file, "rb") as f:
        if f.read() != profile_log:
            raise Failure("moved Documents: the log in the profile's Documents folder was written")
    opened = wait_until("the stand-in opener to be started again",
                        lambda: len(open(sample.opened).read().splitlines()) > len(opened_before) and
                        open(sample.opened).read().splitlines(), 20)
    if [p.lower() for p in opened[len(opened_before):]] != [windows_path(os.path.join(moved, LOG_NAME)).lower()]:
        raise Failure(f"moved Documents: the opener was asked to open {opened[len(opened_before):]}")


class Holder:
    """Another Windows program, under the same wine server, that holds a file open as VIPMud holds
    a sound it plays (winprobe hold: read, others may only read): from start until ms
    milliseconds after release()."""

    def __init__(self, wine, path, ms):
        self.wine, self.path, self.ms = wine, path, ms
        self.folder = tempfile.mkdtemp(prefix="packsync-wine-hold-")
        self.ready, self.go = os.path.join(self.folder, "ready"), os.path.join(self.folder, "go")

    def __enter__(self):
        self.proc = subprocess.Popen(["wine", self.wine.probe, "hold", windows_path(self.path),
                                      windows_path(self.ready), windows_path(self.go), str(self.ms)],
                                     env=self.wine.env, cwd=os.path.dirname(self.wine.prefix),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until("the holder to open the file", lambda: os.path.exists(self.ready) or self.proc.poll() is not None,
                   30)
        if not os.path.exists(self.ready):
            raise Failure(f"winprobe hold could not open {self.path} (status {self.proc.returncode})")
        return self

    def release(self):
        open(self.go, "w").close()

    def __exit__(self, *exc):
        self.release()
        try:
            rc = self.proc.wait(timeout=30 + self.ms / 1000)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
            rc = "killed"
        shutil.rmtree(self.folder, ignore_errors=True)
        if rc != 0 and not exc[0]:
            raise Failure(f"winprobe hold ended with status {rc}")


# the file held, and another out-of-date file that the run replaces meanwhile
HELD = SECOND_RUN_LOG[0].removeprefix("Success! Update ")
ALSO_STALE = "settings.set"


def held_file_run(wine, sample, log_file, run_named, pack, own, how):
    """Another program holds a file that the run must replace open: for half a second from the start
    of the update stage (how="briefly"): the run tries again and replaces it; or for the whole run
    (how="throughout"): the run gives up on that file alone, with one failure line, the old bytes in
    place and no temporary file left, and the end box counts it."""
    for rel in (HELD, ALSO_STALE):
        stale = os.path.join(sample.vipmud, *rel.split("/"))
        with open(stale, "wb") as f:
            f.write(b"old " + rel.encode())
        os.utime(stale, (1_000_000_000, 1_000_000_000))
    held = os.path.join(sample.vipmud, *HELD.split("/"))
    old = open(held, "rb").read()
    briefly = how == "briefly"
    with Holder(wine, held, 500 if briefly else 0) as holder:
        with run_named("held-" + how) as r:
            r.whole_run(exclude_first=False, open_log=False, on_update=holder.release if briefly else None,
                        end_text=None if briefly else CLASH_END)
            r.end()
    print(f"  the update stage took {r.update_took:.1f} s with {HELD} held {how}", flush=True)
    expected = dict(pack) | own
    if not briefly:
        expected[HELD] = old
    leftovers = [os.path.join(d, f) for d, _, files in os.walk(sample.vipmud) for f in files
                 if f.startswith("~ps") and f.endswith(".tmp")]
    if leftovers:
        raise Failure(f"held {how}: temporary files left: {leftovers}")
    actual = snapshot(sample.vipmud)
    if actual != expected:
        raise Failure(f"held {how}: the VIPMud folder is not as expected:\n" + describe_difference(actual, expected))
    want = ["Success! Update " + ALSO_STALE, ("Success! Update " if briefly else "Error! Couldn't update ") + HELD]
    lines = read_log(log_file)
    if sorted(lines) != sorted(want):
        raise Failure(f"held {how}: the update log holds\n  " + "\n  ".join(lines))
    if not briefly:
        # the file once let go: the next run has that one change left, and makes it
        with run_named("after-held") as r:
            r.whole_run(exclude_first=False, open_log=False)
            r.end()
        if snapshot(sample.vipmud) != dict(pack) | own:
            raise Failure("after the held run: the VIPMud folder is not as expected:\n" +
                          describe_difference(snapshot(sample.vipmud), dict(pack) | own))
        if read_log(log_file) != ["Success! Update " + HELD]:
            raise Failure("after the held run: the update log holds\n  " + "\n  ".join(read_log(log_file)))


# a pack folder where odd names are left, and the pack file of that folder they would bend onto
ODD_FOLDER = "Zarnith/combat"
ODD_TWIN = "hit.wav"


def odd_names_run(sample, log_file, run_named, pack, own, server):
    """Names that Windows bends. Files that WSL, Cygwin or an unzip tool left beside a pack file,
    the same name with a dot or a space after it, are deleted by their own names while the pack's
    file stays as it is; and a pack file whose name Windows cannot hold (a device name) fails on its
    own, with its failure line, nothing asked of the server for it, and the end box counts it."""
    folder = os.path.join(sample.vipmud, *ODD_FOLDER.split("/"))
    odd = [ODD_TWIN + ".", ODD_TWIN + " "]
    for name in odd:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"left by another tool")
    device = ODD_FOLDER + "/con.wav"
    device_file = os.path.join(sample.pack, *device.split("/"))
    with open(device_file, "wb") as f:
        f.write(b"a sound no Windows program could open")
    asked_before = len(server.records_of(server.request_log))
    try:
        with run_named("odd-names") as r:
            r.whole_run(exclude_first=False, open_log=False, end_text=CLASH_END)
            r.end()
    finally:
        os.remove(device_file)
    actual = snapshot(sample.vipmud)
    if actual != dict(pack) | own:
        raise Failure("odd names: the VIPMud folder is not as expected:\n" +
                      describe_difference(actual, dict(pack) | own))
    want = ["Error! Couldn't update " + device] + ["Success! Delete " + ODD_FOLDER.replace("/", "\\") + "\\" + n
                                                   for n in odd]
    lines = read_log(log_file)
    if sorted(lines) != sorted(want):
        raise Failure("odd names: the update log holds\n  " + "\n  ".join(lines))
    asked = [str(a) for a in server.records_of(server.request_log)[asked_before:]]
    if any("con.wav" in a for a in asked):
        raise Failure(f"odd names: the server was asked for the file Windows cannot hold: {asked}")


SPELLED_EMPTY = "sounds/Zarnith/ships/horn.wav"


def spellings_run(args, sample, log_file, run_named, own):
    """The list as a host's scripts write it, every path spelled another way ("\\", "./", "//",
    "/./"), with a file named twice and a name whose line break would forge a line: the changed
    file is fetched once and kept, nothing is deleted, each refused entry has one Error! line, and
    the log holds no carriage return of the name's. An empty folder in another file's place gives
    way to that file. Returns the plain server, started again."""
    empty = os.path.join(sample.vipmud, *SPELLED_EMPTY.split("/"))
    os.remove(empty)
    os.makedirs(empty)
    changed = os.path.join(sample.pack, *SPELLED_CHANGE.split("/"))
    with open(changed, "ab") as f:
        f.write(b" v2")
    os.utime(changed, (1_800_000_000, 1_800_000_000))
    extra = os.path.join(sample.dir, "extra-entries.json")
    with open(extra, "w", encoding="utf-8") as f:
        json.dump([[SPELLED_CHANGE.replace("/", "\\"), 1_700_000_000], [FORGED, 1_700_000_000]], f)
    server = PackServer(sample.pack, args.certs, port=args.port, spell=True, append=extra).start()
    try:
        with run_named("spellings") as r:
            r.whole_run(exclude_first=False, open_log=False, end_text=TWO_FAILED)
            r.end()
    finally:
        server.stop()
    actual = snapshot(sample.vipmud)
    if actual != snapshot(sample.pack) | own:
        raise Failure("spellings: the VIPMud folder is not as expected:\n" +
                      describe_difference(actual, snapshot(sample.pack) | own))
    lines = read_log(log_file)
    if lines != SPELLED_LOG[:1] + ["Success! Update " + SPELLED_EMPTY] + SPELLED_LOG[1:]:
        raise Failure("spellings: the update log holds\n  " + "\n  ".join(lines))
    return PackServer(sample.pack, args.certs, port=args.port).start()


def folder_txt_beside_program_run(program, sample, log_file, run_named):
    """Started from another working folder (a shortcut's "Start in", or "Run as administrator",
    which starts in System32) with no folder.txt there: the folder.txt beside packsync.exe is read,
    here as Notepad saves "Unicode" (UTF-16 with its byte-order mark) and holding the path as
    Explorer's "Copy as path" gives it, in double quotes."""
    beside = os.path.join(os.path.dirname(os.path.abspath(program)), "folder.txt")
    if os.path.exists(beside):
        raise Failure(f"a folder.txt is already beside the program: {beside}")
    stale = os.path.join(sample.vipmud, *HELD.split("/"))
    with open(stale, "wb") as f:
        f.write(b"old")
    os.utime(stale, (1_000_000_000, 1_000_000_000))
    folder_txt = os.path.join(sample.work, "folder.txt")
    os.rename(folder_txt, folder_txt + ".aside")
    try:
        with open(beside, "wb") as f:
            f.write(b"\xff\xfe" + ('"' + windows_path(sample.vipmud) + '"\r\n').encode("utf-16-le"))
        with run_named("folder-txt-beside-the-program") as r:
            r.whole_run(exclude_first=False, open_log=False)
            r.end()
    finally:
        os.remove(beside)
        os.rename(folder_txt + ".aside", folder_txt)
    if read_log(log_file) != ["Success! Update " + HELD]:
        raise Failure("folder.txt beside the program: the update log holds\n  " + "\n  ".join(read_log(log_file)))


NO_LOCK = ("I couldn't make sure that I'm the only copy of me working in your VIPMud folder, so I haven't changed "
           "anything. Please check that you can open the folder and your temporary folder, then try again.")


def no_lock_run(program, wine, sample):
    """The lock that keeps a second run off the VIPMud folder cannot be made (here: the temporary
    folder it goes in is not there): the run says so in one box and ends, with nothing changed,
    rather than work in the folder unlocked. Wine takes TEMP and TMP from the user's environment
    in the registry, over those it is started with, so they are set there for the run."""
    missing = windows_path(os.path.join(sample.dir, "no such temporary folder"))
    before = snapshot(sample.home)
    old = {}
    for name in ("TEMP", "TMP"):
        query = wine.wine("reg", "query", "HKCU\\Environment", "/v", name).stdout.split()
        old[name] = query[query.index(name) + 1:]  # type, then the value (which may hold spaces)
    try:
        for name in old:
            wine.wine("reg", "add", "HKCU\\Environment", "/v", name, "/t", "REG_SZ", "/d", missing, "/f")
        with Driver(program, sample, wine, "no-lock") as r:
            r.box(FAILURE_CAPTION, ["Return"], expected=NO_LOCK, buttons=["OK"])
            r.end()
    finally:
        for name, value in old.items():
            wine.wine("reg", "add", "HKCU\\Environment", "/v", name, "/t", value[0], "/d", " ".join(value[1:]), "/f")
    if snapshot(sample.home) != before:
        raise Failure("the run without its lock changed files:\n" + describe_difference(snapshot(sample.home), before))


def dropped_folders_run(wine, sample, log_file, run_named, own):
    """The host drops two folders: one goes, after everything in it, deepest first (RemoveDirectoryW,
    not DeleteFileW); the other holds a link of the player's, and stays with one line that is no
    error, the link and what it leads to untouched."""
    theirs = os.path.join(sample.dir, "their sounds")
    os.makedirs(theirs)
    with open(os.path.join(theirs, "boom.wav"), "wb") as f:
        f.write(b"theirs")
    os.symlink(theirs, os.path.join(sample.vipmud, "Zarnith", "combat", "my own"))
    for gone in ("sounds/Zarnith/ambience", "Zarnith/combat"):
        shutil.rmtree(os.path.join(sample.pack, *gone.split("/")))
    with run_named("dropped-folders") as r:
        r.whole_run(exclude_first=False, open_log=False)
        r.end()
    lines = read_log(log_file)
    files = ["Success! Delete Zarnith\\combat\\hit.wav", "Success! Delete Zarnith\\combat\\miss.wav",
             "Success! Delete sounds\\Zarnith\\ambience\\deep\\cave drip.wav",
             "Success! Delete sounds\\Zarnith\\ambience\\sea breeze.wav"]
    folders = ["Success! Delete sounds\\Zarnith\\ambience\\deep", "Success! Delete sounds\\Zarnith\\ambience",
               KEPT + "Zarnith\\combat"]
    if sorted(lines[:4]) != sorted(files) or lines[4:] != folders:
        raise Failure("dropped folders: the update log holds\n  " + "\n  ".join(lines))
    expected = dict(snapshot(sample.pack)) | own | {"Zarnith/combat": "dir", "Zarnith/combat/my own": "dir"}
    if snapshot(sample.vipmud) != expected:
        raise Failure("dropped folders: the VIPMud folder is not as expected:\n" +
                      describe_difference(snapshot(sample.vipmud), expected))
    if snapshot(theirs) != {"boom.wav": b"theirs"}:
        raise Failure("dropped folders: the files behind the player's link changed")


CRASH_CAPTION = "Oops."
CRASH_PROMPT = ("I've managed to catch an error during program execution. I can email this to the developer for "
                "you if you'd like, but please be aware, for data protection reasons, we may see the path on which "
                "you ran the program. Are you sure you want to email the error to the developer?")


# What each crash of the test build (PACKSYNC_TEST_CRASH) must report: the failure's text in the
# report, and the function that the resolved frames must name first (or, for std::terminate, at
# all: its own frames come before the thrower's).
CRASHES = {
    "tick": ("access violation (0xc0000005) writing address 0x0", "dereference_null", True),
    "thread": ("access violation (0xc0000005) writing address 0x0", "dereference_null", True),
    # the overflow faults in the stack probe that the recursing function's big frame calls
    "overflow": ("stack overflow (0xc00000fd)", "recurse", False),
    "throw": ("std::terminate called: a failure that nothing caught", "throw_out_of_thread", False),
}
# How long a crash may go on without a report before the process must have ended (the launcher's
# bound is 10 s without a sign of life), with room for wine.
CRASH_BOUND = 25
# exit status of a process that a crash ended unreported (launcher/crashes.h)
CRASH_UNREPORTED = 3


def check_crash_report(program, symbols, resolver, sample, wine, certs, port, where):
    """A crash that no C++ handler catches: the test build of the program (PACKSYNC_CRASH_TEST)
    crashes in its first timer tick when PACKSYNC_TEST_CRASH asks it to (see CRASHES and
    updater/window/crash_test.h): an access violation on the GUI thread (where="tick") or on a
    thread of its own that the tick waits for ("thread"), a stack overflow on such a thread
    ("overflow"), or an exception that escapes one, which ends in std::terminate ("throw").
    The launcher's crash prompt must come up; Yes posts one report whose frames are module+offset,
    and scripts/resolve-crash, over the symbols that scripts/windows-build kept, names the function
    that crashed. The process ends with status 0."""
    says, function, first_frame = CRASHES[where]
    records = tempfile.mkdtemp(prefix="packsync-wine-crash-")
    server = PackServer(sample.pack, certs, port=port, records=records).start()
    try:
        with Driver(program, sample, wine.with_env(PACKSYNC_TEST_CRASH=where), "crash-" + where) as r:
            r.box(CRASH_CAPTION, ["Return"], expected=CRASH_PROMPT, buttons=["&Yes", "&No"])
            r.end()
        reports = wait_until("the crash report to arrive", lambda: server.records_of(server.error_log), 30)
        if len(reports) != 1:
            raise Failure(f"expected one crash report, got {reports}")
        log = reports[0].get("Log", "")
        plain = log.split("\n{")[0]
        print("  the crash report's log (plain part):\n    " + plain.strip().replace("\n", "\n    "), flush=True)
        if "ERROR:root:Error" not in log or says not in log:
            raise Failure(f"the crash report does not say {says!r}: {log!r}")
        frames = [line.strip() for line in plain.splitlines() if "# " in line]
        if not frames or not all(re.fullmatch(r"\d+# \S+?\.(dll|exe)\+0x[0-9a-f]+", f, re.IGNORECASE) for f in frames):
            raise Failure(f"the crash report's frames are not module+offset: {frames}")
        if first_frame and not frames[0].startswith("0# program.dll+0x"):
            raise Failure(f"the crash report's first frame is not in program.dll: {frames}")
        report_file = os.path.join(records, "report.txt")
        with open(report_file, "w", encoding="utf-8") as f:
            f.write(plain)
        resolved = run([resolver, symbols, report_file], timeout=120).stdout
        print("  resolved with the kept symbols:\n    " + "\n    ".join(resolved.strip().splitlines()[:12]), flush=True)
        named = [line for line in resolved.splitlines() if line.strip().startswith("0# ")] if first_frame else \
            resolved.splitlines()
        if not any(f" in {function}" in line and "crash_test.cpp:" in line for line in named):
            raise Failure(f"the resolved report does not name {function}, which crashed: {resolved}")
        # on the GUI thread the stack goes on through the stage driver's tick to the launcher
        if where == "tick" and ("Mywin::check(" not in resolved or "run_guarded(" not in resolved):
            raise Failure(f"the resolved report does not name the tick and the launcher among the callers: {resolved}")
        if where == "throw" and "Caused by: std::runtime_error: a failure that nothing caught" not in log:
            raise Failure(f"the terminate report does not carry the exception that escaped: {log!r}")
    finally:
        server.stop()
        shutil.rmtree(records, ignore_errors=True)


def check_crash_bounded(program, sample, wine, where):
    """A crash while the crashed thread holds the process heap's lock ("heap") or the loader's
    ("loader"), as a fault inside the heap's or the loader's own code would: the report may need
    either lock and wait for ever. The prompt comes up (answered No), or the process ends by
    itself, unreported, with a status that says so; never later than CRASH_BOUND seconds."""
    with Driver(program, sample, wine.with_env(PACKSYNC_TEST_CRASH=where), "crash-" + where) as r:
        started = time.monotonic()
        app = r.app

        def box_or_end():
            if app.proc.poll() is not None:
                return "ended"
            return "box" if any(name == CRASH_CAPTION for _, name in app.boxes()) else None
        seen = wait_until(f"the prompt or the end of the crashed program ({where})", box_or_end, CRASH_BOUND)
        if seen == "box":
            r.box(CRASH_CAPTION, ["alt+n"], expected=CRASH_PROMPT, buttons=["&Yes", "&No"])
            r.end()
            print(f"  {where}: the prompt came up, after {time.monotonic() - started:.1f} s", flush=True)
            return
        rc = app.proc.wait()
        if rc != CRASH_UNREPORTED:
            raise Failure(f"the crashed program ({where}) ended with status {rc}, expected {CRASH_UNREPORTED}; "
                          f"its output:\n{app.output()}")
        print(f"  {where}: no prompt; the process ended unreported after {time.monotonic() - started:.1f} s "
              f"(status {rc})", flush=True)
        app.wait_no_leftovers(timeout=20)


def signed_runs(args, wine, sample, log_file, pack_dir_snapshot, own):
    """The program built with a host key: a manifest signed by another key changes nothing and
    fetches nothing; the host's signed manifest is checked with libsodium, each download's SHA-256
    with the CNG, and a file answered with an HTML page is never installed; the sequence goes to
    %APPDATA%; an older manifest replayed is refused."""
    from signed_test import MANIFEST_FAILURE, Host, file_requests  # the Linux test's host side
    host = Host(sample, args.key_dir, f"https://localhost:{args.port}/soundpacklist.php")
    other = os.path.join(sample.dir, "other")
    harness.run(["minisign", "-G", "-W", "-p", other + ".pub", "-s", other + ".key"])
    # (Zarnith/combat has left the pack in the dropped-folders run before)
    wrong, changed = "sounds/Zarnith/ships/engine.wav", "Zarnith/música.wav"

    def server(**kw):
        return PackServer(sample.pack, args.certs, port=args.port, manifest=host.dir, **kw).start()

    def refused(name, srv):
        before, asked = snapshot(sample.vipmud), len(srv.records_of(srv.request_log))
        with Driver(args.signed_program, sample, wine, name, shots=args.shots) as r:
            r.box("Stage 1", ["Return"], buttons=["OK"])
            r.box(FAILURE_CAPTION, ["Return"], expected=MANIFEST_FAILURE, buttons=["OK"])
            r.end()
        if snapshot(sample.vipmud) != before:
            raise Failure(f"{name}: the run changed files:\n" + describe_difference(snapshot(sample.vipmud), before))
        if file_requests(srv, asked):
            raise Failure(f"{name}: files were asked for: {file_requests(srv, asked)}")

    for rel in (wrong, changed):
        with open(os.path.join(sample.pack, rel), "ab") as f:
            f.write(b"v2")
        os.utime(os.path.join(sample.pack, rel), (1_800_000_000, 1_800_000_000))
    host.publish()
    good_sig = open(host.signature, "rb").read()
    host.sign_with(other + ".key", "sequence:99999999999")
    srv = server()
    try:
        refused("signed-by-another-key", srv)
        with open(host.signature, "wb") as f:
            f.write(good_sig)
        srv.stop()
        srv = server(wrong=wrong)
        old = snapshot(sample.vipmud)[wrong]
        asked = len(srv.records_of(srv.request_log))
        with Driver(args.signed_program, sample, wine, "signed", shots=args.shots) as r:
            r.whole_run(exclude_first=False, open_log=False, end_text=(
                "I'm finished, but I couldn't make 1 of the changes. Please write the log file and look for "
                "the lines that start with Error!"))
            r.end()
        lines = read_log(log_file)
        # the player's link that the dropped-folders run left keeps Zarnith\combat, with its line
        if lines != ["Success! Update " + changed, "Error! Couldn't update " + wrong, KEPT + "Zarnith\\combat"]:
            raise Failure("signed run: the update log holds\n  " + "\n  ".join(lines))
        now = snapshot(sample.vipmud)
        if now[wrong] != old or now[changed] != snapshot(sample.pack)[changed]:
            raise Failure("signed run: the HTML page was installed, or the good file was not")
        if len([q for q in file_requests(srv, asked) if q["file"] == wrong]) < 2:
            raise Failure("signed run: the file answered with an HTML page was not asked for again")
        store = os.path.join(wine.user_folder(), "AppData", "Roaming", "packsync", "pack-sequences.txt")
        if not os.path.exists(store):
            raise Failure(f"signed run: no sequence in {store}")
        sequence = int(good_sig.split(b"sequence:")[1].split(b"\t")[0])
        host.sign_with(host.key, f"sequence:{sequence - 1}\tpack:{host.pack_list_url}")
        refused("replayed-older", srv)
    finally:
        srv.stop()


def read_log(path):
    if not os.path.exists(path):
        raise Failure(f"no update log at {path}")
    with open(path, "rb") as f:
        data = f.read()
    if b"\r" in data:
        raise Failure(f"the update log holds carriage returns: {data[:120]!r}")
    if data and not data.endswith(b"\n"):
        raise Failure(f"the update log does not end with a line break: {data[-40:]!r}")
    return data.decode("utf-8").split("\n")[:-1] if data else []


def known_documents():
    """The Documents folder as Windows knows it (FOLDERID_Documents), where the program writes its log."""
    import ctypes
    import uuid

    class GUID(ctypes.Structure):
        _fields_ = [("data", ctypes.c_ubyte * 16)]
    folder = GUID()
    ctypes.memmove(folder.data, uuid.UUID("{FDD39AD0-238F-46AF-ADB4-6C85480369C7}").bytes_le, 16)
    path = ctypes.c_wchar_p()
    if ctypes.windll.shell32.SHGetKnownFolderPath(ctypes.byref(folder), 0, None, ctypes.byref(path)) != 0:
        raise Failure("Windows does not say where the Documents folder is")
    try:
        return path.value
    finally:
        ctypes.windll.ole32.CoTaskMemFree(path)


def one_whole_run(args, wine, log_file):
    """The first run of the full test alone: over a partly out-of-date VIPMud folder, the first
    change excluded, the log written and not opened. What the Windows CI workflow runs on Windows
    itself, and what --keys-by-probe runs under wine with winprobe typing the keys."""
    harness.make_ca(args.certs)
    sample = Sample(prefix="packsync-windows-e2e-")
    server = PackServer(sample.pack, args.certs, port=args.port)
    try:
        if os.path.exists(log_file):
            os.remove(log_file)
        with open(os.path.join(sample.work, "folder.txt"), "w") as f:
            f.write(windows_path(sample.vipmud))
        server.start()
        before = snapshot(sample.vipmud)
        pack = snapshot(sample.pack)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}
        with Driver(args.program, sample, wine, "whole-run") as r:
            r.whole_run(exclude_first=True, open_log=False)
            r.end()
        expected = dict(pack) | own
        expected[EXCLUDED] = before[EXCLUDED]
        actual = snapshot(sample.vipmud)
        if actual != expected:
            raise Failure("the VIPMud folder is not as expected:\n" + describe_difference(actual, expected))
        lines = read_log(log_file)
        if lines != FIRST_RUN_LOG:
            raise Failure("the update log holds\n  " + "\n  ".join(lines))
        if server.records_of(server.error_log):
            raise Failure(f"error reports were sent: {server.records_of(server.error_log)}")
    except Failure as e:
        harness.fail(str(e))
    finally:
        server.stop()
        sample.cleanup()
    print("one whole run as expected")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--certs", required=True, help="folder of the CA that the program trusts")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--one-run", action="store_true",
                    help="only one whole run (one_whole_run); on Windows itself, this is all there is")
    ap.add_argument("--keys-by-probe", action="store_true", help="under wine, winprobe types the keys, as on Windows")
    whole = not NATIVE and "--one-run" not in sys.argv
    ap.add_argument("--prefix", required=not NATIVE, help="the wine prefix to run in")
    ap.add_argument("--a11y-probe", required=whole, help="a11y_probe.exe, beside the program's DLLs")
    ap.add_argument("--http-probe", required=whole, help="http_probe.exe, beside the program's DLLs")
    ap.add_argument("--shots", help="folder for screenshots")
    ap.add_argument("--crash-program", required=whole, help="packsync.exe of a build that crashes on request")
    ap.add_argument("--crash-symbols", required=whole, help="the symbols that build kept (packsync-symbols)")
    ap.add_argument("--resolver", required=whole, help="scripts/resolve-crash")
    ap.add_argument("--signed-program", required=whole, help="packsync.exe of a build with the key of --key-dir")
    ap.add_argument("--key-dir", required=whole, help="host.key and host.pub, the key built into --signed-program")
    args = ap.parse_args()

    if NATIVE or args.one_run:
        wine = Wine(args.prefix, args.probe, keys_by_probe=args.keys_by_probe)
        documents = known_documents() if NATIVE else os.path.join(wine.user_folder(), "Documents")
        one_whole_run(args, wine, os.path.join(documents, LOG_NAME))
        return

    harness.require_display()
    harness.make_ca(args.certs)
    wine = Wine(args.prefix, args.probe)
    sample = Sample(prefix="packsync-wine-e2e-")
    other_ca = os.path.join(sample.dir, "other-ca")
    harness.make_ca(other_ca)
    # the pack list takes its time, so that Tab can be tried on the information panel meanwhile
    server = PackServer(sample.pack, args.certs, port=args.port, list_delay=6)
    log_file = os.path.join(wine.user_folder(), "Documents", LOG_NAME)
    try:
        if os.path.exists(log_file):
            os.remove(log_file)
        with open(os.path.join(sample.work, "folder.txt"), "w") as f:
            f.write(windows_path(sample.vipmud))
        wine.register_opener(sample.opened)
        register_other_default_verb(wine, sample.opened)
        check_accessibility(wine, args.a11y_probe)
        check_http_versions(wine, args.http_probe, args.certs)
        check_http2_frame_order(wine, args.http_probe, args.certs)
        server.start()
        before = snapshot(sample.vipmud)
        pack = snapshot(sample.pack)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}

        def run_named(name):
            return Driver(args.program, sample, wine, name, shots=args.shots)

        print("first run", flush=True)
        with run_named("first") as r:
            r.whole_run(exclude_first=True, open_log=True, tab_on_gauge=True)
            r.end()
        expected = dict(pack) | own
        expected[EXCLUDED] = before[EXCLUDED]
        if os.path.exists(os.path.join(sample.vipmud, STALE)):
            raise Failure(f"the stale file {STALE} is still there")
        actual = snapshot(sample.vipmud)
        if actual != expected:
            raise Failure("first run: the VIPMud folder is not as expected:\n" +
                          describe_difference(actual, expected))
        lines = read_log(log_file)
        if lines != FIRST_RUN_LOG:
            raise Failure("first run: the update log holds\n  " + "\n  ".join(lines))
        opened = wait_until("the stand-in opener to be started",
                            lambda: os.path.exists(sample.opened) and open(sample.opened).read(), 20)
        paths = opened.splitlines()
        if len(paths) != 1 or paths[0].lower() != ("c:\\users\\" + os.path.basename(wine.user_folder()) +
                                                   "\\documents\\" + LOG_NAME).lower():
            raise Failure(f"the opener was asked to open {paths}")
        check_open_verb(sample.opened)

        print("second run", flush=True)
        with run_named("second") as r:
            r.whole_run(exclude_first=False, open_log=False)
            r.end()
        actual = snapshot(sample.vipmud)
        if actual != dict(pack) | own:
            raise Failure("second run: the VIPMud folder is not as expected:\n" +
                          describe_difference(actual, dict(pack) | own))
        lines = read_log(log_file)
        if lines != SECOND_RUN_LOG:
            raise Failure("second run: the update log holds\n  " + "\n  ".join(lines))
        if len(open(sample.opened).read().splitlines()) != 1:
            raise Failure("the log was opened although the answer was No")

        print("moved Documents", flush=True)
        moved_documents_run(wine, sample, log_file, run_named)

        for how in ("briefly", "throughout"):
            print(f"a file held {how}", flush=True)
            held_file_run(wine, sample, log_file, run_named, pack, own, how)

        print("names Windows bends", flush=True)
        odd_names_run(sample, log_file, run_named, pack, own, server)
        print("a list in a host's spellings", flush=True)
        server.stop()
        server = spellings_run(args, sample, log_file, run_named, own)
        print("folder.txt beside the program, from another working folder", flush=True)
        folder_txt_beside_program_run(args.program, sample, log_file, run_named)
        print("no lock for the folder", flush=True)
        no_lock_run(args.program, wine, sample)
        print("dropped folders", flush=True)
        dropped_folders_run(wine, sample, log_file, run_named, own)

        for name, certs in (("server down", None), ("wrong CA", other_ca)):
            print(name, flush=True)
            server.stop()
            requests = len(server.records_of(server.request_log))
            if certs:
                server = PackServer(sample.pack, certs, port=args.port).start()
            before_run = snapshot(sample.home)
            with open(log_file, "rb") as f:
                log_before = f.read()
            with run_named(name.replace(" ", "-")) as r:
                r.box("Stage 1", ["Return"], buttons=["OK"])
                r.box(FAILURE_CAPTION, ["Return"], expected=PACK_LIST_FAILURE, buttons=["OK"])
                r.end()
            if snapshot(sample.home) != before_run:
                raise Failure(f"the run ({name}) changed files:\n" +
                              describe_difference(snapshot(sample.home), before_run))
            with open(log_file, "rb") as f:
                if f.read() != log_before:
                    raise Failure(f"the run ({name}) changed the update log")
        if server.records_of(server.request_log)[requests:]:
            raise Failure(f"the server with the wrong certificate was asked for files: "
                          f"{server.records_of(server.request_log)[requests:]}")
        if server.records_of(server.error_log):
            raise Failure(f"error reports were sent: {server.records_of(server.error_log)}")
        server.stop()
        print("signed pack", flush=True)
        signed_runs(args, wine, sample, log_file, pack, own)
        for where in CRASHES:
            print(f"crash ({where})", flush=True)
            check_crash_report(args.crash_program, args.crash_symbols, args.resolver, sample, wine, args.certs,
                               args.port, where)
        for where in ("heap", "loader"):
            print(f"crash holding a lock ({where})", flush=True)
            check_crash_bounded(args.crash_program, sample, wine, where)
    except Failure as e:
        harness.fail(str(e))
    finally:
        server.stop()
        sample.cleanup()
    print(f"wine end-to-end: sixteen runs and {len(CRASHES) + 2} crashes as expected")


if __name__ == "__main__":
    main()
