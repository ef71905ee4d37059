#!/usr/bin/python3
"""A whole run of the real packsync binary against a pack served as static files by nginx, with
the configuration that the hosts' guide, docs/hosting.md, gives game hosts
(tools/nginx/zarnith-pack.conf), changed only in its paths, its port and its certificate: the pack
list written by tools/write_pack_list.py, each file from the pack folder, no script. Then one more
with the files redirected to a CDN, as the guide shows it (the CDN played by the same nginx).

  static_test.py --binary build/launcher/packsync --certs build/e2e --port 47813

The binary must have been built as for e2e_test.py (127.0.0.1:PORT, CERTS/ca.pem).
"""

import gzip
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import REPO, Accessibility, Driver, Failure, Sample, snapshot, wait_until  # noqa: E402
from e2e_test import FIRST_RUN_LOG, OWN, SECOND_RUN_LOG, check_log, check_tree  # noqa: E402

CONF = os.path.join(REPO, "tools", "nginx", "zarnith-pack.conf")
WRITER = os.path.join(REPO, "tools", "write_pack_list.py")
HOSTING = os.path.join(REPO, "docs", "hosting.md")


def site_config(sample, certs, port, socket_path):
    """The guide's configuration with this test's paths, port and certificate in place of the
    host's. Each replaced text must be there, so that the test notices when the file changes."""
    with open(CONF) as f:
        text = f.read()
    for old, new in [("/srv/zarnith/pack", sample.pack),
                     ("/srv/zarnith/soundpacklist.json", os.path.join(sample.dir, "soundpacklist.json")),
                     ("/run/nginx-zarnith-pack.sock", socket_path),
                     ("listen 443 ssl", f"listen 127.0.0.1:{port} ssl"),
                     ("/etc/ssl/zarnith/fullchain.pem", os.path.join(certs, "server.pem")),
                     ("/etc/ssl/zarnith/privkey.pem", os.path.join(certs, "server.key"))]:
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


def get(port, certs, path, headers=None):
    ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def cdn_config(site, sample, port):
    """The same configuration with the guide's redirect to a CDN in place of /.pack-file, the CDN
    played by a location of the same server that serves the pack folder under /cdn/."""
    with open(HOSTING) as f:
        block = re.search(r"    location = /\.pack-file \{\n        internal;\n        return 302 (\S+)\$arg_file;\n    \}",
                          f.read())
    if not block:
        raise Failure("docs/hosting.md shows no redirect of /.pack-file to a CDN")
    cdn = f"https://127.0.0.1:{port}/cdn/"
    redirect = block.group(0).replace(block.group(1), cdn)
    stand_in = f"\n    location /cdn/ {{\n        alias {sample.pack}/;\n    }}"
    site, n = re.subn(r"    location = /\.pack-file \{.*?\n    \}", lambda _: redirect + stand_in, site, flags=re.S)
    if n != 1:
        raise Failure(f"{CONF} has no one /.pack-file location")
    return site


def static_run(args, a11y, name):
    """One whole run against nginx; name "static" with the configuration as it is, "cdn" with the
    files redirected to a CDN."""
    sample = Sample(prefix=f"packsync-{name}-")
    web = os.path.join(sample.dir, "nginx")
    proc = None
    try:
        listed = os.path.join(sample.dir, "soundpacklist.json")
        harness.run([harness.PYTHON, WRITER, sample.pack, listed])
        with open(listed, "rb") as f:
            body = f.read()
        with open(listed + ".gz", "rb") as f:
            if gzip.decompress(f.read()) != body:
                raise Failure("soundpacklist.json.gz does not hold soundpacklist.json")

        site = site_config(sample, args.certs, args.port, os.path.join(web, "pack.sock"))
        if name == "cdn":
            site = cdn_config(site, sample, args.port)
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
        return len(files)
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        sample.cleanup()


def main():
    args = harness.arguments().parse_args()
    harness.require_display()

    with open(CONF) as f, open(HOSTING) as g:
        if f.read() not in g.read():
            harness.fail(f"docs/hosting.md does not show {CONF} as it is")

    harness.make_ca(args.certs)
    try:
        a11y = Accessibility()
        n = static_run(args, a11y, "static")
        static_run(args, a11y, "cdn")
    except Failure as e:
        harness.fail(str(e))
    print(f"static pack: whole runs against nginx with {os.path.relpath(CONF, REPO)} ({n} files), "
          "and with its files redirected to a CDN as docs/hosting.md shows")


if __name__ == "__main__":
    main()
