#!/usr/bin/python3
"""The rough-network cases of the benchmark suite, on the delayed link of link.py (100 ms round
trip, 8 Mbit/s each way unless noted), each next to curl and, where it applies, wget2:

  gzip     the 7 MB pack list from nginx with `gzip on` (HTTP/2, no content-length), with
           `gzip_static` (a precompressed list: content-length is its size) and plain; time, bytes
           on the link, and runs that hung (took over HANG_S s) or failed
  restart  a fresh install of 2,000 files; nginx is restarted (down 2 s) at 40% of the bytes
  outage   the same; nginx is gone for 20 s at 40% of the bytes
  reset    one 200 MB file; every connection to the client is reset at 80% of its bytes (no
           bandwidth limit, only the delay); bytes on the link and whether the file arrived whole
  rough    one 3 MB file over a link that breaks every 200 KB: every connection to the client is
           reset each time the link has carried 200 KB more; bytes on the link (target: at most
           1.2 times the file) and whether the file arrived whole

bench.py runs them with `--only faults` (all), `--only gzip` (the list alone, the case to repeat
30 times: `--repeat 30`) or `--only rough` (the link that keeps breaking, alone); each run is one
row of its own, nothing is averaged away.
"""

import gzip
import os
import shutil
import statistics
import subprocess
import threading
import time

import link
from link import NS_CLIENT, NS_SERVER, SERVER_IP, in_ns, log, sh

RTT_MS = 100
RATE = 1_000_000  # bytes per second: 8 Mbit/s
# A pack list takes under 10 s plain at 8 Mbit/s and under 2 s compressed; a run that takes
# longer than this waited for something that did not come.
HANG_S = 20
# A run that hung is stopped here rather than left to the client's own stall time-out (60 s for
# ours), so that a repeat of 30 runs stays short.
GIVE_UP_S = HANG_S + 5
PLAIN_PORT, GZIP_PORT, STATIC_PORT = 9441, 9442, 9443
RESTART_DOWN_S, OUTAGE_S = 2, 20
BREAK_AT = 0.4  # share of the install's bytes after which the server goes away
BIG = 200 * 1000 * 1000
RESET_AT = 0.8
ROUGH = 3 * 1000 * 1000
ROUGH_EVERY = 200 * 1000
ROUGH_TARGET = 1.2

LIST_SERVER = """\
    server {{
        listen {ip}:{port} ssl http2;
        root {www};
        {compression}
        location = /soundpacklist.php {{ rewrite ^ /biglist.json last; }}
        location = /biglist.json {{ internal; default_type application/json; }}
    }}
"""


def servers(www):
    return "".join(LIST_SERVER.format(ip=SERVER_IP, port=port, www=www, compression=c) for port, c in (
        (PLAIN_PORT, "gzip off;"),
        (GZIP_PORT, "gzip on; gzip_types application/json;"),
        (STATIC_PORT, "gzip_static on;")))


def rx_bytes():
    """Bytes the client's side of the link has received so far, TLS, TCP and IP included."""
    return int(sh(in_ns(NS_CLIENT, ["cat", "/sys/class/net/eth0/statistics/rx_bytes"])).stdout)


def run_client(cmd, timeout=link.CASE_TIMEOUT, during=None):
    """Runs cmd in the client namespace; `during(process)` runs alongside on a thread. Returns
    (seconds, return code, stdout + stderr, bytes received on the link)."""
    before = rx_bytes()
    start = time.perf_counter()
    p = subprocess.Popen(in_ns(NS_CLIENT, cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    helper = None
    if during:
        helper = threading.Thread(target=during, args=(p,), daemon=True)
        helper.start()
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    wall = time.perf_counter() - start
    if helper:
        helper.join(timeout=120)
    return wall, p.returncode, out, rx_bytes() - before


def when_received(share_of, action):
    """A `during` that calls action() once the link has carried share_of bytes more."""
    def during(p):
        start = rx_bytes()
        while p.poll() is None:
            if rx_bytes() - start >= share_of:
                action()
                return
            time.sleep(0.05)
    return during


def mb(n):
    return f"{n / 1e6:.2f} MB"


# ---------------------------------------------------------------- the compressed pack list


def gzip_cases(tools, ca, repeat, runs_out):
    ub = tools["update_bench"]
    url = {p: f"https://{SERVER_IP}:{p}/soundpacklist.php" for p in (PLAIN_PORT, GZIP_PORT, STATIC_PORT)}
    rows = []
    for label, port in (("nginx gzip on", GZIP_PORT), ("nginx gzip_static", STATIC_PORT), ("plain", PLAIN_PORT)):
        ours = ["ours", [ub, "list", url[port], ca]]
        curl = ["curl --compressed", ["curl", "-sS", "--fail", "--compressed", "--cacert", ca, "-o", os.devnull,
                                      url[port]]]
        # the repeat is for the case that hangs; the others show their figures in a few runs
        n = repeat if port == GZIP_PORT else min(repeat, 3)
        for who, cmd in (ours, curl):
            walls, sizes, hung, failed = [], [], 0, 0
            for i in range(n if who == "ours" else min(n, 3)):
                wall, rc, out, got = run_client(cmd, timeout=GIVE_UP_S)
                state = f"hung, stopped at {GIVE_UP_S} s" if wall > HANG_S else ("failed" if rc != 0 else "ok")
                hung += wall > HANG_S
                failed += state == "failed"
                runs_out.append(f"{label}, {who}, run {i + 1}: {wall:.2f} s, {mb(got)}, {state}"
                                + ("" if rc == 0 else f" ({out.strip().splitlines()[-1] if out.strip() else rc})"))
                log("    " + runs_out[-1])
                walls.append(wall)
                sizes.append(got)
            ok = [w for w in walls if w <= HANG_S]
            rows.append([label, who, f"{statistics.median(ok):.2f} s" if ok else "-", f"{max(walls):.2f} s",
                         mb(statistics.median(sizes)), f"{hung} of {len(walls)}", f"{failed} of {len(walls)}"])
    return rows


# ---------------------------------------------------------------- install with the server away


def count_whole(folder, rels, size):
    return sum(1 for r in rels if os.path.isfile(os.path.join(folder, r)) and
               os.path.getsize(os.path.join(folder, r)) == size)


def away_cases(tools, nginx, ca, root, lines, size, down_s):
    """A fresh install over HTTP/2; nginx stops at BREAK_AT of the bytes and starts again
    down_s later. Files failed per client."""
    ub = tools["update_bench"]
    base = f"https://{SERVER_IP}:{link.H2_PORT}/soundpacklist.php"
    files = [r for r in lines if not r.endswith("/")]
    total = len(files) * size
    listing = os.path.join(root, "away.list")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    dest = os.path.join(root, "away")
    urls = os.path.join(root, "away.urls")
    with open(urls, "w") as f:
        f.write("".join(f"{base}?file={link.encoded(r)}\n" for r in files))

    def away():
        nginx.stop()
        time.sleep(down_s)
        nginx.start()

    rows = []
    clients = [
        ("ours", [ub, "pass", base, ca, dest, listing], None),
        ("curl --parallel-max 100", None, ()),
        ("curl --parallel-max 100 --retry 3", None, ("retry = 3\n",)),
        # --retry alone takes neither a refused connection nor a broken stream for a passing fault
        ("curl --parallel-max 100 --retry 3 --retry-all-errors", None, ("retry = 3\nretry-all-errors\n",)),
        ("wget2 (its defaults: 5 threads, 20 tries)", ["wget2", "-q", "--no-config", "--ca-certificate", ca,
                                                        "-i", urls, "-P", dest, "--http2"], None),
    ]
    for who, cmd, curl_extra in clients:
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        if cmd is None:
            cfg = link.curl_config(os.path.join(root, "away.curl"), ca, base, lines, dest)
            with open(cfg, "a") as f:
                f.writelines(curl_extra)
            cmd = ["curl", "--http2", "--parallel", "--parallel-max", "100", "-K", cfg]
        wall, rc, out, got = run_client(cmd, during=when_received(total * BREAK_AT, away))
        if who.startswith("wget2"):
            # wget2 names each file after its URL's last part, in one folder
            whole = sum(1 for n in os.listdir(dest) if os.path.getsize(os.path.join(dest, n)) == size)
        else:
            whole = count_whole(dest, files, size)
        rows.append([who, f"{len(files) - whole} of {len(files)}", f"{wall:.1f} s", mb(got)])
        log(f"    {who}: {len(files) - whole} files failed, {wall:.1f} s")
    shutil.rmtree(dest, ignore_errors=True)
    return rows


# ---------------------------------------------------------------- one big file, its connection reset


def break_cases(tools, ca, root, rel, size, during, clients):
    """One file of `size` bytes fetched by ours and by each of `clients` (name, extra arguments for
    curl or wget2 before the URL's), each from nothing, while `during(reset)` breaks the link: every
    TCP connection to the client ends with a reset, as when a router drops its state. A row each:
    the bytes on the link, their share of the file, whether the file is whole, the time."""
    ub = tools["update_bench"]
    base = f"https://{SERVER_IP}:{link.H2_PORT}/soundpacklist.php"
    url = f"{base}?file={link.encoded(rel)}"
    name = os.path.basename(os.path.dirname(rel))
    listing = os.path.join(root, name + ".list")
    with open(listing, "w") as f:
        f.write(os.path.dirname(rel) + "/\n" + rel + "\n")
    dest = os.path.join(root, name)

    def reset():
        sh(in_ns(NS_SERVER, ["ss", "-K", "dst", link.CLIENT_IP]), check=False)

    out_file = os.path.join(dest, rel)
    commands = [("ours", [ub, "pass", base, ca, dest, listing])]
    for who, args in clients:
        if who.startswith("curl"):
            commands.append((who, ["curl", "-sS", "--fail", *args, "--cacert", ca, "--create-dirs", "-o", out_file, url]))
        else:
            commands.append((who, ["wget2", "-q", "--no-config", *args, "--ca-certificate", ca, "-O", out_file, url]))
    rows = []
    for who, cmd in commands:
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(os.path.dirname(out_file))
        wall, rc, out, got = run_client(cmd, during=during(reset))
        whole = os.path.isfile(out_file) and os.path.getsize(out_file) == size
        rows.append([who, mb(got), f"{got / size:.2f}", "yes" if whole else "no", f"{wall:.1f} s"])
        log(f"    {who}: {mb(got)} on the link ({got / size:.2f}x the file), whole: {whole}, {wall:.1f} s")
    shutil.rmtree(dest, ignore_errors=True)
    return rows


def reset_cases(tools, ca, root, rel):
    """The 200 MB file whose connection is reset once, at 80% of its bytes."""
    return break_cases(tools, ca, root, rel, BIG, lambda reset: when_received(BIG * RESET_AT, reset),
                       [("curl --retry 3 -C -", ["--retry", "3", "--retry-all-errors", "-C", "-"]),
                        ("wget2 -c", ["-c"])])


def every_received(step, action):
    """A `during` that calls action() each time the link has carried `step` bytes more."""
    def during(p):
        mark = rx_bytes()
        while p.poll() is None:
            now = rx_bytes()
            if now - mark >= step:
                action()
                mark = now
            time.sleep(0.01)
    return during


def rough_cases(tools, ca, root, rel):
    """The 3 MB file over a link that breaks every 200 KB, next to curl and wget2, each asked to go on
    from where it broke as often as it takes."""
    return break_cases(tools, ca, root, rel, ROUGH, lambda reset: every_received(ROUGH_EVERY, reset),
                       [("curl --retry 30 -C -", ["--retry", "30", "--retry-all-errors", "--retry-delay", "1",
                                                  "-C", "-"]),
                        ("wget2 -c --tries 30", ["-c", "--tries", "30"])])


# ---------------------------------------------------------------- the lab


def rough_section(tools, ca, root, rel):
    log("== Rough link: 3 MB file, the link breaks every 200 KB")
    rows = rough_cases(tools, ca, root, rel)
    return [(
        f"Delayed link ({RTT_MS} ms, 8 Mbit/s): one 3 MB file over a link that breaks every 200 KB",
        ["client", "bytes on the link", "x the file", "file whole", "time"], rows,
        [f"One run each. The break: `ss -K` in the server's namespace each time the client's side of the "
         f"link has received 200 KB more. Target for ours: whole, at most {ROUGH_TARGET}x the file."])]


def run_cases(tools, work, repeat, which):
    """which: "gzip", "rough" or "faults" (every case). Returns the report's sections."""
    root = os.path.join(work, "faults")
    shutil.rmtree(root, ignore_errors=True)
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(www, "files"))
    log("== Rough link: pack, list and certificates")
    rel = link.write_pack_list(www, 100_000)
    src = os.path.join(www, "files", link.encoded(rel))
    shutil.copy(src, os.path.join(www, "biglist.json"))
    with open(src, "rb") as f, gzip.open(os.path.join(www, "biglist.json.gz"), "wb", compresslevel=6) as g:
        g.write(f.read())
    list_bytes = os.path.getsize(src)
    gz_bytes = os.path.getsize(os.path.join(www, "biglist.json.gz"))
    everything = which == "faults"
    if everything:
        lines = link.write_pack(www, "Zarnith/pack", 2000, 32 * 1024, 100, 2)
        big_rel = link.write_one(www, "big/b200.bin", BIG)
    if everything or which == "rough":
        rough_rel = link.write_one(www, "rough/r3.bin", ROUGH)
    ca, cert, key = link.make_certs(os.path.join(root, "certs"))
    runs = []
    sections = []
    lab = link.Lab(work)
    try:
        log("== Rough link: namespaces, link, nginx")
        lab.up()
        lab.set_rtt(RTT_MS, RATE)
        nginx = link.Nginx(lab, www, cert, key, servers(www))
        if which == "rough":
            return rough_section(tools, ca, root, rough_rel)
        log(f"== Rough link: the pack list, {repeat} runs")
        rows = gzip_cases(tools, ca, repeat, runs)
        sections.append((
            f"Rough link ({RTT_MS} ms, 8 Mbit/s): the pack list, {list_bytes / 1e6:.1f} MB, compressed by nginx",
            ["served", "client", "time (median of runs that ended)", "slowest", "bytes on the link (median)",
             f"hung (over {HANG_S} s)", "failed"], rows,
            [f"HTTP/2. gzip on: compressed as it is sent, no content-length. gzip_static: biglist.json.gz "
             f"({gz_bytes / 1e6:.2f} MB, gzip -6) sent as it is, with its content-length. A run that takes "
             f"over {HANG_S} s counts as hung and is stopped at {GIVE_UP_S} s (ours would fail at its 60 s "
             "stall time-out). Each run:",
             "\n".join("- " + r for r in runs)]))
        if everything:
            for name, down_s in (("restart", RESTART_DOWN_S), ("outage", OUTAGE_S)):
                log(f"== Rough link: fresh install, nginx away {down_s} s")
                rows = away_cases(tools, nginx, ca, root, lines, 32 * 1024, down_s)
                sections.append((
                    f"Rough link ({RTT_MS} ms, 8 Mbit/s): fresh install of 2,000 files of 32 KiB, nginx "
                    + ("restarted (down 2 s)" if name == "restart" else "gone for 20 s")
                    + f" at {BREAK_AT:.0%} of the bytes",
                    ["client", "files failed", "time", "bytes on the link"], rows,
                    ["One run each. nginx stops with a fast shutdown (every connection closed) and starts "
                     "again on the same port; files failed: not present with their whole size at the end."]))
            lab.set_rtt(RTT_MS)
            log("== Rough link: 200 MB file, connections reset at 80%")
            rows = reset_cases(tools, ca, root, big_rel)
            sections.append((
                f"Delayed link ({RTT_MS} ms, no bandwidth limit): one 200 MB file, every connection reset at "
                f"{RESET_AT:.0%} of its bytes",
                ["client", "bytes on the link", "x the file", "file whole", "time"], rows,
                ["One run each. The reset: `ss -K` in the server's namespace once the client's side of the "
                 "link has received 80% of the file's size."]))
            lab.set_rtt(RTT_MS, RATE)
            sections += rough_section(tools, ca, root, rough_rel)
    finally:
        lab.down()
        shutil.rmtree(os.path.join(root, "away"), ignore_errors=True)
    return sections
