#!/usr/bin/python3
"""The benchmark suite behind bench/run: generated packs served by the sample pack server on
127.0.0.1, and by nginx over a delayed link between network namespaces (link.py), each case timed
several times with its references in turn, medians and ratios printed as one table and written
to bench/results.md.

  bench.py --build BUILD_DIR [--repeat N] [--only all|loopback|link|faults|gzip|rough] [--rtt 0,50,150,300]
           [--sweep 32,64,128,256,512]

faults and gzip: the rough-network cases of faults.py (restarts, outages, a compressed pack list,
a reset big file), which are not part of "all".

BUILD_DIR holds the Release build of compare_bench, update_bench and gui_bench; everything the run
makes goes to BUILD_DIR/bench-run, which is made afresh. gui_bench needs DISPLAY (bench/run starts
a private Xvfb for it).
"""

import argparse
import datetime
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse

import faults
import link

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAMP_NS = 1_600_000_000_123_456_000

# Every child process gets this long at most; nothing the suite starts can hang it.
CASE_TIMEOUT = 300


def log(text):
    print(text, file=sys.stderr, flush=True)


def fail(text):
    raise SystemExit("bench: " + text)


def run(cmd, timeout=CASE_TIMEOUT, env=None):
    """Runs cmd; returns (wall seconds, stdout). A failure ends the suite."""
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        fail(f"{' '.join(cmd[:3])} ... failed ({p.returncode}):\n{p.stdout[-2000:]}{p.stderr[-2000:]}")
    return wall, p.stdout


def result_line(out):
    """The key=value pairs of the line a bench driver prints."""
    for line in out.splitlines():
        if line.startswith("result "):
            return {k: float(v) for k, v in (kv.split("=", 1) for kv in line.split()[1:])}
    fail("no result line in:\n" + out)


# ---------------------------------------------------------------- packs


def write_files(root, folder, count, size, prefix):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    paths = []
    rnd = random.Random(size)
    for i in range(count):
        rel = f"{folder}/{prefix}{i:05d}.wav"
        with open(os.path.join(root, rel), "wb") as f:
            f.write(rnd.randbytes(size))
        paths.append(rel)
    return paths


def write_big(root, rel, size):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    block = random.Random(1).randbytes(1 << 20)
    with open(os.path.join(root, rel), "wb") as f:
        for _ in range(size >> 20):
            f.write(block)
    return rel


def file_sha256(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def redeploy_cases(tools, work):
    """A 2,000-file pack of 32 KiB: a fresh install, a redeploy (every file a day newer, the same
    bytes) and a run over the pack up to date, each a whole run's steps (update_bench run), from a
    sample server that serves a pack manifest and from one that serves none. With the manifest, the
    run over the pack up to date is made twice: with what the last run verified (the store warm),
    and with that store deleted first (cold)."""
    sys.path.insert(0, os.path.join(REPO, "tools"))
    from pack_server import manifest_bytes, pack_list_bytes
    root = os.path.join(work, "pack-redeploy")
    shutil.rmtree(root, ignore_errors=True)
    write_files(root, "Zarnith/area", 2000, 32 * 1024, "r")
    out = {}
    for kind, extra in (("manifest", ["--manifest", "auto"]), ("none", [])):
        server = Server(root, os.path.join(work, "certs"), os.path.join(work, f"server-redeploy-{kind}.out"), extra)
        try:
            folder = os.path.join(work, f"redeploy-{kind}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(os.path.join(folder, "Zarnith"))
            data = os.path.join(work, f"redeploy-{kind}-data")
            shutil.rmtree(data, ignore_errors=True)
            steps = {}
            later = ("up to date, the store warm", "up to date, the store cold") if kind == "manifest" else ("up to date",)
            for step in ("fresh install", "redeploy") + later:
                if step == "redeploy":
                    for name in os.listdir(os.path.join(root, "Zarnith", "area")):
                        p = os.path.join(root, "Zarnith", "area", name)
                        t = os.stat(p).st_mtime + 86_400
                        os.utime(p, (t, t))
                if step.endswith("cold"):
                    os.remove(os.path.join(data, "verified-files.txt"))
                _, text = run([tools["update_bench"], "run", server.list_url, server.ca, folder, f"data={data}"])
                steps[step] = result_line(text)
            out[kind] = steps
        finally:
            server.stop()
        # the next kind starts from the same pack times
        for name in os.listdir(os.path.join(root, "Zarnith", "area")):
            p = os.path.join(root, "Zarnith", "area", name)
            t = os.stat(p).st_mtime - 86_400
            os.utime(p, (t, t))
    list_size, manifest_size = len(pack_list_bytes(root)), len(manifest_bytes(root))
    shutil.rmtree(root, ignore_errors=True)
    return out, list_size, manifest_size


def write_list_pack(root, count):
    """count empty files with names of the usual length, so the pack list is about 7 MB."""
    per_folder = 1000
    for d in range(count // per_folder):
        folder = os.path.join(root, "sounds", "Zarnith", f"area{d:03d}")
        os.makedirs(folder)
        for i in range(per_folder):
            path = os.path.join(folder, f"growl_variant_{d * per_folder + i:06d}.wav")
            with open(path, "wb"):
                pass
            os.utime(path, ns=(STAMP_NS, STAMP_NS + i * 1000))


# ---------------------------------------------------------------- the pack server


class Server:
    def __init__(self, root, certs, out, extra=()):
        self.ca = os.path.join(certs, "ca.pem")
        self.out = out
        tools = os.path.join(REPO, "tools")
        start = [sys.executable, os.path.join(tools, "pack_server.py")]
        self.proc = subprocess.Popen(
            start + ["--root", root,
                     "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                     *extra],
            stdout=open(out, "w"), stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(100):
            with open(out) as f:
                m = re.search(r"^port (\d+)$", f.read(), re.M)
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not self.port:
            self.stop()
            fail("the pack server did not start:\n" + open(out).read())
        self.base = f"https://127.0.0.1:{self.port}"
        self.list_url = self.base + "/soundpacklist.php"

    def file_url(self, path):
        # the same encoding as the program's: everything but the unreserved characters
        return self.list_url + "?file=" + urllib.parse.quote(path, safe="")

    def connections(self):
        """TLS connections accepted so far, the one that asks included."""
        _, out = run(["curl", "-sS", "--max-time", "10", "--cacert", self.ca, self.base + "/debug/connections"])
        return int(out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


# ---------------------------------------------------------------- cases


class Case:
    """One measured thing: its wall times, driver results and TLS connections per run."""

    def __init__(self, name):
        self.name = name
        self.walls = []
        self.results = []
        self.conns = []

    def median(self, key=None):
        return statistics.median(self.walls if key is None else [r[key] for r in self.results])


def timed(case, server, cmd, prepare=None):
    if prepare:
        prepare()
    before = server.connections() if server else 0
    wall, out = run(cmd)
    if server:
        # less the connection that asked the first time
        case.conns.append(server.connections() - before - 1)
    case.walls.append(wall)
    case.results.append(result_line(out) if "result " in out else {})


def curl_config(path, server, paths, dest, extra=()):
    with open(path, "w") as f:
        f.write(f'cacert = "{server.ca}"\nsilent\nshow-error\nfail\n')
        for line in extra:
            f.write(line + "\n")
        for p in paths:
            f.write(f'url = "{server.file_url(p)}"\noutput = "{os.path.join(dest, p)}"\n')


def fresh_folder(folder, subfolders):
    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        for s in subfolders:
            os.makedirs(os.path.join(folder, s), exist_ok=True)
    return prepare


def update_cases(tools, server, work, label, paths, repeat,
                 keys=("ours", "one", "par4", "nokeep", "close", "sync")):
    """Our update pass against curl over one connection, curl over four connections at once (what
    the pass opens to a server that speaks only HTTP/1.1, as the sample server does), curl
    --no-keepalive, and curl with a new connection per file, plus our pass with every file forced
    to the disk."""
    subs = sorted({os.path.dirname(p) for p in paths})
    lst = os.path.join(work, f"{label}.list")
    with open(lst, "w") as f:
        f.write("\n".join(paths) + "\n")
    ours_dir = os.path.join(work, f"{label}-ours")
    curl_dir = os.path.join(work, f"{label}-curl")
    cfg = {name: os.path.join(work, f"{label}-{name}.curl") for name in ("one", "nokeep", "close")}
    curl_config(cfg["one"], server, paths, curl_dir)
    curl_config(cfg["nokeep"], server, paths, curl_dir, ["no-keepalive"])
    curl_config(cfg["close"], server, paths, curl_dir, ['header = "Connection: close"'])
    update = [tools["update_bench"], "pass", server.list_url, server.ca, ours_dir, lst]
    cases = {
        "ours": (Case("our update pass"), update, ours_dir),
        "sync": (Case("our update pass, fsync before each rename"), update + ["sync"], ours_dir),
        "one": (Case("curl -K, all URLs in one run"), ["curl", "-K", cfg["one"]], curl_dir),
        "par4": (Case("curl -K --parallel --parallel-max 4"),
                 ["curl", "--parallel", "--parallel-max", "4", "-K", cfg["one"]], curl_dir),
        "nokeep": (Case("curl -K --no-keepalive"), ["curl", "-K", cfg["nokeep"]], curl_dir),
        "close": (Case("curl -K, Connection: close (new connection per file)"), ["curl", "-K", cfg["close"]], curl_dir),
    }
    cases = {k: v for k, v in cases.items() if k in keys}
    for r in range(repeat):
        log(f"  {label}: round {r + 1} of {repeat}")
        for case, cmd, folder in cases.values():
            timed(case, server, cmd, fresh_folder(folder, subs))
    for case in [k for k in ("ours", "sync") if k in cases]:
        c = cases[case][0]
        if any(res["ok"] != len(paths) for res in c.results):
            fail(f"{c.name}: not every file arrived")
    return {k: v[0] for k, v in cases.items()}


# ---------------------------------------------------------------- the table


def fmt_ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def build_report(meta, sections):
    lines = [
        "# Benchmark results",
        "",
        f"Run {meta['date']} on {meta['cpus']} cores ({meta['cpu']}), {meta['os']}; "
        f"{meta['repeat']} runs of each case, medians; ratios only between figures of this one run.",
        "",
    ]
    for title, header, rows, notes in sections:
        lines += [f"## {title}", "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        lines += [""] + notes + [""]
    return "\n".join(lines)


def verdict(ok):
    return "holds" if ok else "MISSED"


def redeploy_section(redeploy, list_size, manifest_size):
    """The table of redeploy_cases."""
    rows = []
    for kind, label in (("manifest", "a pack manifest served"), ("none", "no manifest (as before manifests)")):
        for step, res in redeploy[kind].items():
            link = list_size + (manifest_size if kind == "manifest" else 0) + res["fetched"] * 32 * 1024
            rows.append([label, step, f"{res['fetched']:.0f}", f"{link / 1e6:.2f} MB",
                         f"{res['local_read_bytes'] / 1e6:.2f} MB", f"{res['compare_seconds'] * 1000:.0f} ms"])
    red, up = redeploy["manifest"]["redeploy"], redeploy["manifest"]["up to date, the store warm"]
    cold = redeploy["manifest"]["up to date, the store cold"]
    return (
        "Redeploy and an up-to-date pack, 2,000 files of 32 KiB (65.5 MB)",
        ["host", "run", "files fetched", "bytes on the link (list, manifest, files)", "local bytes read",
         "comparison"],
        rows,
        [f"Target, the redeploy (every file a day newer, the same bytes): the list and the manifest only on the "
         f"link: {red['fetched']:.0f} files fetched, {list_size + manifest_size} bytes "
         f"(list {list_size}, manifest {manifest_size}): **{verdict(red['fetched'] == 0)}**. It reads each "
         f"local file once to hash it ({red['local_read_bytes'] / 1e6:.1f} MB), sets its time and keeps what it "
         "verified, so the next run reads no file.",
         f"Target, a whole run over the pack up to date with what was verified kept (the store warm): at most "
         f"1 MB read: {up['local_read_bytes']:.0f} bytes read by the comparison (the store itself): "
         f"**{verdict(up['local_read_bytes'] <= 1e6)}**. With the store "
         f"deleted (cold) the run reads every file once: {cold['local_read_bytes'] / 1e6:.1f} MB.",
         "Bytes on the link: the bodies of the list, the manifest and the files fetched (no headers, no TLS); "
         "local bytes read: the read() bytes of the process while the comparison ran (/proc/self/io)."])


def loopback_sections(tools, work, repeat):
    """The cases over the loopback: update pass, memory, pack list, comparison, GUI thread."""
    log("== Certificates and packs")
    run([os.path.join(REPO, "tools", "make_ca.sh"), os.path.join(work, "certs")])
    files_root = os.path.join(work, "pack-files")
    small = write_files(files_root, "Zarnith/small", 1000, 4 * 1024, "s")
    medium = write_files(files_root, "Zarnith/medium", 200, 256 * 1024, "m")
    tiny = write_files(files_root, "Zarnith/tiny", 1, 4 * 1024, "t")
    big = write_big(files_root, "Zarnith/big/one.wav", 1 << 30)
    list_root = os.path.join(work, "pack-list")
    write_list_pack(list_root, 100_000)

    servers = []
    try:
        log("== Pack servers")
        files_server = Server(files_root, os.path.join(work, "certs"), os.path.join(work, "server-files.out"))
        servers.append(files_server)
        list_server = Server(list_root, os.path.join(work, "certs"), os.path.join(work, "server-list.out"))
        servers.append(list_server)

        log("== Update pass")
        small_cases = update_cases(tools, files_server, work, "4k", small, repeat)
        medium_cases = update_cases(tools, files_server, work, "256k", medium, repeat)

        log("== Memory")
        mem_dir = os.path.join(work, "mem")
        mem = {}
        for name, paths in (("empty", []), ("tiny", tiny), ("big", [big])):
            lst = os.path.join(work, f"mem-{name}.list")
            with open(lst, "w") as f:
                f.write("".join(p + "\n" for p in paths))
            mem[name] = Case(name)
        # the same 1 GiB download, hashed as it streams and checked against a pack manifest
        big_manifest = os.path.join(work, "big.manifest")
        with open(big_manifest, "w") as f:
            f.write(f"# packsync pack manifest 1\n{file_sha256(os.path.join(files_root, big))}\t{1 << 30}\t{big}\n")
        mem["big_checked"] = Case("big_checked")
        for r in range(min(repeat, 3)):
            log(f"  round {r + 1}")
            for name in mem:
                listed = "big" if name == "big_checked" else name
                cmd = [tools["update_bench"], "pass", files_server.list_url, files_server.ca, mem_dir,
                       os.path.join(work, f"mem-{listed}.list")]
                if name == "big_checked":
                    cmd.append(f"manifest={big_manifest}")
                timed(mem[name], None, cmd, fresh_folder(mem_dir, ["Zarnith/tiny", "Zarnith/big"]))
        shutil.rmtree(mem_dir, ignore_errors=True)

        log("== Pack list")
        # Each side's own time for the transfer: get_files inside the driver, curl's time_total; the
        # start and end of either process are left out alike.
        saved = os.path.join(work, "packlist.json")
        run(["curl", "-sS", "--fail", "--cacert", list_server.ca, "-o", saved, list_server.list_url])
        list_bytes = os.path.getsize(saved)
        # the same bytes once more, as a plain file, to see the client without the server's making
        static_rel = "Zarnith/list/packlist.json"
        os.makedirs(os.path.join(files_root, "Zarnith", "list"), exist_ok=True)
        shutil.copy(saved, os.path.join(files_root, static_rel))
        static_url = files_server.file_url(static_rel)
        lists = {k: Case(k) for k in ("ours", "curl", "first_byte", "ours_static", "curl_static", "parse")}
        curl = ["curl", "-sS", "--fail", "--cacert", list_server.ca, "-o", os.devnull,
                "-w", "%{time_starttransfer} %{time_total}"]
        for r in range(repeat):
            log(f"  round {r + 1} of {repeat}")
            timed(lists["ours"], list_server, [tools["update_bench"], "list", list_server.list_url, list_server.ca])
            _, out = run(curl + [list_server.list_url])
            first, total = map(float, out.split())
            lists["curl"].walls.append(total)
            lists["first_byte"].walls.append(first)
            timed(lists["ours_static"], None, [tools["update_bench"], "list", static_url, files_server.ca])
            _, out = run(curl + [static_url])
            lists["curl_static"].walls.append(float(out.split()[1]))
            timed(lists["parse"], None, [tools["update_bench"], "parse", saved])
        for k in ("ours", "ours_static"):
            if any(res["failed"] or res["entries"] != lists["ours"].results[0]["entries"] for res in lists[k].results):
                fail("the pack list did not arrive whole")
    finally:
        for s in servers:
            s.stop()

    log("== Redeploy and an up-to-date pack, with a manifest and without")
    redeploy, list_size, manifest_size = redeploy_cases(tools, work)

    log("== Comparison")
    compare = Case("comparison")
    timed(compare, None, [tools["compare_bench"], str(max(repeat, 5))])
    cmp = compare.results[0]

    log("== GUI thread")
    gui = Case("gui")
    for r in range(repeat):
        timed(gui, None, [tools["gui_bench"]])

    shutil.rmtree(os.path.join(work, "pack-files"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "pack-list"), ignore_errors=True)

    # ------------------------------------------------------------ figures
    sections = []

    def update_rows(cases, count):
        one = cases["one"].median()
        rows = []
        for key in ("ours", "one", "par4", "nokeep", "close", "sync"):
            c = cases[key]
            t = c.median()
            rows.append([c.name, fmt_ms(t), f"{t / count * 1000:.3f}", f"{t / one:.2f}",
                         f"{statistics.median(c.conns):.0f}" if c.conns else "-"])
        return rows

    header = ["case", "whole run (median)", "ms per file", "x curl one connection", "TLS connections"]
    for label, cases, count in (("1000 files of 4 KiB", small_cases, 1000), ("200 files of 256 KiB", medium_cases, 200)):
        ratio = cases["ours"].median() / cases["one"].median()
        conns = max(cases["ours"].conns)
        sync_cost = (cases["sync"].median() - cases["ours"].median()) / count * 1000
        sections.append((
            f"Update pass, {label}",
            header,
            update_rows(cases, count),
            [f"Target: at most 1.15x curl over one connection, and, the sample server speaking only HTTP/1.1, "
             f"at most 4 TLS connections: ratio {ratio:.2f}, {conns} connection(s) at most: "
             f"**{verdict(ratio <= 1.15 and conns <= 4)}**. Against curl over four connections at once: "
             f"{cases['ours'].median() / cases['par4'].median():.2f}.",
             f"Forcing each file to the disk before its rename costs {sync_cost:.3f} ms per file here "
             f"({cases['sync'].median() / cases['ours'].median():.2f}x).",
             "Whole run: wall time of the process (start, TLS handshake, every file, exit), alike for all."]))

    peak = {k: statistics.median(r["peak_kib"] for r in v.results) for k, v in mem.items()}
    added = (peak["big"] - peak["empty"]) / 1024
    big_time = mem["big"].median("seconds")
    sections.append((
        "Memory of the update pass",
        ["list", "peak resident memory", "time in the pass"],
        [["empty", f"{peak['empty'] / 1024:.1f} MiB", fmt_ms(mem['empty'].median('seconds'))],
         ["one file of 4 KiB", f"{peak['tiny'] / 1024:.1f} MiB", fmt_ms(mem['tiny'].median('seconds'))],
         ["one file of 1 GiB", f"{peak['big'] / 1024:.1f} MiB", f"{big_time:.2f} s ({1024 / big_time:.0f} MiB/s)"]],
        [f"Target: a 1 GiB download adds at most 32 MiB over the empty list: it adds {added:.1f} MiB "
         f"({(peak['big'] - peak['tiny']) / 1024:+.1f} MiB over one small file, which already loads libcurl's "
         f"TLS state): **{verdict(added <= 32)}**."]))

    checked_time = mem["big_checked"].median("seconds")
    sections.append((
        "Hashing a 1 GiB download",
        ["case", "time in the pass (median)"],
        [["one file of 1 GiB, unchecked", f"{big_time:.2f} s ({1024 / big_time:.0f} MiB/s)"],
         ["the same, its size and SHA-256 checked as it streams (a pack manifest)",
          f"{checked_time:.2f} s ({1024 / checked_time:.0f} MiB/s)"]],
        [f"Target: hashing adds at most 5% on the loopback: it adds {(checked_time / big_time - 1) * 100:+.1f}%: "
         f"**{verdict(checked_time <= big_time * 1.05)}**."]))

    sections.append(redeploy_section(redeploy, list_size, manifest_size))

    ours_t, curl_t = lists["ours"].median("seconds"), lists["curl"].median()
    ours_s, curl_s = lists["ours_static"].median("seconds"), lists["curl_static"].median()
    server_t = lists["first_byte"].median()
    parse_t = lists["parse"].median("seconds")
    entries = lists["ours"].results[0]["entries"]
    sections.append((
        f"Pack list, {entries:.0f} entries, {list_bytes / 1e6:.1f} MB",
        ["case", "median", "x curl"],
        [["our pack list download and parse (get_files), list made by the sample server", fmt_ms(ours_t),
          f"{ours_t / curl_t:.2f}"],
         ["curl, the same request", fmt_ms(curl_t), "1.00"],
         ["of which the server's making of the list (curl's time to first byte)", fmt_ms(server_t), "-"],
         ["our download and parse, the same bytes served as a plain file", fmt_ms(ours_s), f"{ours_s / curl_s:.2f}"],
         ["curl, the same plain file", fmt_ms(curl_s), "1.00"],
         ["parse alone (UTF-8 check, JSON, pending changes)", fmt_ms(parse_t), "-"]],
        [f"Target: at most 1.2x curl's time for the same bytes: {ours_t / curl_t:.2f} against the sample server: "
         f"**{verdict(ours_t / curl_t <= 1.2)}**.",
         f"Target: at most 1.5x curl on the same bytes served as a plain file over the loopback (7 MB take curl "
         f"{curl_s * 1000:.0f} ms there; the parse alone, not overlapped with a download, {parse_t * 1000:.0f} ms): "
         f"{ours_s / curl_s:.2f}: **{verdict(ours_s / curl_s <= 1.5)}**.",
         "Times: each side's own (get_files inside the driver, curl's time_total), without process start and end."]))

    ratio = cmp["compare_s"] / cmp["list_s"]
    sections.append((
        f"Comparison, {cmp['local']:.0f} local entries against {cmp['pack']:.0f} pack entries",
        ["case", "median"],
        [["bare list_all walk of the same folder", fmt_ms(cmp["list_s"])],
         ["whole comparison (listing, pairing, deletions)", fmt_ms(cmp["compare_s"])],
         ["ratio", f"{ratio:.2f}"]],
        [f"Target: at most 1.2x the bare walk: **{verdict(ratio <= 1.2)}**."]))

    g = gui.results
    worst = max(r["max_tick_ms"] for r in g)
    fill = statistics.median(r["fill_ms"] for r in g)
    sections.append((
        f"GUI thread, a whole run over {g[0]['rows']:.0f} rows",
        ["what", "median", "worst of the runs"],
        [["longest tick of the stage driver (log writing and panel fill set apart)",
          f"{statistics.median(r['max_tick_ms'] for r in g):.2f} ms", f"{worst:.2f} ms"],
         ["exclusion panel fill (the tick that opens it)", f"{fill:.0f} ms",
          f"{max(r['fill_ms'] for r in g):.0f} ms"],
         ["finishing tick, log of the run written", f"{statistics.median(r['finish_ms'] for r in g):.1f} ms",
          f"{max(r['finish_ms'] for r in g):.1f} ms"],
         ["\"Exclude all deletions.\" press", f"{statistics.median(r['exclude_delete_ms'] for r in g):.1f} ms",
          f"{max(r['exclude_delete_ms'] for r in g):.1f} ms"],
         ["\"Exclude all updates.\" press", f"{statistics.median(r['exclude_update_ms'] for r in g):.1f} ms",
          f"{max(r['exclude_update_ms'] for r in g):.1f} ms"]],
        [f"Targets: no tick over 50 ms ({worst:.2f} ms at worst): **{verdict(worst <= 50)}**; "
         f"the fill under 1 s ({fill:.0f} ms): **{verdict(fill < 1000)}**."]))

    return sections


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--results", help="where the table goes; bench/results.md for a whole run, "
                    "BUILD_DIR/bench-run/results.md for a part")
    ap.add_argument("--only", choices=("all", "loopback", "link", "faults", "gzip", "rough", "redeploy"), default="all",
                    help="loopback: the cases on 127.0.0.1; link: the delayed-link cases; faults: the "
                    "rough-network cases; gzip: the compressed pack list alone; rough: the link that breaks every 200 KB alone; redeploy: the redeploy and the up-to-date pack alone")
    ap.add_argument("--rtt", default="0,50,150,300", help="round-trip times of the delayed link, in ms")
    ap.add_argument("--sweep", default="32,64,128,256,512",
                    help="downloads in flight to try at the longest round trip ('' for none)")
    args = ap.parse_args()
    # a terminated run still tears its network namespaces and servers down (the finally blocks)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: terminated"))
    repeat = max(1, min(args.repeat, 50))

    bench_dir = os.path.join(os.path.abspath(args.build), "bench")
    tools = {n: os.path.join(bench_dir, n) for n in ("compare_bench", "update_bench", "gui_bench")}
    needed = ("update_bench",) if args.only in ("faults", "gzip", "rough", "redeploy") else tools
    for t in (tools[n] for n in needed):
        if not os.access(t, os.X_OK):
            fail(f"{t} is not built")
    work = os.path.join(os.path.abspath(args.build), "bench-run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    sections = []
    if args.only in ("all", "loopback"):
        sections += loopback_sections(tools, work, repeat)
    if args.only in ("all", "link"):
        rtts = [int(x) for x in args.rtt.split(",")]
        sweep = [int(x) for x in args.sweep.split(",") if x]
        sections += link.run_cases(tools["update_bench"], work, repeat, rtts, sweep)
    if args.only in ("faults", "gzip", "rough"):
        sections += faults.run_cases(tools, work, repeat, args.only)
    if args.only == "redeploy":
        run([os.path.join(REPO, "tools", "make_ca.sh"), os.path.join(work, "certs")])
        sections.append(redeploy_section(*redeploy_cases(tools, work)))

    meta = {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "cpus": os.cpu_count(),
        "cpu": cpu_model(),
        "os": f"{platform.system()} {platform.release()}",
        "repeat": repeat,
    }
    report = build_report(meta, sections)
    print(report)
    results = args.results or (os.path.join(REPO, "bench", "results.md") if args.only == "all"
                               else os.path.join(work, "results.md"))
    with open(results, "w") as f:
        f.write(report + "\n")
    log(f"== Written to {results}")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # the finally blocks have run: the namespaces and servers are gone
        sys.exit("bench: interrupted")
