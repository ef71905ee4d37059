#!/usr/bin/python3
"""A whole run of the real packsync binary against a pack served as static files by nginx, with
the configuration that the hosts' guide, docs/hosting.md, gives game hosts
(tools/nginx/zarnith-pack.conf), changed only in its paths, its port and its certificate: the pack
list written by tools/write_pack_list.py, each file from the pack folder, and error reports
through tools/nginx/logerrors.php under Debian's php-fpm. Then one more with the files redirected
to a CDN, as the guide shows it (the CDN played by the same nginx).

  static_test.py --binary build/launcher/packsync --certs build/e2e --port 47813 [--report]

The binary must have been built as for e2e_test.py (127.0.0.1:PORT, CERTS/ca.pem). With --report
(a build with PACKSYNC_CRASH_TEST=ON) the program is also asked to fail at its start: Yes to the
crash prompt posts its error report through nginx to the receiver, and the test reads the report
back from the receiver's folder.
"""

import gzip
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (CRASH_CAPTION, CRASH_PROMPT, REPO, Accessibility, Driver, Failure, Packsync, Sample,  # noqa: E402
                     snapshot, wait_until)
from e2e_test import FIRST_RUN_LOG, OWN, SECOND_RUN_LOG, check_log, check_tree  # noqa: E402

CONF = os.path.join(REPO, "tools", "nginx", "zarnith-pack.conf")
PUBLISH = os.path.join(REPO, "tools", "publish_pack.py")
RECEIVER = os.path.join(REPO, "tools", "nginx", "logerrors.php")
PHP_FPM = "/usr/sbin/php-fpm8.2"
HOSTING = os.path.join(REPO, "docs", "hosting.md")
READER = os.path.join(REPO, "tools", "read_reports.py")
RESOLVE = os.path.join(REPO, "scripts", "resolve-crash")
# the test's cap on the reports folder, in place of the configuration's 100 MB
REPORTS_CAP = 1024 * 1024
REPORTS_MOST = 20


def site_config(site_folder, certs, port, socket_path, php_socket, reports):
    """The guide's configuration with this test's paths, port and certificate in place of the
    host's. Each replaced text must be there, so that the test notices when the file changes."""
    with open(CONF) as f:
        text = f.read()
    for old, new in [("/srv/zarnith/logerrors.php", RECEIVER),
                     ("/var/lib/zarnith/reports", reports),
                     ("unix:/run/php/php8.2-fpm.sock", "unix:" + php_socket),
                     ("/srv/zarnith/current/pack", os.path.join(site_folder, "current", "pack")),
                     ("/srv/zarnith/current/soundpacklist.json", os.path.join(site_folder, "current", "soundpacklist.json")),
                     ("root /srv/zarnith;", f"root {site_folder};"),
                     ("/srv/zarnith/", site_folder + "/"),
                     ("/run/nginx-zarnith-pack.sock", socket_path),
                     ("listen 443 ssl", f"listen 127.0.0.1:{port} ssl"),
                     ("/etc/letsencrypt/live/packs.zarnith.example/fullchain.pem", os.path.join(certs, "server.pem")),
                     ("/etc/letsencrypt/live/packs.zarnith.example/privkey.pem", os.path.join(certs, "server.key"))]:
        if old not in text:
            raise Failure(f"{CONF} no longer holds {old!r}")
        text = text.replace(old, new)
    # A smaller cap on the reports folder, to fill it; and the sender's address taken from a header
    # of the test's requests, to send from addresses that loopback cannot have.
    for old, new in [(f"PACKSYNC_REPORTS_MAX_BYTES {100 * 1024 * 1024};", f"PACKSYNC_REPORTS_MAX_BYTES {REPORTS_CAP};"),
                     ("PACKSYNC_REPORTS_MAX_COUNT 10000;", f"PACKSYNC_REPORTS_MAX_COUNT {REPORTS_MOST};"),
                     ("location = /logerrors.php {\n",
                      "location = /logerrors.php {\n        set_real_ip_from 127.0.0.1;\n"
                      "        real_ip_header X-Test-Sender;\n")]:
        if old not in text:
            raise Failure(f"{CONF} no longer holds {old!r}")
        text = text.replace(old, new)
    return text


def start_nginx(folder, site, port):
    os.makedirs(os.path.join(folder, "temp"))
    with open(os.path.join(folder, "site.conf"), "w") as f:
        f.write(site)
    main = [
        "daemon off;", "worker_processes 1;", f"pid {folder}/nginx.pid;", f"error_log {folder}/error.log;",
        # as root, the worker would be nobody, who may not read the test's folders
        "user root;" if os.geteuid() == 0 else "",
        "events {}", "http {",
        "  log_format files '$status $request_uri';",
        f"  access_log {folder}/access.log files;",
    ] + [f"  {t}_temp_path {folder}/temp/{t};" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")] + [
        f"  include {folder}/site.conf;", "}"]
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write("\n".join(main) + "\n")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", f"{folder}/nginx.conf", "-p", folder],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def listening():
        if proc.poll() is not None:
            raise Failure(f"nginx did not start: {proc.stderr.read().strip()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    # the fixed port may still be held by the test before this one for a moment
    wait_until(f"nginx on port {port}", listening, harness.PORT_WAIT)
    return proc


def start_php_fpm(folder):
    """Debian's php-fpm with one pool of its own on a socket in folder; returns (process, socket)."""
    sock = os.path.join(folder, "php.sock")
    conf = os.path.join(folder, "php-fpm.conf")
    root = os.geteuid() == 0
    with open(conf, "w") as f:
        f.write("\n".join([
            "[global]", f"pid = {folder}/php-fpm.pid", f"error_log = {folder}/php-fpm.log", "daemonize = no",
            "[reports]", f"listen = {sock}", "listen.mode = 0666", "pm = static", "pm.max_children = 2",
            "user = root" if root else "", f"php_admin_value[error_log] = {folder}/php-errors.log",
            "php_admin_flag[log_errors] = on", ""]))
    proc = subprocess.Popen([PHP_FPM, "--nodaemonize", "--fpm-config", conf] + (["--allow-to-run-as-root"] if root else []),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def listening():
        if proc.poll() is not None:
            raise Failure(f"php-fpm did not start: {proc.stderr.read().strip()}")
        return os.path.exists(sock)

    wait_until("php-fpm's socket", listening, 20)
    return proc, sock


def get(port, certs, path, headers=None, method="GET", body=None):
    ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def cdn_config(site, pack, port):
    """The same configuration with the guide's redirect to a CDN in place of /.pack-file, the CDN
    played by a location of the same server that serves the pack folder under /cdn/."""
    with open(HOSTING) as f:
        block = re.search(r"    location = /\.pack-file \{\n        internal;\n        return 302 (\S+)\$arg_file;\n    \}",
                          f.read())
    if not block:
        raise Failure("docs/hosting.md shows no redirect of /.pack-file to a CDN")
    cdn = f"https://127.0.0.1:{port}/cdn/"
    redirect = block.group(0).replace(block.group(1), cdn)
    stand_in = f"\n    location /cdn/ {{\n        alias {pack}/;\n    }}"
    site, n = re.subn(r"    location = /\.pack-file \{.*?\n    \}", lambda _: redirect + stand_in, site, flags=re.S)
    if n != 1:
        raise Failure(f"{CONF} has no one /.pack-file location")
    return site


def reports_in(folder):
    """The reports the receiver kept, oldest first; anything else in the folder is a failure."""
    names = sorted(os.listdir(folder))
    stray = [n for n in names if not re.fullmatch(r"\d{8}T\d{6}Z-[0-9a-f]{12}\.json", n)]
    if stray:
        raise Failure(f"the reports folder holds files of other names: {stray}")
    out = []
    for n in names:
        with open(os.path.join(folder, n), encoding="utf-8") as f:
            out.append(json.load(f))
    return out


def check_receiver(args, reports):
    """What the receiver answers anyone: only POST, a bounded size, and whatever a report holds is
    kept as data, never as a name, a command or a page."""
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    status, headers, body = get(args.port, args.certs, "/logerrors.php")
    if status != 403:
        raise Failure(f"GET /logerrors.php was answered with {status}")
    status, _, _ = get(args.port, args.certs, "/logerrors.php", form, "POST", b"Log=" + b"x" * 300_000)
    if status != 413:
        raise Failure(f"a report of 300 KB was answered with {status}")
    marker = os.path.join(reports, "shell-was-here")
    hostile = {"Name": "../../../../tmp/evil.php", "Version": "<script>alert(1)</script>",
               "Log": f"$(touch {marker}); `touch {marker}`\n\xff\x00 half", "Path": "C:\\Users\\Zoë\\packsync"}
    body = urllib.parse.urlencode(hostile, encoding="latin-1").encode()
    started = time.monotonic()
    status, headers, answer = get(args.port, args.certs, "/logerrors.php", form, "POST", body)
    took = time.monotonic() - started
    if (status, answer, headers.get("content-type")) != (200, b"OK\n", "text/plain; charset=utf-8"):
        raise Failure(f"a report was answered with {status} {headers.get('content-type')}: {answer!r}")
    kept = reports_in(reports)
    if len(kept) != 1 or os.path.exists(marker) or os.path.exists("/tmp/evil.php"):
        raise Failure(f"the receiver kept {kept}")
    got = kept[0]
    expected = {"Name": hostile["Name"], "Version": hostile["Version"], "Path": hostile["Path"].encode("latin-1").decode("utf-8", "replace")}
    if {k: got.get(k) for k in expected} != expected or not got["Log"].startswith(f"$(touch {marker})") \
            or "\ufffd" not in got["Log"] or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", got["received"]):
        raise Failure(f"the receiver kept the report as {got}")
    os.remove(os.path.join(reports, sorted(os.listdir(reports))[0]))
    check_abuse(args, reports, os.path.dirname(reports))
    return took


def check_abuse(args, reports, sample_dir):
    """The receiver under abuse: control bytes are dropped (not stored as six bytes each), what is
    stored is bounded, a full folder refuses with a fixed answer, an IPv6 sender is limited by its
    /64, and what a report holds reaches the reader's terminal without its escapes."""
    def post(body, sender):
        return get(args.port, args.certs, "/logerrors.php",
                   {"Content-Type": "application/x-www-form-urlencoded", "X-Test-Sender": sender}, "POST", body)

    escapes = b"\x1b]0;owned\x07\x1b[2J\xc2\x9b31m"
    cases = [
        # (what, Log as sent raw in the form, what the kept Log must be, the most the file may hold)
        ("control bytes", b"\x01" * 150_000 + b"ERROR:root:kept\n\tline" + escapes, "ERROR:root:kept\n\tline]0;owned[2J31m", 4096),
        ("bytes that are not UTF-8", b"\xff" * 200_000, None, 256 * 1024),
    ]
    for n, (what, log, kept_log, most) in enumerate(cases):
        status, _, answer = post(b"Name=n&Version=1&Path=p&Log=" + log, f"192.0.2.{n + 1}")
        if (status, answer) != (200, b"OK\n"):
            raise Failure(f"a report with {what} was answered with {status} {answer!r}")
        (name,) = os.listdir(reports)
        size = os.path.getsize(os.path.join(reports, name))
        (got,) = reports_in(reports)
        if size > most or (kept_log is not None and got["Log"] != kept_log) or \
                (kept_log is None and (not got["Log"] or set(got["Log"]) != {"\ufffd"})):
            raise Failure(f"a report with {what} was kept as {size} bytes: {got['Log'][:120]!r}")
        os.remove(os.path.join(reports, name))

    # A folder at its cap, of bytes or of reports: new reports get a fixed answer and are not kept,
    # until room is made.
    for what, fillers in [("bytes", [REPORTS_CAP]), ("reports", [10] * REPORTS_MOST)]:
        names = [os.path.join(reports, f"20000101T000000Z-{n:012x}.json") for n in range(len(fillers))]
        for name, size in zip(names, fillers):
            with open(name, "w") as f:
                f.write('{"Log":"' + "x" * size + '"}\n')
        status, headers, answer = post(b"Log=one+more", "192.0.2.10")
        if (status, answer, headers.get("content-type")) != (507, b"full\n", "text/plain; charset=utf-8") or \
                len(os.listdir(reports)) != len(names):
            raise Failure(f"a report to a folder full of {what} was answered with {status} {answer!r}, the "
                          f"folder holds {len(os.listdir(reports))} files")
        os.remove(names[0])
        status, _, _ = post(b"Log=room+again", "192.0.2.10")
        if status != 200 or len(reports_in(reports)) != len(names):
            raise Failure(f"a report after room was made in a folder full of {what} was answered with {status}")
        for name in os.listdir(reports):
            os.remove(os.path.join(reports, name))

    # The rate limit: one IPv6 /64 is one sender whichever of its addresses it uses; another /64,
    # and another IPv4 address, are others. GET is refused (403) after the limit is counted, so
    # nothing is kept meanwhile.
    def status_from(sender):
        return get(args.port, args.certs, "/logerrors.php", {"X-Test-Sender": sender})[0]

    first = [status_from(f"2001:db8:5:7:{n:x}::1") for n in range(12)]
    if first[0] != 403 or first[-1] != 429:
        raise Failure(f"twelve requests from one /64 were answered {first}")
    for sender, want in [("2001:db8:5:7:ffff:ffff:ffff:ffff", 429), ("2001:db8:5:8::1", 403),
                         ("192.0.2.77", 403)]:
        if status_from(sender) != want:
            raise Failure(f"a request from {sender} after the /64's burst was not answered {want}")

    # Reading a report: the receiver keeps no escapes, but an older receiver or another tool may have;
    # the reader and resolve-crash print them as placeholders.
    old = os.path.join(reports, "20000101T000000Z-0000000000ee.json")
    with open(old, "w") as f:
        json.dump({"received": "2000-01-01T00:00:00Z", "Name": "n\x1b]0;t\x07", "Version": "1",
                   "Log": "ERROR:root:x\x1b[2J\x9b2J\n  0# kernel32.dll+0x10", "Path": "C:\\"}, f)
    pasted = os.path.join(sample_dir, "report.txt")
    with open(pasted, "w") as f:
        f.write("ERROR:root:x\x1b[2J\x9b2J\n  0# kernel32.dll+0x10\n")
    for command in ([harness.PYTHON, READER, reports], [harness.PYTHON, RESOLVE, sample_dir, pasted]):
        out = subprocess.run(command, capture_output=True, check=True).stdout
        if any(b in out for b in (b"\x1b", b"\x07", b"\xc2\x9b")) or b"^[[2J" not in out or b"kernel32.dll+0x10" not in out:
            raise Failure(f"{os.path.basename(command[1])} printed a report's escapes: {out!r}")
    os.remove(old)


def failing_run_reports(args, sample, a11y, reports):
    """The real program, asked to fail at its start: the crash prompt, Yes, and the report it posts
    arrives through nginx and php-fpm in the reports folder."""
    app = Packsync(args.binary, sample, shots=args.shots)
    try:
        app.start(extra_env={"PACKSYNC_TEST_CRASH": "start"}, main_window=False)
        wid = app.wait_box(CRASH_CAPTION, pump=a11y.pump)
        text = a11y.box_text(app.pid, CRASH_PROMPT)
        if text != CRASH_PROMPT:
            raise Failure(f"the crash prompt says {text!r}")
        app.key(wid, "Return")
        rc = app.wait_exit()
        if rc != 0:
            raise Failure(f"the failing run ended with status {rc}: {app.output()}")
        app.wait_no_leftovers()
    finally:
        app.kill()
    kept = wait_until("the error report in the receiver's folder", lambda: reports_in(reports), 20)
    if len(kept) != 1:
        raise Failure(f"expected one report, the receiver kept {kept}")
    got = kept[0]
    if (got.get("Name"), got.get("Version"), got.get("Path")) != ("Zarnith Soundpack udpator", "1.0", sample.work):
        raise Failure(f"the report names the program or its folder wrongly: {got}")
    log = got.get("Log", "")
    if "ERROR:root:Error" not in log or "The test build was asked to fail at its start." not in log:
        raise Failure(f"the report's log does not hold the failure: {log!r}")
    records = [json.loads(line) for line in log.splitlines() if line.startswith("{")]
    if len(records) != 1:
        raise Failure(f"the report's log holds {len(records)} JSON records: {log!r}")
    return got


def check_symlinks(args, pack, outside):
    """A link in the pack folder, to a file or a folder outside it, serves nothing."""
    secret = os.path.join(outside, "outside.txt")
    with open(secret, "w") as f:
        f.write("not the pack's")
    links = {"Zarnith/outside.txt": secret, "Zarnith/outside": outside}
    try:
        for rel, target in links.items():
            os.symlink(target, os.path.join(pack, rel))
        for path in ("Zarnith/outside.txt", "Zarnith/outside/outside.txt"):
            status, _, body = get(args.port, args.certs, "/soundpacklist.php?file=" + urllib.parse.quote(path, safe=""))
            if status not in (403, 404) or b"not the pack's" in body:
                raise Failure(f"?file={path}, a link out of the pack folder, was answered with {status}")
    finally:
        for rel in links:
            if os.path.lexists(os.path.join(pack, rel)):
                os.remove(os.path.join(pack, rel))


def static_run(args, a11y, name):
    """One whole run against nginx; name "static" with the configuration as it is, "cdn" with the
    files redirected to a CDN."""
    sample = Sample(prefix=f"packsync-{name}-")
    web = os.path.join(sample.dir, "nginx")
    reports = os.path.join(sample.dir, "reports")
    os.makedirs(reports)
    proc = php = None
    try:
        # published as the guide says, into a site folder of its own with a key made now
        site_folder = os.path.join(sample.dir, "site")
        key = os.path.join(sample.dir, "host")
        harness.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"])
        harness.run([harness.PYTHON, PUBLISH, sample.pack, site_folder, key + ".key", key + ".pub",
                     f"https://127.0.0.1:{args.port}/soundpacklist.php"])
        served = os.path.join(site_folder, "current", "pack")
        listed = os.path.join(site_folder, "current", "soundpacklist.json")
        with open(listed, "rb") as f:
            body = f.read()
        with open(listed + ".gz", "rb") as f:
            if gzip.decompress(f.read()) != body:
                raise Failure("soundpacklist.json.gz does not hold soundpacklist.json")

        os.makedirs(web)
        php, php_socket = start_php_fpm(web)
        site = site_config(site_folder, args.certs, args.port, os.path.join(web, "pack.sock"), php_socket, reports)
        if name == "cdn":
            site = cdn_config(site, served, args.port)
        proc = start_nginx(web, site, args.port)

        # What the program is sent: the list as written; the .gz only to a client that asks for gzip.
        status, headers, got = get(args.port, args.certs, "/soundpacklist.php")
        if (status, got, headers.get("content-length")) != (200, body, str(len(body))):
            raise Failure(f"the pack list is served as {status} {headers}: {got[:80]!r}")
        status, headers, _ = get(args.port, args.certs, "/soundpacklist.php", {"Accept-Encoding": "gzip"})
        if headers.get("content-encoding") != "gzip":
            raise Failure(f"gzip_static did not send the .gz: {status} {headers}")
        if name == "static":
            for bad in ("..%2Fsoundpacklist.json", "Zarnith", "nothing.wav"):
                status, _, _ = get(args.port, args.certs, "/soundpacklist.php?file=" + bad)
                if status not in (400, 404):
                    raise Failure(f"?file={bad} was answered with {status}")

        before = snapshot(sample.vipmud)
        pack = snapshot(sample.pack)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}
        with Driver(args.binary, sample, a11y, name, shots=args.shots) as r:
            r.whole_run(exclude_first=False)
            r.end()
        check_tree(sample, dict(pack) | own, f"the run against nginx ({name})")
        check_log(sample, SECOND_RUN_LOG + FIRST_RUN_LOG, f"the run against nginx ({name})")

        # The program's requests: the list once (after the two above), each file it updated once,
        # answered in full from the pack folder, or redirected and then fetched from the "CDN".
        with open(os.path.join(web, "access.log")) as f:
            # the TLS server's lines; the pack folder's server logs the same files under their paths
            lines = [ln for ln in f.read().splitlines() if ln.split(" ")[1].startswith(("/soundpacklist.php", "/cdn/"))]
        asked = "200" if name == "static" else "302"
        files = [ln for ln in lines if re.fullmatch(asked + r" /soundpacklist\.php\?file=\S+", ln)]
        fetched = [ln for ln in lines if re.fullmatch(r"200 /cdn/\S+", ln)]
        updated = [ln for ln in SECOND_RUN_LOG + FIRST_RUN_LOG if ln.startswith("Success! Update ")]
        if (lines.count("200 /soundpacklist.php") != 3 or len(files) != len(updated) or
                len(fetched) != (len(updated) if name == "cdn" else 0)):
            raise Failure(f"{name}: nginx's access log does not show one list and {len(updated)} files:\n  " +
                          "\n  ".join(lines))
        if reports_in(reports):
            raise Failure(f"{name}: a run that went well sent an error report")
        if name != "static":
            return None
        check_symlinks(args, served, sample.dir)
        took = check_receiver(args, reports)
        report = failing_run_reports(args, sample, a11y, reports) if args.report else None
        return len(files), took, report
    finally:
        for p in (proc, php):
            if p:
                p.terminate()
                p.wait(10)
        sample.cleanup()


def main():
    ap = harness.arguments()
    ap.add_argument("--report", action="store_true",
                    help="the binary fails at its start on request (PACKSYNC_CRASH_TEST): post its report")
    args = ap.parse_args()
    harness.require_display()

    with open(CONF) as f, open(HOSTING) as g:
        if f.read() not in g.read():
            harness.fail(f"docs/hosting.md does not show {CONF} as it is")

    harness.make_ca(args.certs)
    try:
        a11y = Accessibility()
        n, took, report = static_run(args, a11y, "static")
        static_run(args, a11y, "cdn")
    except Failure as e:
        harness.fail(str(e))
    print(f"static pack: whole runs against nginx with {os.path.relpath(CONF, REPO)} ({n} files), "
          "and with its files redirected to a CDN as docs/hosting.md shows; the receiver answered a report "
          f"in {took * 1000:.0f} ms" +
          (f", and kept the program's own ({len(report['Log'])} characters of log)" if report else
           "; the program's own report was not tried (a build without PACKSYNC_CRASH_TEST)"))


if __name__ == "__main__":
    main()
