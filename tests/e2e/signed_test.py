#!/usr/bin/python3
"""Whole runs of the real packsync binary built with a game host's minisign key, against the sample
pack server serving a manifest written by tools/write_pack_list.py and signed by
tools/sign_manifest.py with that key's secret half:

  1. a manifest signed by another key, altered by one byte, missing, or without its signature: the
     failure box, nothing changed, no file asked for;
  2. the signed manifest: a whole run puts the pack in place;
  3. an older signed manifest replayed, or another under the same sequence: the failure box,
     nothing asked for; so for a manifest signed for another pack (the host's test pack), and
     for one that names no pack;
  4. one file answered with an HTML page and status 200 (a CDN edge's error page): it is never
     installed, it is asked for again, and the run ends with its Error! line and the old file;
     every other change is made;
  5. a redeploy that gives every pack file a new time, content unchanged: no file is fetched, the
     end box says the pack is fully updated, the local times are set; the bytes on the link are
     the list and the manifest; the program without a key fetches nothing either when the host
     serves the manifest, and every file again from a host without one (as before manifests);
     a new sound of the same size that keeps an older date is fetched, and over an up-to-date
     pack the run after the one that installed it reads back that file alone, the next none;
  6. a sound put back in an older version (an older time, another size): it is fetched;
  7. the list in the spellings of a host's scripts, naming a file twice and a name with a line
     break, a folder at a file's path and a folder no file goes in: one fetch under the one
     spelling, an Error! line for each refused entry, the folder without files not made;
  8. a file of the pack list that the signed manifest does not hold: not fetched, one Error! line;
  9. a publication under way: the host's new manifest is served as the run asks for it, its
     signature only a second later (the pair copied by hand): no refusal box, the new pack in
     place.

  signed_test.py --binary build/tests/packsync_signed --plain-binary build/launcher/packsync \
                 --key-dir build/e2e/host-key --certs build/e2e --port 47813
"""

import ctypes
import json
import os
import shutil
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (END_CAPTION, FAILURE_CAPTION, REPO, UP_TO_DATE, Accessibility, Driver, Failure,  # noqa: E402
                     PackServer, Sample, describe_difference, snapshot)
from e2e_test import (FORGED, OWN, SPELLED_CHANGE, SPELLED_LOG, TWO_FAILED, check_log, check_tree,  # noqa: E402
                      read_log)

WRITER = os.path.join(REPO, "tools", "write_pack_list.py")
SIGNER = os.path.join(REPO, "tools", "sign_manifest.py")
MANIFEST_FAILURE = ("I couldn't make sure that the sound pack really comes from the game's server, so I haven't "
                    "changed anything. Please try again later, and if this keeps happening, tell the game's staff.")
FULLY = "I'm all done! You now have a fully updated soundpack! enjoy!"
ONE_FAILED = ("I'm finished, but I couldn't make 1 of the changes. Please write the log file and look for "
              "the lines that start with Error!")
WRONG = "sounds/Zarnith/ships/engine.wav"
CHANGED = "Zarnith/combat/hit.wav"
RESTORED = "Zarnith/combat/miss.wav"
UNLISTED = "Zarnith/combat/unlisted.wav"
NO_FILES = "Zarnith/made by the list"
THREE_FAILED = ("I'm finished, but I couldn't make 3 of the changes. Please write the log file and look for "
                "the lines that start with Error!")


class Host:
    """The host's side: the manifest beside the pack, and its signature."""

    def __init__(self, sample, key_dir, pack_list_url, folder="host"):
        self.sample = sample
        self.pack_list_url = pack_list_url
        self.dir = os.path.join(sample.dir, folder)
        os.makedirs(self.dir)
        self.key = os.path.join(key_dir, "host.key")
        self.pub = os.path.join(key_dir, "host.pub")
        self.manifest = os.path.join(self.dir, "soundpacklist.manifest")
        self.signature = self.manifest + ".minisig"

    def publish(self):
        """What the host runs at every pack change: write the list and the manifest, then sign."""
        harness.run([harness.PYTHON, WRITER, self.sample.pack, os.path.join(self.dir, "soundpacklist.json")])
        harness.run([harness.PYTHON, SIGNER, self.manifest, self.key, self.pub, self.pack_list_url])

    def sign_with(self, key, comment):
        if os.path.exists(self.signature):
            os.remove(self.signature)
        harness.run(["minisign", "-S", "-s", key, "-m", self.manifest, "-t", comment])


class Reads:
    """The files below a folder that anything reads while it is open (inotify's IN_ACCESS): what a
    run of the program reads of the pack, without tracing the program."""
    IN_ACCESS, IN_ISDIR, IN_NONBLOCK = 0x1, 0x40000000, 0o4000

    def __init__(self, top):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0:
            raise Failure(f"inotify_init1: errno {ctypes.get_errno()}")
        self.dirs = {}
        for folder, _, _ in os.walk(top):
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_ACCESS)
            if wd < 0:
                raise Failure(f"inotify_add_watch {folder}: errno {ctypes.get_errno()}")
            self.dirs[wd] = os.path.relpath(folder, top)

    def files(self):
        """The files read since the start, as paths below the folder; the watch ends."""
        seen, data = set(), b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
        os.close(self.fd)
        at = 0
        while at + 16 <= len(data):
            wd, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            at += 16 + size
            if name and not mask & self.IN_ISDIR:
                seen.add(os.path.normpath(os.path.join(self.dirs[wd], name)))
        return seen


def file_requests(server, since):
    return [r for r in server.records_of(server.request_log)[since:] if r.get("file") is not None]


def main():
    ap = harness.arguments()
    ap.add_argument("--plain-binary", required=True, help="the same program without a key")
    ap.add_argument("--key-dir", required=True, help="host.key and host.pub, the key built into --binary")
    args = ap.parse_args()
    harness.require_display()
    harness.make_ca(args.certs)
    sample = Sample(prefix="packsync-signed-")
    host = Host(sample, args.key_dir, f"https://127.0.0.1:{args.port}/soundpacklist.php")
    server = None
    try:
        a11y = Accessibility()

        def serve(**kw):
            nonlocal server
            if server:
                server.stop()
            server = PackServer(sample.pack, args.certs, port=args.port, manifest=host.dir, **kw).start()

        def refused(name):
            """A run that must end with the failure box and change nothing, asking for no file."""
            before = snapshot(sample.vipmud)
            asked = len(server.records_of(server.request_log))
            with Driver(args.binary, sample, a11y, name, shots=args.shots) as r:
                r.box("Stage 1", ["Return"])
                r.box(FAILURE_CAPTION, ["Return"], expected=MANIFEST_FAILURE)
                r.end()
            if snapshot(sample.vipmud) != before:
                raise Failure(f"{name}: the run changed the VIPMud folder:\n" +
                              describe_difference(snapshot(sample.vipmud), before))
            if file_requests(server, asked):
                raise Failure(f"{name}: files were asked for: {file_requests(server, asked)}")

        def whole(name, end_text=None, binary=None, nothing=False):
            asked = len(server.records_of(server.request_log))
            with Driver(binary or args.binary, sample, a11y, name, shots=args.shots) as r:
                if nothing:
                    # nothing to do: no list, one box says so
                    r.box("Stage 1", ["Return"])
                    r.box("Stage 2", ["Return"])
                    r.box(END_CAPTION, ["Return"], expected=UP_TO_DATE)
                else:
                    r.whole_run(exclude_first=False, end_text=end_text)
                r.end()
            return file_requests(server, asked)

        before = snapshot(sample.vipmud)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}

        # 1. Manifests that cannot be trusted.
        host.publish()
        good = open(host.manifest, "rb").read()
        good_sig = open(host.signature, "rb").read()
        serve()
        other = os.path.join(sample.dir, "other")
        harness.run(["minisign", "-G", "-W", "-p", other + ".pub", "-s", other + ".key"])
        host.sign_with(other + ".key", "sequence:99999999999")
        refused("another-key")
        # the host's own key, signed for its test pack
        host.sign_with(host.key, "sequence:99999999999\tpack:https://test.zarnith.example/soundpacklist.php")
        refused("another-pack")
        # the host's own key, for no pack named: it could be any pack's that the key signs
        host.sign_with(host.key, "sequence:99999999999\tfile:soundpacklist.manifest")
        refused("no-pack")
        with open(host.manifest, "wb") as f:
            # one bit of one byte of the first file's hash
            f.write(good[:40] + bytes([good[40] ^ 1]) + good[41:])
        with open(host.signature, "wb") as f:
            f.write(good_sig)
        refused("altered")
        with open(host.manifest, "wb") as f:
            f.write(good)
        os.remove(host.signature)
        refused("no-signature")
        with open(host.signature, "wb") as f:
            f.write(good_sig)
        os.remove(host.manifest)
        refused("no-manifest")
        with open(host.manifest, "wb") as f:
            f.write(good)

        # 2. The signed manifest: the whole pack.
        with open(host.signature, "wb") as f:
            f.write(good_sig)
        whole("signed")
        pack = snapshot(sample.pack)
        check_tree(sample, dict(pack) | own, "the signed run")
        store = os.path.join(sample.home, ".local", "share", "packsync", "pack-sequences.txt")
        if not os.path.exists(store):
            raise Failure(f"no sequence was recorded in {store}")

        # 3. An older signed manifest, replayed; another manifest under the same sequence.
        sequence = int(good_sig.split(b"sequence:")[1].split(b"\t")[0])
        host.sign_with(host.key, f"sequence:{sequence - 1}\tpack:{host.pack_list_url}")
        refused("replayed")
        with open(host.manifest, "ab") as f:
            f.write(b"# one more line\n")
        host.sign_with(host.key, f"sequence:{sequence}\tpack:{host.pack_list_url}")
        refused("same-sequence")
        with open(host.manifest, "wb") as f:
            f.write(good)

        # 4. A new pack in which two files change; one of them comes as an HTML page.
        for rel, extra in ((WRONG, b"v2"), (CHANGED, b"v2")):
            path = os.path.join(sample.pack, rel)
            with open(path, "ab") as f:
                f.write(extra)
            os.utime(path, (1_800_000_000, 1_800_000_000))
        host.publish()
        serve(wrong=WRONG)
        old = snapshot(sample.vipmud)[WRONG]
        asked = whole("wrong-bytes", end_text=ONE_FAILED)
        # in the pack list's order: Zarnith/ before sounds/
        check_log(sample, ["Success! Update " + CHANGED, "Error! Couldn't update " + WRONG], "the run with wrong bytes")
        now = snapshot(sample.vipmud)
        if now[WRONG] != old or now[CHANGED] != snapshot(sample.pack)[CHANGED]:
            raise Failure("the run with wrong bytes installed them, or not the good file")
        tries = [r for r in asked if r["file"] == WRONG]
        if len(tries) < 2:
            raise Failure(f"the file answered with an HTML page was asked for {len(tries)} times: {asked}")
        serve()
        whole("after-wrong-bytes")
        check_tree(sample, dict(snapshot(sample.pack)) | own, "the run after the wrong bytes")

        # 5. A redeploy: every pack file a day newer, the same bytes.
        sizes = 0
        for folder, _, files in os.walk(sample.pack):
            for f in files:
                p = os.path.join(folder, f)
                t = os.stat(p).st_mtime + 86_400
                os.utime(p, (t, t))
                sizes += os.path.getsize(p)
        host.publish()
        serve()
        last_log = read_log(sample)
        asked = whole("redeploy", nothing=True)
        if asked:
            raise Failure(f"the redeploy fetched files: {asked}")
        check_log(sample, last_log, "the redeploy (which writes no log)")
        for folder, _, files in os.walk(sample.pack):
            for f in files:
                rel = os.path.relpath(os.path.join(folder, f), sample.pack)
                local = os.path.join(sample.vipmud, rel)
                # a time in the future (the pack's changed files have one) goes no later than now
                # and a minute: a list's dates never leave a file newer than the host's next stamp
                want = min(os.stat(os.path.join(folder, f)).st_mtime, time.time())
                if os.path.exists(local) and os.stat(local).st_mtime < want - 1:
                    raise Failure(f"the redeploy left {rel} with its old time")
                if os.path.exists(local) and os.stat(local).st_mtime > time.time() + 61:
                    raise Failure(f"the redeploy set {rel} to a time in the future")
        on_link = sum(os.path.getsize(os.path.join(host.dir, n)) for n in
                      ("soundpacklist.json", "soundpacklist.manifest", "soundpacklist.manifest.minisig"))

        # The same redeploy again for the program without a key: with the manifest it fetches
        # nothing either; from a host without one (today's) it fetches every file again.
        def redeploy():
            for folder, _, files in os.walk(sample.pack):
                for f in files:
                    p = os.path.join(folder, f)
                    t = os.stat(p).st_mtime + 86_400
                    os.utime(p, (t, t))
            host.publish()
        redeploy()
        serve()
        asked = whole("redeploy-unsigned", binary=args.plain_binary, nothing=True)
        if asked:
            raise Failure(f"the redeploy with an unsigned manifest fetched files: {asked}")
        redeploy()
        server.stop()
        server = PackServer(sample.pack, args.certs, port=args.port).start()
        asked = whole("redeploy-today", binary=args.plain_binary, end_text=None)
        fetched = sum(os.path.getsize(os.path.join(sample.pack, r["file"])) for r in asked)
        if len(asked) != sum(len(files) for _, _, files in os.walk(sample.pack)):
            raise Failure(f"without a manifest the redeploy fetched {len(asked)} files, not every one")
        print(f"redeploy: {on_link} bytes on the link (the list, the manifest and its signature), no file; "
              f"without a manifest {fetched} bytes of files besides the list ({len(asked)} files, {sizes} bytes in the pack)")

        # 5b. The host copies in a new sound of the same size that keeps an older date: the signed
        #     hash decides, and it is fetched. The run after reads back only the file it installed
        #     (not flushed before its rename); the run after that reads no file of the pack at all.
        serve()
        whole("verified-once", nothing=True)
        path = os.path.join(sample.pack, CHANGED)
        with open(path, "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([first[0] ^ 0x20]))
        os.utime(path, (1_600_000_000, 1_600_000_000))
        host.publish()
        serve()
        asked = whole("same-size-older-date")
        check_log(sample, ["Success! Update " + CHANGED], "the run with a new sound of the same size and an older date")
        check_tree(sample, dict(snapshot(sample.pack)) | own, "the run with a new sound of the same size and an older date")
        if [r["file"] for r in asked] != [CHANGED]:
            raise Failure(f"the run with a new sound of the same size asked for {asked}")
        pack_files = {os.path.relpath(os.path.join(folder, f), sample.pack)
                      for folder, _, files in os.walk(sample.pack) for f in files}
        for name, want in (("after-an-install", {CHANGED}), ("up-to-date", set())):
            reads = Reads(sample.vipmud)
            asked = whole(name, nothing=True)
            read = reads.files() & pack_files
            if asked or read != want:
                raise Failure(f"the {name} run read {sorted(read) or 'nothing'} of the pack, not "
                              f"{sorted(want) or 'nothing'}, and asked for {asked}")
        print(f"an up-to-date pack of {len(pack_files)} files: the run after an install reads back that file, "
              "the next one no file of the pack")

        # 6. A sound put back in an older version: an older time, another size.
        path = os.path.join(sample.pack, RESTORED)
        with open(path, "wb") as f:
            f.write(b"RIFF an older, shorter version")
        os.utime(path, (1_600_000_000, 1_600_000_000))
        host.publish()
        serve()
        asked = whole("restored")
        check_log(sample, ["Success! Update " + RESTORED], "the run with a restored older version")
        check_tree(sample, dict(snapshot(sample.pack)) | own, "the run with a restored older version")

        # 6b. The list in the spellings of a host's scripts, naming a file twice and a name with a
        #     line break, with a folder's entry at a file's path and one for a folder that no file of
        #     the manifest goes in: the changed file is fetched once under its one spelling, checked
        #     against the manifest and kept; each refused entry has one Error! line; the folder
        #     without files is not made.
        path = os.path.join(sample.pack, SPELLED_CHANGE)
        with open(path, "ab") as f:
            f.write(b"v3")
        os.utime(path, (1_900_000_000, 1_900_000_000))
        host.publish()
        extra = os.path.join(sample.dir, "extra-entries.json")
        with open(extra, "w", encoding="utf-8") as f:
            json.dump([[SPELLED_CHANGE.replace("/", "\\"), 1_700_000_000], [FORGED, 1_700_000_000],
                       [RESTORED, "directory"], [NO_FILES, "directory"]], f)
        serve(spell=True, append=extra)
        asked = whole("spellings", end_text=THREE_FAILED)
        check_log(sample, SPELLED_LOG + ["Error! Could not create directory " + RESTORED],
                  "the run over a list in a host's spellings")
        check_tree(sample, dict(snapshot(sample.pack)) | own, "the run over a list in a host's spellings")
        if [r["file"] for r in asked] != [SPELLED_CHANGE]:
            raise Failure(f"the run over a list in a host's spellings asked for {asked}")
        serve()

        # 7. A file in the pack list that the signed manifest does not hold: not fetched, one
        #    Error! line, counted in the end box.
        with open(os.path.join(sample.pack, UNLISTED), "wb") as f:
            f.write(b"RIFF not in the manifest")
        asked = whole("unlisted", end_text=ONE_FAILED)
        check_log(sample, ["Error! Couldn't update " + UNLISTED], "the run with a file the manifest does not hold")
        if asked or os.path.exists(os.path.join(sample.vipmud, UNLISTED)):
            raise Failure(f"the file the manifest does not hold was fetched: {asked}")

        # 8. The next pack's manifest and signature, copied one second apart while a run asks for
        #    them: the pair does not match at first, and the run looks again rather than refuse.
        path = os.path.join(sample.pack, CHANGED)
        with open(path, "ab") as f:
            f.write(b"v3")
        os.utime(path, (1_900_000_000, 1_900_000_000))
        following = Host(sample, args.key_dir, host.pack_list_url, "host-next")
        shutil.copy(host.signature, following.signature)  # its sequence goes on from the last one
        following.publish()
        serve(swap_manifest=following.dir)
        whole("publication-under-way")
        check_log(sample, ["Success! Update " + CHANGED, "Success! Update " + UNLISTED],
                  "the run during a publication")
        check_tree(sample, dict(snapshot(sample.pack)) | own, "the run during a publication")
    except Failure as e:
        harness.fail(str(e))
    finally:
        if server:
            server.stop()
        sample.cleanup()
    print("signed pack: refused manifests, a whole run, wrong bytes, a redeploy, a restored file and an unlisted "
          "one as expected")


if __name__ == "__main__":
    main()
