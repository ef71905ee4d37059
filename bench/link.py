#!/usr/bin/python3
"""The delayed-link cases of the benchmark suite: the update pass and curl between two network
namespaces joined through a VDE hub and wirefilter, which delays each direction by half the round
trip, with nginx serving a generated pack over TLS, once with HTTP/2 and once over HTTP/1.1 only.

  link.py down WORK      removes whatever a run left of the lab below WORK (bench/run calls it on
                         every exit; it is safe to call when nothing is left)
  link.py probe PORT OUT the round-trip probe the suite runs inside the client namespace

The rest is used by bench.py (run_cases). Everything lives in namespaces of its own: the hosts'
addresses (192.0.2.0/24, a documentation range) exist nowhere else, and nothing here sends a packet
outside them.

The link, veth pairs into the link namespace, where the two halves meet only through wirefilter:
  server ns eth0 192.0.2.1 = srv - bridge brs - tapa : vde_switch (hub) : wirefilter -d RTT/2
  : tapb - bridge brc - cli = eth0 192.0.2.2 client ns
"""

import os
import re
import signal
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
# PACKSYNC_BENCH_NS names the namespaces otherwise (psbench-link, -srv, -cli), so that two runs
# on one machine, from two clones, keep out of each other's way.
_NS = os.environ.get("PACKSYNC_BENCH_NS", "psbench")
NS_LINK, NS_SERVER, NS_CLIENT = f"{_NS}-link", f"{_NS}-srv", f"{_NS}-cli"
SERVER_IP, CLIENT_IP = "192.0.2.1", "192.0.2.2"
SERVER_MAC, CLIENT_MAC = "02:00:c0:00:02:01", "02:00:c0:00:02:02"
H2_PORT, H1_PORT = 443, 8443
# Deep device queues: with the default 1000 packets a burst of small responses is dropped at the
# taps, and the figures show the drops rather than the round trips.
TXQUEUELEN = 10000

# Every process the lab starts gets this long at most; a pass that fetches one file at a time
# takes some 300 s for 2,000 files at 150 ms.
CASE_TIMEOUT = 900
# The round trip of the cases run inside the server's own namespace, without the link.
LOCAL = "loopback"
# A case whose first run takes longer than this is run only once.
LONG_CASE = 60


def log(text):
    print(text, file=sys.stderr, flush=True)


def sh(cmd, timeout=60, check=True):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise SystemExit(f"bench: {' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()[-1500:]}")
    return p


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd


# ---------------------------------------------------------------- the link


class Lab:
    def __init__(self, work):
        self.dir = os.path.join(work, "lab")

    def _pidfile(self, name):
        return os.path.join(self.dir, name + ".pid")

    def up(self):
        down(self.dir)
        os.makedirs(self.dir, exist_ok=True)
        for ns in (NS_LINK, NS_SERVER, NS_CLIENT):
            sh(["ip", "netns", "add", ns])
            sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        L = ["ip", "-n", NS_LINK]
        for br in ("brs", "brc"):
            sh(L + ["link", "add", br, "type", "bridge"])
        for tap in ("tapa", "tapb"):
            sh(L + ["tuntap", "add", "dev", tap, "mode", "tap"])
        sh(["ip", "link", "add", "eth0", "netns", NS_SERVER, "address", SERVER_MAC, "type", "veth",
            "peer", "name", "srv", "netns", NS_LINK])
        sh(["ip", "link", "add", "eth0", "netns", NS_CLIENT, "address", CLIENT_MAC, "type", "veth",
            "peer", "name", "cli", "netns", NS_LINK])
        for dev, br in (("srv", "brs"), ("tapa", "brs"), ("cli", "brc"), ("tapb", "brc")):
            sh(L + ["link", "set", dev, "master", br])
        for dev in ("brs", "brc", "tapa", "tapb", "srv", "cli"):
            sh(L + ["link", "set", dev, "txqueuelen", str(TXQUEUELEN), "up"])
        for ns, ip, peer_ip, peer_mac in ((NS_SERVER, SERVER_IP, CLIENT_IP, CLIENT_MAC),
                                          (NS_CLIENT, CLIENT_IP, SERVER_IP, SERVER_MAC)):
            sh(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0"])
            sh(["ip", "-n", ns, "link", "set", "eth0", "txqueuelen", str(TXQUEUELEN), "up"])
            # no ARP round trip on the delayed link before the first packet of a case
            sh(["ip", "-n", ns, "neigh", "replace", peer_ip, "lladdr", peer_mac, "dev", "eth0", "nud", "permanent"])
            sh(in_ns(ns, ["sysctl", "-qw", "net.ipv4.tcp_congestion_control=reno"]))
        # vde_switch and wirefilter pass packets over Unix datagram sockets, which hold 10
        # datagrams and some 200 KiB by default: a TCP window arriving in one burst overflows them,
        # and the losses, not the delay, would set the pace. The queue length is the namespace's
        # own; the buffer sizes come from unix_buffers.c, preloaded into both.
        sh(in_ns(NS_LINK, ["sysctl", "-qw", "net.unix.max_dgram_qlen=10000"]))
        shim = os.path.join(self.dir, "unix_buffers.so")
        sh(["gcc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "unix_buffers.c"), "-ldl"])
        self.env = dict(os.environ, LD_PRELOAD=shim)
        sock = os.path.join(self.dir, "switch")
        with open(os.path.join(self.dir, "switch.log"), "w") as out:
            subprocess.run(in_ns(NS_LINK, ["vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", sock,
                                           "--pidfile", self._pidfile("switch")]),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True, timeout=30,
                           env=self.env)
        for _ in range(50):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.1)
        self.rtt_ms = None

    def set_rtt(self, rtt_ms, rate=None):
        """(Re)starts wirefilter between the hub and tap B, delaying each direction by rtt/2, and
        with `rate` (bytes per second) holding each direction to that bandwidth."""
        stop_group(self._pidfile("wirefilter"))
        sock = os.path.join(self.dir, "switch")
        half = rtt_ms / 2
        delay = f"{half:g}"
        pidfile = self._pidfile("wirefilter")
        try:
            os.unlink(pidfile)
        except FileNotFoundError:
            pass
        # wirefilter ends when its standard input does; `sleep infinity` keeps it open. The shell
        # leads a session of its own, so its id names the whole group for the teardown.
        script = f"echo $$ >{pidfile}; sleep infinity | exec wirefilter -v {sock}:tap://tapb -d {delay}" + (f" -b {rate}" if rate else "")
        with open(os.path.join(self.dir, "wirefilter.log"), "a") as out:
            subprocess.run(in_ns(NS_LINK, ["setsid", "-f", "sh", "-c", script]),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True, timeout=30,
                           env=self.env)
        for _ in range(50):
            if os.path.exists(pidfile) and connect_ms(timeout=2) is not None:
                break
            time.sleep(0.1)
        else:
            raise SystemExit("bench: the delayed link does not carry packets")
        self.rtt_ms = rtt_ms

    def down(self):
        down(self.dir)


def read_pid(pidfile):
    try:
        with open(pidfile) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def stop_group(pidfile):
    pid = read_pid(pidfile)
    if pid:
        try:
            os.killpg(pid, signal.SIGTERM)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            os.unlink(pidfile)
        except FileNotFoundError:
            pass


def stop_pid(pidfile):
    pid = read_pid(pidfile)
    if pid:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        for _ in range(50):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        try:
            os.unlink(pidfile)
        except FileNotFoundError:
            pass


def down(lab_dir):
    """Stops the lab's processes by the ids they wrote, then removes its namespaces (and with them
    every device of the lab)."""
    if os.path.isdir(lab_dir):
        stop_pid(os.path.join(lab_dir, "nginx.pid"))
        stop_group(os.path.join(lab_dir, "wirefilter.pid"))
        stop_pid(os.path.join(lab_dir, "switch.pid"))
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    for ns in (NS_CLIENT, NS_SERVER, NS_LINK):
        if ns in listed:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def tcp_counters(ns):
    """(segments sent, segments sent again) of the namespace's TCP so far."""
    text = sh(in_ns(ns, ["cat", "/proc/net/snmp"])).stdout.splitlines()
    names, values = [line.split() for line in text if line.startswith("Tcp:")][:2]
    row = dict(zip(names[1:], map(int, values[1:])))
    return row["OutSegs"], row["RetransSegs"]


def connect_ms(port=H2_PORT, timeout=5):
    """One TCP handshake from the client namespace to the server, in ms (one round trip)."""
    # a refusal (nothing listens yet) takes the same round trip as an accepted connection
    code = ("import socket,time\n"
            f"s=socket.socket(); s.settimeout({timeout}); t=time.perf_counter()\n"
            "try:\n"
            f"  s.connect(('{SERVER_IP}',{port}))\n"
            "except ConnectionRefusedError:\n"
            "  pass\n"
            "print((time.perf_counter()-t)*1000); s.close()\n")
    p = subprocess.run(in_ns(NS_CLIENT, [sys.executable, "-c", code]), capture_output=True, text=True,
                       timeout=timeout + 5)
    return float(p.stdout) if p.returncode == 0 and p.stdout.strip() else None


def probe(port, out, samples=300, gap=0.1, limit=120):
    """Runs in the client namespace: a TCP handshake every `gap` seconds, each time in ms on a line
    of `out`, until terminated, `samples` are taken or `limit` seconds have passed."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    end = time.monotonic() + limit
    with open(out, "w") as f:
        for _ in range(samples):
            if time.monotonic() > end:
                break
            s = socket.socket()
            s.settimeout(5)
            t = time.perf_counter()
            try:
                s.connect((SERVER_IP, port))
                f.write(f"{(time.perf_counter() - t) * 1000:.3f}\n")
                f.flush()
            except OSError:
                pass
            finally:
                s.close()
            time.sleep(gap)


# ---------------------------------------------------------------- nginx and the pack


def make_certs(folder):
    """A throw-away CA and a certificate for the server's address; the CA's key is deleted."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-keyout", ca_key, "-out", ca, "-subj", "/CN=packsync bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    sh(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", f"/CN={SERVER_IP}"])
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                f"extendedKeyUsage=serverAuth\nsubjectAltName=IP:{SERVER_IP}\n")
    sh(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert])
    os.unlink(ca_key)
    return ca, cert, key


def encoded(path):
    # the program's encoding of the file value: everything but the unreserved characters
    return urllib.parse.quote(path, safe="")


def write_pack(www, folder, count, size, per_folder, seed):
    """count files of size bytes below folder, per_folder in each subfolder. Returns the pending
    changes of a fresh install (folders, with "/" at the end, before their files)."""
    rnd = __import__("random").Random(seed)
    files = os.path.join(www, "files")
    os.makedirs(files, exist_ok=True)
    lines = []
    top = folder.split("/")
    for i in range(1, len(top) + 1):
        lines.append("/".join(top[:i]) + "/")
    for i in range(count):
        sub = f"{folder}/area{i // per_folder:02d}"
        if i % per_folder == 0:
            lines.append(sub + "/")
        rel = f"{sub}/s{i:05d}.wav"
        # nginx hands the raw (still percent-encoded) query value to the file lookup, so each file
        # is stored under the name the request carries
        with open(os.path.join(files, encoded(rel)), "wb") as f:
            f.write(rnd.randbytes(size))
        lines.append(rel)
    return lines


def write_manifest(www, lines, path):
    """The pack manifest of the files of lines (as the program's update pass gets them), for the
    cases with every download checked by size and SHA-256."""
    import hashlib
    out = ["# packsync pack manifest 1"]
    for rel in lines:
        if rel.endswith("/"):
            continue
        with open(os.path.join(www, "files", encoded(rel)), "rb") as f:
            data = f.read()
        out.append(f"{hashlib.sha256(data).hexdigest()}\t{len(data)}\t{rel}")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def write_one(www, rel, size):
    with open(os.path.join(www, "files", encoded(rel)), "wb") as f:
        block = os.urandom(1 << 16)
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    return rel


def write_pack_list(www, count):
    """A pack list of count files in folders of 1000, some 7 MB, served as a plain file; only its
    download and parse are timed, so the files it names need not exist."""
    parts = ['["sounds","directory"]', '["sounds/Zarnith","directory"]']
    for i in range(count):
        folder = f"sounds/Zarnith/area{i // 1000:03d}"
        if i % 1000 == 0:
            parts.append(f'["{folder}","directory"]')
        parts.append(f'["{folder}/growl_variant_{i:06d}.wav",{1_600_000_000 + i * 0.001:.6f}]')
    rel = "list/packlist.json"
    with open(os.path.join(www, "files", encoded(rel)), "w") as f:
        f.write("[" + ",".join(parts) + "]")
    return rel


NGINX_CONF = """\
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
user root;
events {{ worker_connections 4096; }}
http {{
    log_format lab '$connection $server_port $server_protocol $status $body_bytes_sent $msec $request_time';
    access_log {dir}/access.log lab buffer=64k flush=100ms;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 120s;
    # nginx ends a connection after 1000 requests by default (HTTP/2 too): a 2,000-file pack would
    # then need a second connection and handshake
    keepalive_requests 100000;
    http2_max_concurrent_streams 128;
    default_type application/octet-stream;
    ssl_certificate {cert};
    ssl_certificate_key {key};
{servers}
}}
"""

SERVER_BLOCK = """\
    server {{
        listen {ip}:{port} ssl{h2};
        root {www};
        location = /soundpacklist.php {{
            if ($arg_file) {{ rewrite ^ /files/$arg_file? last; }}
            rewrite ^ /list.json last;
        }}
        # the pack manifest that the pack list step asks for beside the list: none here
        location = /soundpacklist.manifest {{ access_log off; return 404; }}
        location /files/ {{ internal; }}
        location = /list.json {{ internal; default_type application/json; }}
    }}
"""


class Nginx:
    def __init__(self, lab, www, cert, key, extra=""):
        """extra: more server blocks, for cases of their own."""
        self.lab = lab
        servers = "".join(SERVER_BLOCK.format(ip=SERVER_IP, port=port, h2=h2, www=www)
                          for port, h2 in ((H2_PORT, " http2"), (H1_PORT, ""))) + extra
        self.conf = os.path.join(lab.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(dir=lab.dir, cert=cert, key=key, servers=servers))
        self.access = os.path.join(lab.dir, "access.log")
        self.start()

    def start(self):
        sh(in_ns(NS_SERVER, ["nginx", "-c", self.conf, "-p", self.lab.dir,
                             "-e", os.path.join(self.lab.dir, "nginx-error.log")]))

    def stop(self):
        """Fast shutdown: every connection is closed at once, as when the host restarts nginx."""
        stop_pid(os.path.join(self.lab.dir, "nginx.pid"))

    def mark(self):
        time.sleep(0.15)  # the access log's buffer is flushed every 100 ms
        try:
            return os.path.getsize(self.access)
        except FileNotFoundError:
            return 0

    def since(self, offset):
        """What nginx logged since the mark `offset`: connections, requests, failed requests, the
        most requests it was serving at once, and when (epoch seconds) the first one arrived."""
        time.sleep(0.25)
        with open(self.access) as f:
            f.seek(offset)
            rows = [line.split() for line in f.read().splitlines() if line.strip()]
        # each request from its arrival ($msec less $request_time) to its last byte ($msec)
        spans = [(float(r[5]) - float(r[6]), float(r[5])) for r in rows]
        # nginx's clock has milliseconds: a request that arrives and ends within one counts as served
        events = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans], key=lambda e: (e[0], -e[1]))
        at_once = most = 0
        for _, step in events:
            at_once += step
            most = max(most, at_once)
        # the same on each connection alone: what the server's stream limit holds to
        on_one = 0
        for conn in {r[0] for r in rows}:
            mine = [(float(r[5]) - float(r[6]), float(r[5])) for r in rows if r[0] == conn]
            ev = sorted([(a, 1) for a, _ in mine] + [(b, -1) for _, b in mine], key=lambda e: (e[0], -e[1]))
            now = 0
            for _, step in ev:
                now += step
                on_one = max(on_one, now)
        first = min((a for a, _ in spans), default=None)
        last = max((b for _, b in spans), default=None)
        return (len({r[0] for r in rows}), len(rows), sum(1 for r in rows if not r[3].startswith("2")), most,
                on_one, first, last)


# ---------------------------------------------------------------- cases


class Case:
    def __init__(self, name, cmd, prepare, check=None, inner=False):
        self.name, self.cmd, self.prepare, self.check, self.inner = name, cmd, prepare, check, inner
        self.walls, self.conns, self.requests, self.at_once, self.lead, self.last = [], [], [], [], [], []
        self.on_one = []

    def median(self):
        return statistics.median(self.walls)

    def run(self, nginx, probe_out=None, ns=NS_CLIENT):
        self.prepare()
        mark = nginx.mark()
        prober = None
        if probe_out:
            prober = subprocess.Popen(in_ns(NS_CLIENT, [sys.executable, os.path.abspath(__file__), "probe",
                                                        str(H2_PORT), probe_out]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        started = time.time()
        start = time.perf_counter()
        p = subprocess.run(in_ns(ns, self.cmd), capture_output=True, text=True, timeout=CASE_TIMEOUT)
        wall = time.perf_counter() - start
        if self.inner:
            # the step's own time: update_bench's seconds=, curl's time_total
            m = re.search(r"seconds=([0-9.]+)", p.stdout) or re.search(r"^([0-9.]+)\s*$", p.stdout, re.M)
            if not m:
                raise SystemExit(f"bench: {self.name}: no time in:\n{p.stdout[-500:]}")
            wall = float(m.group(1))
        if prober:
            prober.terminate()
            prober.wait(timeout=10)
        if p.returncode != 0:
            raise SystemExit(f"bench: {self.name} failed ({p.returncode}):\n{p.stdout[-1500:]}{p.stderr[-1500:]}")
        if self.check:
            self.check(p.stdout)
        conns, requests, failed, most, on_one, first, last = nginx.since(mark)
        if failed:
            raise SystemExit(f"bench: {self.name}: {failed} requests failed on the server")
        self.walls.append(wall)
        self.conns.append(conns)
        self.requests.append(requests)
        self.at_once.append(most)
        self.on_one.append(on_one)
        self.lead.append(first - started if first else 0.0)
        self.last.append(last - started if last else 0.0)
        return wall


def fresh(folder):
    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    return prepare


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)


def ours_ok(count, folder, size):
    """Every entry succeeded and the folder holds the pack's bytes, no more, no less."""
    def check(out):
        for line in out.splitlines():
            if line.startswith("result "):
                r = dict(kv.split("=", 1) for kv in line.split()[1:])
                if int(r["ok"]) != count:
                    raise SystemExit(f"bench: our pass: {r['ok']} of {count} entries succeeded")
                if folder_bytes(folder) != size:
                    raise SystemExit(f"bench: our pass left {folder_bytes(folder)} bytes, not {size}")
                return
        raise SystemExit("bench: no result line from update_bench:\n" + out)
    return check


def curl_config(path, ca, base, lines, dest):
    with open(path, "w") as f:
        f.write(f'cacert = "{ca}"\nsilent\nshow-error\nfail\ncreate-dirs\n')
        for rel in lines:
            if not rel.endswith("/"):
                f.write(f'url = "{base}?file={encoded(rel)}"\noutput = "{os.path.join(dest, rel)}"\n')
    return path


def run_cases(update_bench, work, repeat, rtts, sweep=()):
    """Builds the lab, runs every delayed-link case at each round-trip time, tears the lab down
    and returns the report's sections (title, header, rows, notes)."""
    root = os.path.join(work, "link")
    shutil.rmtree(root, ignore_errors=True)
    www = os.path.join(root, "www")
    os.makedirs(www)
    log("== Delayed link: pack and certificates")
    fresh_lines = write_pack(www, "Zarnith/pack", 2000, 32 * 1024, 100, 2)
    update_lines = write_pack(www, "Zarnith/update", 200, 16 * 1024, 200, 3)
    fresh_bytes = 2000 * 32 * 1024
    update_bytes = 200 * 16 * 1024
    limit_fresh = write_one(www, "limit/fresh.bin", fresh_bytes)
    limit_update = write_one(www, "limit/update.bin", update_bytes)
    with open(os.path.join(www, "list.json"), "w") as f:
        f.write("[" + ",".join(f'["{p.rstrip("/")}","directory"]' if p.endswith("/") else f'["{p}",1600000000]'
                               for p in fresh_lines + update_lines) + "]")
    ca, cert, key = make_certs(os.path.join(root, "certs"))
    list_rel = write_pack_list(www, 100_000)

    lists = {}
    for name, lines in (("fresh", fresh_lines), ("update", update_lines)):
        lists[name] = os.path.join(root, f"{name}.list")
        with open(lists[name], "w") as f:
            f.write("\n".join(lines) + "\n")

    h2 = f"https://{SERVER_IP}:{H2_PORT}/soundpacklist.php"
    h1 = f"https://{SERVER_IP}:{H1_PORT}/soundpacklist.php"
    ours_dir, curl_dir = os.path.join(root, "ours"), os.path.join(root, "curl")
    list_url = f"{h2}?file={encoded(list_rel)}"
    list_bytes = os.path.getsize(os.path.join(www, "files", encoded(list_rel)))

    sizes = {"fresh": fresh_bytes, "update": update_bytes}
    manifest = write_manifest(www, fresh_lines + update_lines, os.path.join(root, "manifest.txt"))

    def ours(url, name, count, extra=(), inner=False, label=""):
        return Case(f"our update pass ({name}{label})", [update_bench, "pass", url, ca, ours_dir, lists[name], *extra],
                    fresh(ours_dir), ours_ok(count, ours_dir, sizes[name]), inner)

    def curl(url, name, lines, proto, inflight):
        cfg = curl_config(os.path.join(root, f"{name}-{proto}.curl"), ca, url, lines, curl_dir)
        return Case(f"curl {proto} --parallel-max {inflight} ({name})",
                    ["curl", "--" + proto, "--parallel", "--parallel-max", str(inflight), "-K", cfg], fresh(curl_dir))

    def one(url, rel, proto="http2"):
        return Case(f"one file ({rel})", ["curl", "-sS", "--fail", "--" + proto, "--cacert", ca, "-o", os.devnull,
                                          f"{url}?file={encoded(rel)}"], lambda: None)

    results = {}
    rtt_seen = {}
    swept, sweep_rtt = {}, None
    lab = Lab(work)
    try:
        log("== Delayed link: namespaces, link, nginx")
        lab.up()
        lab.set_rtt(0)
        nginx = Nginx(lab, www, cert, key)
        # LOCAL first: the same cases from inside the server's namespace, where the server's own
        # address is reached over the loopback path and the link plays no part
        for rtt in [LOCAL] + list(rtts):
            local = rtt == LOCAL
            if not local:
                lab.set_rtt(rtt)
            idle = [] if local else [v for v in (connect_ms() for _ in range(10)) if v is not None]
            cases = {
                "fresh_ours": ours(h2, "fresh", len(fresh_lines)),
                "fresh_curl": curl(h2, "fresh", fresh_lines, "http2", 100),
                "fresh_one": one(h2, limit_fresh),
                "fresh_verified": ours(h2, "fresh", len(fresh_lines), (f"manifest={manifest}",),
                                       label=", every file checked"),
                "update_ours": ours(h2, "update", len(update_lines)),
                "update_verified": ours(h2, "update", len(update_lines), (f"manifest={manifest}",),
                                        label=", every file checked"),
                "update_curl": curl(h2, "update", update_lines, "http2", 100),
                "update_one": one(h2, limit_update),
                "h1_ours": ours(h1, "update", len(update_lines)),
                "h1_curl": curl(h1, "update", update_lines, "http1.1", 4),
                "list_ours": Case("our pack list download and parse", [update_bench, "list", list_url, ca],
                                  lambda: None, inner=True),
                "list_curl": Case("curl, the pack list", ["curl", "-sS", "--fail", "--cacert", ca, "-o", os.devnull,
                                                           "-w", "%{time_total}\n", list_url], lambda: None,
                                  inner=True),
            }
            if rtt == max(rtts):
                # the pass's own time on a fresh client, and after the pack list on the same client,
                # as in a whole run of the program, where the server's protocol is known from it
                for key, url, name in (("fresh", h2, "fresh"), ("h1", h1, "update")):
                    count = len(fresh_lines if name == "fresh" else update_lines)
                    cases[key + "_cold"] = ours(url, name, count, (), True, ", the pass alone")
                    cases[key + "_warm"] = ours(url, name, count, ("warm",), True, ", after the pack list")
            load_probe = os.path.join(root, f"probe-{rtt}.txt")
            sent_before = tcp_counters(NS_SERVER)
            for r in range(repeat):
                log(f"  {where(rtt)}: round {r + 1} of {repeat}")
                for key, case in cases.items():
                    if r > 0 and case.walls and case.walls[0] > LONG_CASE:
                        continue
                    # the round trip under load: handshakes while curl fills the link with the pack
                    probing = r == 0 and key == "fresh_curl" and not local
                    wall = case.run(nginx, load_probe if probing else None, NS_SERVER if local else NS_CLIENT)
                    log(f"    {case.name}: {wall:.2f} s, {case.conns[-1]} connection(s)")
            sent_after = tcp_counters(NS_SERVER)
            if not local:
                with open(load_probe) as f:
                    loaded = [float(x) for x in f.read().split()]
                rtt_seen[rtt] = (idle, loaded, sent_after[0] - sent_before[0], sent_after[1] - sent_before[1])
            results[rtt] = cases
        if sweep:
            rtt = max(rtts)
            lab.set_rtt(rtt)
            for n in sweep:
                case = Case(f"our update pass, {n} in flight", [update_bench, "pass", h2, ca, ours_dir,
                                                                lists["fresh"], f"inflight={n}"],
                            fresh(ours_dir), ours_ok(len(fresh_lines), ours_dir, fresh_bytes))
                wall = case.run(nginx)
                log(f"    {rtt} ms, {n} in flight: {wall:.2f} s, {case.conns[-1]} connection(s)")
                swept[n] = case
            sweep_rtt = rtt
    finally:
        lab.down()
    shutil.rmtree(ours_dir, ignore_errors=True)
    shutil.rmtree(curl_dir, ignore_errors=True)
    return report(results, rtt_seen, repeat, fresh_bytes, update_bytes, swept, sweep_rtt, list_bytes)


def where(rtt):
    return "loopback" if rtt == LOCAL else f"{rtt} ms"


def verdict(ok):
    return "holds" if ok else "MISSED"


def report(results, rtt_seen, repeat, fresh_bytes, update_bytes, swept, sweep_rtt, list_bytes):
    def s(case):
        return f"{case.median():.2f} s" + ("" if len(case.walls) == repeat else f" ({len(case.walls)} run)")

    rows, notes = [], []
    for rtt, c in results.items():
        for label, key in ((f"fresh install, 2,000 files, {fresh_bytes / 1e6:.1f} MB", "fresh"),
                           (f"update, 200 files of 16 KiB, {update_bytes / 1e6:.1f} MB", "update")):
            o, k, l1 = c[key + "_ours"], c[key + "_curl"], c[key + "_one"]
            rows.append([where(rtt), label, s(o), s(k), s(l1), f"{o.median() / l1.median():.2f}",
                         f"{o.median() / k.median():.2f}"])
    seen_rows = []
    for rtt, c in results.items():
        for label, o, k in (("fresh install, HTTP/2", c["fresh_ours"], c["fresh_curl"]),
                            ("update, HTTP/2", c["update_ours"], c["update_curl"]),
                            ("update, HTTP/1.1 only", c["h1_ours"], c["h1_curl"])):
            seen_rows.append([where(rtt), label] + [
                f"{max(x.conns)} / {statistics.median(x.at_once):.0f} / {statistics.median(x.on_one):.0f} / "
                f"{statistics.median(x.lead):.2f} s / "
                f"{statistics.median(x.last):.2f} s / {x.median():.2f} s" for x in (o, k)])
    verify_rows = []
    for rtt, c in results.items():
        for label, key in (("fresh install, 2,000 files", "fresh"), ("update, 200 files", "update")):
            off, on = c[key + "_ours"], c[key + "_verified"]
            verify_rows.append([where(rtt), label, s(off), s(on), f"{on.median() / off.median():.2f}"])
    h1_rows = []
    for rtt, c in results.items():
        o, k = c["h1_ours"], c["h1_curl"]
        h1_rows.append([where(rtt), s(o), s(k), f"{o.median() / k.median():.2f}"])
    list_rows = []
    for rtt, c in results.items():
        o, k = c["list_ours"], c["list_curl"]
        list_rows.append([where(rtt), f"{o.median() * 1000:.0f} ms", f"{k.median() * 1000:.0f} ms",
                          f"{o.median() / k.median():.2f}"])
    warm_rows = []
    for rtt, c in results.items():
        for label, key in (("fresh install, HTTP/2", "fresh"), ("update, HTTP/1.1 only", "h1")):
            if key + "_warm" in c:
                cold, warm = c[key + "_cold"].median(), c[key + "_warm"].median()
                warm_rows.append([where(rtt), label, f"{cold:.2f} s", f"{warm:.2f} s", f"{warm - cold:+.2f} s"])
    list_worst = max(c["list_ours"].median() / c["list_curl"].median() for c in results.values())
    rtt_rows = []
    for rtt, (idle, loaded, sent, again) in rtt_seen.items():
        rtt_rows.append([f"{rtt} ms", f"{statistics.median(idle):.1f} ms" if idle else "-",
                         f"{statistics.median(loaded):.1f} ms" if loaded else "-",
                         f"{max(loaded):.1f} ms" if loaded else "-", f"{len(loaded)}",
                         f"{again} of {sent} ({again / max(sent, 1) * 100:.2f}%)"])

    # the targets: the fresh install near the one-file limit at 150 and 300 ms and ahead of curl at
    # every round trip; the 200-file update at the limit
    for rtt, most in ((150, 1.15), (300, 1.2)):
        if rtt not in results:
            continue
        c = results[rtt]
        f_lim = c["fresh_ours"].median() / c["fresh_one"].median()
        u_lim = c["update_ours"].median() / c["update_one"].median()
        notes.append(f"Targets at {rtt} ms: fresh install at most {most}x the one-file limit ({f_lim:.2f}): "
                     f"**{verdict(f_lim <= most)}**; the update at most 1.05x the one-file limit ({u_lim:.2f}): "
                     f"**{verdict(u_lim <= 1.05)}**.")
    linked = [r for r in results if r != LOCAL]
    if linked:
        f_curl = max(results[r]["fresh_ours"].median() / results[r]["fresh_curl"].median() for r in linked)
        notes.append(f"Target: the fresh install ahead of curl over HTTP/2 at every round trip of the link (worst "
                     f"{f_curl:.2f}): **{verdict(f_curl < 1.0)}**.")
    h1_worst = max(c["h1_ours"].median() / c["h1_curl"].median() for c in results.values())
    h1_conns = max(max(c["h1_ours"].conns) for c in results.values())
    h1_notes = [f"Target: no slower than curl with 4 connections, at most 4 connections: worst ratio {h1_worst:.2f}, "
                f"{h1_conns} connection(s) at most: **{verdict(h1_worst <= 1.0 and h1_conns <= 4)}**."]
    notes += [
        "Loopback: the same commands run inside the server's namespace, to the server's own address. "
        "The one-file limit: curl fetching one file of the same total size over one connection. "
        "Whole run: wall time of the process, started in the client namespace, alike for all.",
    ]
    sections = [
        ("nginx over HTTP/2 (TLS), on the loopback and over the delayed link",
         ["RTT", "pack", "our update pass", "curl --http2 --parallel-max 100", "one file, one connection",
          "x limit", "x curl"], rows, notes),
        ("nginx over HTTP/2, every download checked against the pack manifest, and not",
         ["RTT", "pack", "our update pass", "the same, each file's size and SHA-256 checked as it streams",
          "x unchecked"], verify_rows,
         ["Target: within noise. The checked runs hash every body as it arrives and compare it with the "
          "manifest's (update_bench manifest=FILE) before the rename."]),
        ("nginx over HTTP/1.1 only (no http2), 200 files of 16 KiB",
         ["RTT", "our update pass", "curl --http1.1 --parallel-max 4", "x curl"], h1_rows, h1_notes),
        (f"nginx, the pack list, {list_bytes / 1e6:.1f} MB served as a plain file over HTTP/2",
         ["RTT", "our download and parse (get_files)", "curl", "x curl"], list_rows,
         ["Each side's own time (get_files inside update_bench, curl's time_total). Target: at most 1.5x curl: "
          f"worst {list_worst:.2f}: **{verdict(list_worst <= 1.5)}**."]),
        ("Delayed link, the pass alone, on a fresh client and after the pack list",
         ["RTT", "case", "fresh client", "after the pack list on the same client", "difference"], warm_rows,
         ["The pass's own time inside update_bench (update_pack alone). After the pack list, as in a whole run "
          "of the program, the client knows the server's protocol and keeps the list's connection."]),
        ("nginx, what it saw of each case",
         ["RTT", "case", "ours: connections / most requests at once / on one connection / first request / "
          "last byte sent / exit", "curl: the same"], seen_rows,
         ["From nginx's access log: connections, the most in any run; the most requests being served at "
          "once, in all and on any one connection; when the first request arrived and when the last byte was sent, from the start of the "
          "process; and the process's end (its whole run). Medians."]),
        ("Delayed link, round trip",
         ["link set to", "TCP handshake, idle (median of 10)", "under load (median)", "under load (worst)",
          "samples", "server's segments sent again"], rtt_rows,
         ["Under load: TCP handshakes every 100 ms from the client while curl fetches the 2,000-file pack "
          "over HTTP/2. Segments sent again: the server's TCP retransmissions over all cases at that round trip."]),
    ]
    if swept:
        best = min(c.median() for c in swept.values())
        sections.append((
            f"Delayed link, downloads in flight, fresh install at {sweep_rtt} ms (one run each)",
            ["in flight", "our update pass", "x the fastest", "connections"],
            [[f"{n}", f"{c.median():.2f} s", f"{c.median() / best:.2f}", f"{max(c.conns)}"] for n, c in swept.items()],
            ["Each row one pass with that many downloads at most in flight in place of the program's setting "
             "(update_bench inflight=N): the pass takes about files / in flight round trips, until the link's "
             "own limit is reached."]))
    return sections


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "down":
        down(os.path.join(os.path.abspath(sys.argv[2]), "lab"))
    elif len(sys.argv) == 4 and sys.argv[1] == "probe":
        probe(int(sys.argv[2]), sys.argv[3])
    else:
        raise SystemExit(__doc__)
