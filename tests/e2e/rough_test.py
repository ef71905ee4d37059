#!/usr/bin/python3
"""End-to-end test of the real packsync binary on a rough network: whole runs over the sample pack.

Run as e2e_test.py is (same options, same build):

  rough_test.py --binary build/launcher/packsync --certs build/e2e --port 47813 --shots build/e2e/screens

  1. A file's first try breaks a third of the way in; meanwhile the file changes on the server,
     which then answers the resume with the rest of the new version (it ignores If-Range). The
     run must install the new version whole, never the start of one and the rest of the other.
  2. The player's proxy (https_proxy) carries the run; as the update stage begins the server goes
     away for 17 s and the proxy cuts its tunnels and answers every CONNECT with 502, as squid does.
     That is no answer of the server: every file arrives once it is back.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Accessibility, ConnectProxy, Driver, Failure, PackServer, Sample, snapshot  # noqa: E402

# The sample's biggest file that the first run downloads.
CHANGING = "sounds/Zarnith/ambience/sea breeze.wav"
# Longer than a file's counted tries take (1 + 2 + 4 + 8 s of waits): a proxy's 502 counted
# against the file would fail it.
OUTAGE_S = 17


def pack_files(sample):
    return {k: v for k, v in snapshot(sample.pack).items() if v != "dir"}


def check_pack_installed(sample, run_name):
    have = snapshot(sample.vipmud)
    for rel, content in pack_files(sample).items():
        if have.get(rel) != content:
            raise Failure(f"{run_name}: {rel} is not the pack's file: {str(have.get(rel))[:60]!r}")


def read_log(sample):
    with open(sample.log_file, encoding="utf-8") as f:
        return f.read().splitlines()


def main():
    ap = harness.arguments()
    args = ap.parse_args()
    harness.require_display()
    harness.make_ca(args.certs)
    a11y = Accessibility()

    # 1. The mixed file.
    sample = Sample()
    server = PackServer(sample.pack, args.certs, port=args.port, change_on_resume=CHANGING)
    try:
        with open(os.path.join(sample.pack, CHANGING), "rb") as f:
            first = f.read()
        server.start()
        with Driver(args.binary, sample, a11y, "mixed", shots=args.shots) as r:
            r.whole_run(exclude_first=False)
            r.end()
        with open(os.path.join(sample.pack, CHANGING), "rb") as f:
            now = f.read()
        if now == first:
            raise Failure("the server did not change the file: the test proves nothing")
        with open(os.path.join(sample.vipmud, CHANGING), "rb") as f:
            got = f.read()
        if got != now:
            mixed = got[:len(first) // 3] == first[:len(first) // 3]
            raise Failure(f"{CHANGING} is not the new version whole" + (" but the start of the old one and the rest "
                          "of the new" if mixed else ""))
        if "Success! Update " + CHANGING not in read_log(sample):
            raise Failure(f"no success line for {CHANGING}: {read_log(sample)}")
        check_pack_installed(sample, "the run with the changing file")
        tries = [r for r in server.records_of(server.request_log) if r["file"] == CHANGING]
        if len(tries) < 3 or tries[1]["range"] is None:
            raise Failure(f"the file was not resumed and then fetched whole: {tries}")
    except Failure as e:
        harness.fail(str(e))
    finally:
        server.stop()
        sample.cleanup()

    # 2. The outage behind the proxy.
    sample = Sample()
    proxy = ConnectProxy()
    server = PackServer(sample.pack, args.certs, port=args.port, file_delay=0.2)
    try:
        server.start()

        def outage():
            proxy.go_down()
            server.stop()
            time.sleep(OUTAGE_S)
            server.start()
            proxy.come_up()

        began = time.monotonic()
        with Driver(args.binary, sample, a11y, "proxy", shots=args.shots, env={"https_proxy": proxy.url}) as r:
            r.whole_run(exclude_first=False, as_update_starts=outage, end_within=OUTAGE_S + 40)
            r.end()
        if proxy.tunnels == 0 or proxy.refused == 0:
            raise Failure(f"the run did not go through the proxy's outage: {proxy.tunnels} tunnels, "
                          f"{proxy.refused} CONNECTs answered 502")
        errors = [line for line in read_log(sample) if line.startswith("Error!")]
        if errors:
            raise Failure("files were lost to the proxy's outage:\n  " + "\n  ".join(errors))
        check_pack_installed(sample, "the run behind the proxy")
        print(f"rough: behind the proxy, {proxy.refused} CONNECTs answered 502 in a {OUTAGE_S} s outage, the run "
              f"took {time.monotonic() - began:.0f} s, no file lost")
    except Failure as e:
        harness.fail(str(e))
    finally:
        proxy.close()
        server.stop()
        sample.cleanup()
    print("rough network: two runs as expected")


if __name__ == "__main__":
    main()
