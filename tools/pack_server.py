#!/usr/bin/python3
"""A small pack server for trying packsync out and for its end-to-end tests.

It serves one folder as a sound pack over HTTPS on 127.0.0.1, the way the game's server does:

  GET  /soundpacklist.php            the pack list: a JSON array of [path, stamp] pairs, paths with
                                     "/", every folder before its contents, stamp "directory" for
                                     a folder and the file's modification time for a file;
                                     with --spell, the paths written as hosts' scripts write them
                                     ("\\", "./", "//", "/./"); with --append FILE, that file's
                                     entries added at the end
  GET  /soundpacklist.php?file=PATH  the file's bytes (PATH percent-decoded; 404 for anything that
                                     is not a file inside the pack folder), with its modification
                                     time as Last-Modified; a Range header is ignored, as a plain
                                     PHP script does; with --stall PATH, half of that one file and
                                     then nothing; with --drop-once PATH, a third of that one file
                                     the first time it is asked for, then the connection closes;
                                     with --change-on-resume PATH, the same, and then that file
                                     changes on disk (a new version) and a request for it with a
                                     Range header gets the rest of the new version as 206, as a
                                     server that ignores If-Range sends it
  GET  /soundpacklist.manifest      with --manifest: the pack manifest (and .minisig, its signature),
                                     with its modification time as Last-Modified; with
                                     --swap-manifest FOLDER, the first request for either makes
                                     FOLDER's manifest the one served at once and its signature
                                     one second later, as a host who copies the pair by hand does
  GET  /packsync/NAME                with --release FOLDER, that folder's file NAME (the release
                                     manifest, its signature and the zip of tools/write_release.py),
                                     a "Range: bytes=N-" answered with 206 as nginx does; with
                                     --release-drop NAME, a third of it the first time, then the
                                     connection closes
  GET  /debug/connections           the number of TLS connections accepted so far, this one included
  POST /logerrors.php                an error report; its form fields are appended, as one JSON
                                     object per line, to the file given with --error-log

The pack list is made afresh for every request, so the pack folder can be changed while the server
runs. Once it listens, the server prints "port N" on a line of its own on standard output.
"""

import argparse
import email.utils
import errno
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

LIST_PATH = "/soundpacklist.php"
ERROR_PATH = "/logerrors.php"
RELEASE_PATH = "/packsync/"
# how many TLS connections have been accepted so far, this one included (for the benchmarks)
CONNECTIONS_PATH = "/debug/connections"
# how long a stalled file hangs before its connection is closed
STALL_SECONDS = 300


def pack_list(root):
    """The pack list of the folder root: names sorted so that the list is the same on every run."""
    entries = []

    def walk(folder, prefix):
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            rel = prefix + name
            if os.path.isdir(full):
                entries.append([rel, "directory"])
                walk(full, rel + "/")
            else:
                mtime = os.stat(full).st_mtime
                entries.append([rel, int(mtime) if mtime == int(mtime) else mtime])

    walk(root, "")
    return entries


def pack_list_bytes(root):
    """The pack list of the folder root as it goes over the wire (tools/write_pack_list.py writes the same)."""
    return json.dumps(pack_list(root), ensure_ascii=False).encode("utf-8")


# The spellings of one path that a host's own scripts write: "\" from Windows, "./" and "//" from
# a shell's joins, "/./" from a relative walk.
SPELLINGS = (lambda p: p.replace("/", "\\"), lambda p: "./" + p, lambda p: p.replace("/", "//"),
             lambda p: p.replace("/", "/./"))


def served_list_bytes(root, spell=False, append=None):
    """The pack list as served: with spell, each path in another of SPELLINGS in turn; with append, a
    file of further JSON entries added at the end (a list that names a file twice, say)."""
    entries = pack_list(root)
    if spell:
        entries = [[SPELLINGS[i % len(SPELLINGS)](rel), stamp] for i, (rel, stamp) in enumerate(entries)]
    if append:
        with open(append, encoding="utf-8") as f:
            entries += json.load(f)
    return json.dumps(entries, ensure_ascii=False).encode("utf-8")


MANIFEST_PATH = "/soundpacklist.manifest"
MANIFEST_FIRST_LINE = "# packsync pack manifest 1"


def manifest_bytes(root):
    """The pack manifest of the folder root: one line per file, its SHA-256, size and pack-list path,
    tab-separated, in pack-list order (tools/write_pack_list.py writes the same)."""
    import hashlib
    lines = [MANIFEST_FIRST_LINE]
    for rel, stamp in pack_list(root):
        if stamp == "directory":
            continue
        if "\t" in rel or "\n" in rel or "\r" in rel:
            raise ValueError(f"a pack file's name holds a tab or a line break: {rel!r}")
        h = hashlib.sha256()
        with open(os.path.join(root, rel), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        lines.append(f"{h.hexdigest()}\t{os.path.getsize(os.path.join(root, rel))}\t{rel}")
    return ("\n".join(lines) + "\n").encode("utf-8")


def pack_file(root, value):
    """The local path of the pack file named by the decoded "file" value, or None if there is none."""
    if not value or "\0" in value or value.startswith("/"):
        return None
    top = os.path.realpath(root)
    full = os.path.realpath(os.path.join(top, value))
    if os.path.commonpath([top, full]) != top or full == top or not os.path.isfile(full):
        return None
    return full


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "packsync-sample-pack/1.0"
    # the head and the body go out in two writes; without this every kept-alive response waits
    # for the client's delayed acknowledgement
    disable_nagle_algorithm = True
    # a client that stops talking gives its thread back after this many seconds
    timeout = 30

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("pack server: " + (fmt % args) + "\n")

    def reply(self, status, body, content_type="application/octet-stream", modified=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if modified is not None:
            self.send_header("Last-Modified", email.utils.formatdate(modified, usegmt=True))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == CONNECTIONS_PATH:
            self.reply(200, f"{self.server.connections}\n".encode(), "text/plain")
            return
        if path.startswith(RELEASE_PATH) and self.server.release:
            self.release_file(path[len(RELEASE_PATH):])
            return
        if path in (MANIFEST_PATH, MANIFEST_PATH + ".minisig") and self.server.manifest:
            # the manifest as written beside the pack (tools/write_pack_list.py), or made afresh
            folder = self.server.manifest
            if self.server.swap_manifest:
                with self.server.record_lock:
                    if self.server.swapped_at is None:
                        self.server.swapped_at = time.monotonic()
                    signature_late = time.monotonic() < self.server.swapped_at + 1
                if path == MANIFEST_PATH or not signature_late:
                    folder = self.server.swap_manifest
            name = os.path.join(folder, os.path.basename(path))
            if self.server.manifest == "auto" and path == MANIFEST_PATH:
                self.reply(200, manifest_bytes(self.server.root), "text/plain; charset=utf-8")
            elif os.path.isfile(name):
                with open(name, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Last-Modified", email.utils.formatdate(os.stat(name).st_mtime, usegmt=True))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
            else:
                self.reply(404, b"not found\n", "text/plain")
            return
        if path != LIST_PATH:
            self.reply(404, b"not found\n", "text/plain")
            return
        if not query:
            body = served_list_bytes(self.server.root, self.server.spell, self.server.append)
            if self.server.list_delay > 0:
                self.trickle(body)
            else:
                self.reply(200, body, "application/json")
            return
        values = [v for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True,
                                                       encoding="utf-8", errors="strict")
                  if k == "file"] if self.query_is_utf8(query) else []
        full = pack_file(self.server.root, values[0]) if len(values) == 1 else None
        if self.server.request_log:
            self.server.record(self.server.request_log, {"file": values[0] if values else None,
                                                         "raw": query, "found": full is not None,
                                                         "range": self.headers.get("Range")})
        if full is None:
            self.reply(404, b"not found\n", "text/plain")
            return
        with open(full, "rb") as f:
            body = f.read()
        if values[0] == self.server.wrong:
            # a CDN edge's own error page, answered with 200
            self.reply(200, b"<html><body><h1>Service unavailable</h1></body></html>\n", "text/html")
            return
        if self.server.stall is not None and values[0] == self.server.stall:
            self.stall(body)
            return
        if self.server.file_delay > 0:
            time.sleep(self.server.file_delay)
        modified = os.stat(full).st_mtime
        changing = values[0] == self.server.change_on_resume
        if changing and self.server.dropped and self.headers.get("Range"):
            self.resume_of_new_version(full)
            return
        with self.server.record_lock:
            drop = values[0] in (self.server.drop_once, self.server.change_on_resume) and not self.server.dropped
            self.server.dropped = self.server.dropped or drop
        if drop:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Last-Modified", email.utils.formatdate(modified, usegmt=True))
            self.end_headers()
            self.wfile.write(body[:len(body) // 3])
            self.wfile.flush()
            self.close_connection = True
            if changing:
                # a new version of the file comes out while the first try is broken
                with open(full, "wb") as f:
                    f.write(bytes(b ^ 0x5A for b in body))
            return
        self.reply(200, body, modified=modified)

    def resume_of_new_version(self, full):
        """The rest of the file from the byte asked for, as a server that ignores If-Range sends
        it: of the version it has now, whichever version the client holds the start of."""
        with open(full, "rb") as f:
            body = f.read()
        try:
            start = int(self.headers.get("Range").split("=", 1)[1].split("-", 1)[0])
        except (IndexError, ValueError):
            start = 0
        start = min(start, len(body))
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
        self.send_header("Last-Modified", email.utils.formatdate(os.stat(full).st_mtime, usegmt=True))
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        self.wfile.write(body[start:])

    def release_file(self, name):
        full = os.path.join(self.server.release, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(full):
            self.reply(404, b"not found\n", "text/plain")
            return
        with open(full, "rb") as f:
            body = f.read()
        modified = email.utils.formatdate(os.stat(full).st_mtime, usegmt=True)
        if self.server.request_log:
            self.server.record(self.server.request_log, {"release": name, "range": self.headers.get("Range")})
        start = 0
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit() and \
                self.headers.get("If-Range", modified) == modified and int(asked[6:-1]) < len(body):
            start = int(asked[6:-1])
        with self.server.record_lock:
            drop = name == self.server.release_drop and not self.server.release_dropped
            self.server.release_dropped = self.server.release_dropped or drop
        self.send_response(206 if start else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Last-Modified", modified)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        if drop:
            self.wfile.write(body[start:len(body) // 3])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body[start:])

    def stall(self, body):
        """Sends the head and half of the body, then nothing more, as a server that hangs does."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.close_connection = True
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline and not self.server.stopping:
            time.sleep(0.1)

    def trickle(self, body, pieces=10):
        """Sends the pack list slowly, in pieces over list_delay seconds, so the gauge can be seen."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        step = -(-len(body) // pieces)
        for i in range(0, len(body), step):
            time.sleep(self.server.list_delay / pieces)
            self.wfile.write(body[i:i + step])
            self.wfile.flush()

    @staticmethod
    def query_is_utf8(query):
        try:
            urllib.parse.unquote_to_bytes(query).decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        if self.path != ERROR_PATH:
            self.reply(404, b"not found\n", "text/plain")
            return
        fields = urllib.parse.parse_qsl(data.decode("utf-8", "replace"), keep_blank_values=True)
        if self.server.error_log:
            self.server.record(self.server.error_log, dict(fields) | {"_order": [k for k, _ in fields]})
        self.reply(200, b"OK\n", "text/plain")


class PackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, handler, root, context, error_log, request_log, verbose, list_delay, file_delay=0.0,
                 stall=None, drop_once=None, change_on_resume=None, manifest=None, wrong=None, release=None,
                 release_drop=None, swap_manifest=None, spell=False, append=None):
        super().__init__(("127.0.0.1", port), handler)
        self.spell = spell
        self.append = append
        self.wrong = wrong
        self.swap_manifest = swap_manifest
        self.swapped_at = None
        self.manifest = manifest
        self.release = release
        self.release_drop = release_drop
        self.release_dropped = False
        self.drop_once = drop_once
        self.change_on_resume = change_on_resume
        self.dropped = False
        self.list_delay = list_delay
        self.file_delay = file_delay
        self.stall = stall
        self.stopping = False
        self.root = root
        self.context = context
        self.error_log = error_log
        self.request_log = request_log
        self.verbose = verbose
        self.record_lock = threading.Lock()
        self.connections = 0

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that one slow client
        # cannot hold up the accept loop.
        try:
            request.settimeout(Handler.timeout)
            conn = self.context.wrap_socket(request, server_side=True)
            with self.record_lock:
                self.connections += 1
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                sys.stderr.write(f"pack server: TLS handshake failed: {e}\n")
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()

    def record(self, path, obj):
        with self.record_lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="the pack folder")
    ap.add_argument("--cert", required=True, help="server certificate (PEM)")
    ap.add_argument("--key", required=True, help="server key (PEM)")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    ap.add_argument("--wait-port", type=float, default=0.0,
                    help="if the port is taken, keep trying for this many seconds")
    ap.add_argument("--error-log", help="append each error report received to this file")
    ap.add_argument("--request-log", help="append each file request received to this file")
    ap.add_argument("--list-delay", type=float, default=0.0,
                    help="take this many seconds to send the pack list (to watch the gauge move)")
    ap.add_argument("--stall", metavar="PATH",
                    help="for this pack file send half of it, then nothing more (a server that hangs)")
    ap.add_argument("--drop-once", metavar="PATH",
                    help="the first time this pack file is asked for, send a third of it and close the connection")
    ap.add_argument("--change-on-resume", metavar="PATH",
                    help="as --drop-once, then the file changes and a resume of it gets the new version's rest")
    ap.add_argument("--file-delay", type=float, default=0.0,
                    help="wait this many seconds before sending each file (to watch the update's gauge)")
    ap.add_argument("--manifest", metavar="FOLDER",
                    help="serve /soundpacklist.manifest and its .minisig from FOLDER (where "
                         "tools/write_pack_list.py and tools/sign_manifest.py wrote them), or with "
                         "'auto' a manifest made afresh for each request, unsigned")
    ap.add_argument("--swap-manifest", metavar="FOLDER",
                    help="with --manifest: at the first request for the manifest or its signature, serve "
                         "FOLDER's manifest from then on, and its signature one second later")
    ap.add_argument("--wrong", metavar="PATH",
                    help="answer this pack file with an HTML error page and status 200, as a CDN edge may")
    ap.add_argument("--release", metavar="FOLDER",
                    help="serve this folder's files as /packsync/NAME (a release of the program)")
    ap.add_argument("--release-drop", metavar="NAME",
                    help="the first time /packsync/NAME is asked for, send a third of it and close the connection")
    ap.add_argument("--spell", action="store_true",
                    help="write the list's paths as hosts' scripts do: \\ between components, ./ before, // or /./ "
                         "between, each path another way")
    ap.add_argument("--append", metavar="FILE", help="add this file's JSON array of entries at the end of the list")
    ap.add_argument("--verbose", action="store_true", help="log every request on standard error")
    args = ap.parse_args()

    if not os.path.isdir(args.root):
        ap.error(f"no such folder: {args.root}")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    deadline = time.monotonic() + args.wait_port
    while True:
        try:
            server = PackServer(args.port, Handler, args.root, context, args.error_log, args.request_log,
                                args.verbose, args.list_delay, args.file_delay, args.stall, args.drop_once,
                                args.change_on_resume, args.manifest, args.wrong, args.release, args.release_drop,
                                args.swap_manifest, args.spell, args.append)
            break
        except OSError as e:
            # another test run may hold the same fixed port for a while: take turns with it
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                sys.exit(f"pack server: cannot listen on 127.0.0.1:{args.port}: {e.strerror}")
            time.sleep(0.5)
    # SIGTERM ends the server like Ctrl+C does: the listening socket is closed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True
        server.server_close()


if __name__ == "__main__":
    main()
