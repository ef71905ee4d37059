#!/usr/bin/python3
"""An HTTP/2 server over TLS on 127.0.0.1 that orders its frames as a test needs (python3-h2).

  h2_order_server.py --cert CERT --key KEY --root FOLDER [--port N] [--port-file F] [--hold NAME]...

Every GET of "/soundpacklist.php?file=PATH" (or any path: its last part is taken when there is no
"file") is answered with FOLDER/PATH: a HEADERS frame without content-length, then DATA frames of
up to 16 KiB (--frame), the last one carrying END_STREAM, all written at once (or --pace seconds
apart; --end-apart: the end in an empty DATA frame of its own, that many seconds later; --gzip:
compressed, to a client that asks for it). A request whose file name
matches a --hold NAME is never answered: its stream stays open, as a file that a busy back end is
still making. /soundpacklist.php without a file is FOLDER/list.json, answered the same way.

It prints {"event": "listening", "port": N} on standard output once it listens. With --log, each
request is written to that file as one JSON line when it arrives and when its answer has been
written ({"event": "asked"|"answered", "path": P, "stream": S, "at": seconds}), so a test can tell
when the bytes left the server.
"""

import argparse
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events

FRAME = 16384
START = time.monotonic()
LOG = None
PACE = 0.0
END_APART = 0.0
GZIP = False
LOG_LOCK = threading.Lock()


def say(event, path, stream):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(json.dumps({"event": event, "path": path, "stream": stream,
                            "at": round(time.monotonic() - START, 3)}) + "\n")


def file_of(target, root):
    parts = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(parts.query)
    if "file" in query:
        return query["file"][0]
    if parts.path == "/soundpacklist.php":
        return "list.json"
    return os.path.basename(parts.path)


def serve(sock, root, holds):
    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    # room enough that flow control never holds an answer back
    conn.increment_flow_control_window(16 * 1024 * 1024)
    sock.sendall(conn.data_to_send())
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict(event.headers)
                    target = headers.get(":path", "/")
                    name = file_of(target, root)
                    say("asked", name, event.stream_id)
                    if any(h == name or h == os.path.basename(name) for h in holds):
                        continue
                    path = os.path.join(root, name)
                    if not os.path.isfile(path):
                        conn.send_headers(event.stream_id, [(":status", "404")], end_stream=True)
                        continue
                    with open(path, "rb") as f:
                        body = f.read()
                    head = [(":status", "200"), ("content-type", "application/octet-stream")]
                    if GZIP and "gzip" in headers.get("accept-encoding", ""):
                        body = gzip.compress(body, 6)
                        head.append(("content-encoding", "gzip"))
                    conn.send_headers(event.stream_id, head)
                    for at in range(0, max(len(body), 1), FRAME):
                        piece = body[at:at + FRAME]
                        # the peer's window: wait for updates when it is used up
                        while conn.local_flow_control_window(event.stream_id) < len(piece):
                            sock.sendall(conn.data_to_send())
                            more = sock.recv(65536)
                            if not more:
                                return
                            conn.receive_data(more)
                        conn.send_data(event.stream_id, piece, end_stream=not END_APART and at + FRAME >= len(body))
                        if PACE:
                            sock.sendall(conn.data_to_send())
                            time.sleep(PACE)
                    if END_APART:
                        # the end of the stream in an empty DATA frame of its own, a moment later
                        sock.sendall(conn.data_to_send())
                        time.sleep(END_APART)
                        conn.send_data(event.stream_id, b"", end_stream=True)
                    sock.sendall(conn.data_to_send())
                    say("answered", name, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    pass
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--hold", action="append", default=[], help="a file name never answered")
    ap.add_argument("--log", help="append a line per request and per answer here")
    ap.add_argument("--pace", type=float, default=0.0, help="seconds between a file's DATA frames")
    ap.add_argument("--end-apart", type=float, default=0.0,
                    help="end each answer with an empty DATA frame this many seconds after its data")
    ap.add_argument("--gzip", action="store_true", help="gzip every answer to a client that takes it")
    ap.add_argument("--frame", type=int, default=16384, help="DATA frame size (at most 16384)")
    args = ap.parse_args()
    global LOG, PACE, END_APART, GZIP, FRAME
    FRAME = max(1, min(args.frame, 16384))
    GZIP = args.gzip
    END_APART = args.end_apart
    LOG = args.log
    PACE = args.pace

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print(json.dumps({"event": "listening", "port": port}), flush=True)
    while True:
        raw, _ = listener.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(tls, args.root, args.hold), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
