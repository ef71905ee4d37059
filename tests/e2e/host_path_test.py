#!/usr/bin/python3
"""A game host's path, run with the commands of the hosts' guide itself (docs/hosting.md), read out
of it so that the guide cannot drift from what works: the key, the build's key setting, the first
publication, scripts/check-host, a player's whole run, a pack change published while a player's
run is under way, a second publication, a release and the rehearsal's driven run
(scripts/rehearse); then check-host against the same kit
broken three ways (a wrong byte on the CDN, a missing signature, a stale release.json).

The web server is the guide's nginx configuration with php-fpm, as in static_test, serving the
site folder that the guide's publish commands write. The guide's host name becomes 127.0.0.1:PORT
and its home folder a scratch one; nothing else of a command is changed.

  host_path_test.py --binary build/tests/packsync_signed --check-binary build/hostcheck/packsync_check \
                    --key-dir build/e2e/host-key --certs build/e2e --port 47813

The binary must have been built with the key pair of --key-dir and as for e2e_test.py.
"""

import io
import os
import re
import shutil
import subprocess
import sys
import threading
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import REPO, Accessibility, Driver, Failure, Sample, snapshot  # noqa: E402
from e2e_test import OWN, check_tree  # noqa: E402
from static_test import HOSTING, cdn_config, site_config, start_nginx, start_php_fpm  # noqa: E402

HOST = "packs.zarnith.example"


def guide_commands():
    """Every command of the guide's indented blocks, continuation lines joined."""
    with open(HOSTING, encoding="utf-8") as f:
        lines = f.read().splitlines()
    commands, current = [], None
    for line in lines:
        m = re.match(r"^ {4,}(\S.*)$", line)
        if current is not None:
            current += " " + line.strip().rstrip("\\").strip()
            if not line.rstrip().endswith("\\"):
                commands.append(current)
                current = None
            continue
        if m and not line.lstrip().startswith(("#", "-", "|", "{")):
            text = m.group(1)
            if text.rstrip().endswith("\\"):
                current = text.rstrip().rstrip("\\").strip()
            else:
                commands.append(text.strip())
    return commands


def guide_command(prefix, containing=""):
    found = [c for c in guide_commands() if c.startswith(prefix) and containing in c]
    if not found:
        raise Failure(f"docs/hosting.md gives no command starting {prefix!r}" +
                      (f" with {containing!r}" if containing else ""))
    return found[0]


class Host:
    """The host's machine: a home of its own, the repository as the working folder."""

    def __init__(self, sample, args):
        self.home = os.path.join(sample.dir, "host-home")
        os.makedirs(self.home)
        self.args = args
        self.site = os.path.join(self.home, "zarnith-site")
        self.pack = os.path.join(self.home, "zarnith-pack")

    def run(self, command, stdin=None, check=True):
        """A command of the guide, as the host types it, with the test's host name in place."""
        command = command.replace(f"https://{HOST}", f"https://127.0.0.1:{self.args.port}")
        env = dict(os.environ, HOME=self.home, PACKSYNC_CHECK_BINARY=self.args.check_binary)
        r = subprocess.run(["bash", "-c", command], cwd=REPO, env=env, input=stdin, capture_output=True,
                           text=True, timeout=120)
        if check and r.returncode != 0:
            raise Failure(f"the guide's command failed ({r.returncode}): {command}\n{r.stdout}{r.stderr}")
        return r

    def check(self, want_failed=None):
        """The guide's check-host with the private CA; want_failed: the checks that must fail."""
        command = guide_command("scripts/check-host https://") + f" --ca-file {self.args.certs}/ca.pem"
        r = self.run(command, check=False)
        failed = re.findall(r"^FAIL  (.+?):", r.stdout, re.M)
        if (r.returncode != 0) != bool(want_failed) or failed != (want_failed or []) or \
                not re.search(r"^\d+ checks, \d+ failed", r.stdout, re.M):
            raise Failure(f"check-host ended {r.returncode}, failing {failed}, where {want_failed or 'none'} "
                          f"should fail:\n{r.stdout}{r.stderr}")
        return r.stdout


def player_run(args, sample, a11y, name):
    """A player's whole run; the refusal box, or any other, fails it."""
    with Driver(args.binary, sample, a11y, name, shots=args.shots) as r:
        r.whole_run(exclude_first=False)
        r.end()


def fake_release_zip(folder, key_line):
    """A release zip as scripts/windows-build names it, whose program.dll carries the key: what
    the release tools look at (the Windows build itself is scripts/test's and wine-self-update's)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "packsync-1.1-windows-x64.zip")
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr("packsync/app/1.1/program.dll", b"MZ\0fake program\0" + key_line.encode() + b"\0")
        z.writestr("packsync/Read me.txt", "release 1.1\n")
    with open(path, "wb") as f:
        f.write(data.getvalue())
    return path


def main():
    ap = harness.arguments()
    ap.add_argument("--check-binary", required=True, help="the host's check, packsync_check")
    ap.add_argument("--key-dir", required=True, help="host.key and host.pub, the key built into --binary")
    args = ap.parse_args()
    args.check_binary = os.path.abspath(args.check_binary)
    args.certs = os.path.abspath(args.certs)
    harness.require_display()
    harness.make_ca(args.certs)
    sample = Sample(prefix="packsync-host-")
    host = Host(sample, args)
    procs = []
    try:
        a11y = Accessibility()

        # The key first: the guide's command makes the pair (minisign asks for a password twice).
        host.run(guide_command("mkdir -p ~/zarnith-keys && minisign -G"), stdin="a password\na password\n")
        keys = os.path.join(host.home, "zarnith-keys")
        for name in ("zarnith.pub", "zarnith.key"):
            if not os.path.isfile(os.path.join(keys, name)):
                raise Failure(f"the guide's key command made no {name}")
        # The program under test was built with the build folder's pair, made the same way without
        # a password; it takes the place of the new pair.
        shutil.copy(os.path.join(args.key_dir, "host.pub"), os.path.join(keys, "zarnith.pub"))
        shutil.copy(os.path.join(args.key_dir, "host.key"), os.path.join(keys, "zarnith.key"))

        # Every build command of the guide carries the key, and what it gives is the key built
        # into the program.
        builds = [c for c in guide_commands() if c.startswith(("scripts/windows-build", "cmake -S"))]
        if not builds or any('-DPACKSYNC_PACK_KEY="$(sed -n 2p ~/zarnith-keys/zarnith.pub)"' not in c for c in builds):
            raise Failure(f"a build command of docs/hosting.md lacks the key: {builds}")
        key_line = host.run('echo "$(sed -n 2p ~/zarnith-keys/zarnith.pub)"').stdout.strip()
        folder = os.path.dirname(os.path.abspath(args.binary))
        program = [os.path.join(folder, n) for n in os.listdir(folder) if n == os.path.basename(args.binary) or
                   n.startswith("libprogram")]
        if not any(key_line.encode() in open(p, "rb").read() for p in program):
            raise Failure("the key the guide's build command gives is not the one in the program")

        # The web server: the guide's configuration over the site folder that publishing writes.
        web = os.path.join(sample.dir, "nginx")
        reports = os.path.join(sample.dir, "reports")
        os.makedirs(web)
        os.makedirs(reports)
        php, php_socket = start_php_fpm(web)
        procs.append(php)
        site = site_config(host.site, args.certs, args.port, os.path.join(web, "pack.sock"), php_socket, reports)
        nginx = start_nginx(web, site, args.port)
        procs.append(nginx)

        # The tools alone, as the manifest's section gives them: the output folder is made, "sign
        # again" comes only when the manifest changed, and nothing is written into the source tree.
        shutil.copytree(sample.pack, host.pack)
        write = guide_command("tools/write_pack_list.py ~/zarnith-pack ~/zarnith-out/")
        sign = guide_command("tools/sign_manifest.py ~/zarnith-out/")
        steps = [(write, None), (sign, None), (write, "did not change"),
                 (f"echo more >> ~/zarnith-pack/readme.txt && {write}", "Now sign the manifest again")]
        for command, says in steps:
            out = host.run(command).stdout
            if says and says not in out:
                raise Failure(f"{command} did not say {says!r}: {out}")
        into_source = host.run(write.replace("~/zarnith-out/", "release/"), check=False)
        if into_source.returncode == 0 or into_source.stderr.count("\n") != 1 or \
                os.path.exists(os.path.join(REPO, "release", "soundpacklist.json")):
            raise Failure(f"write_pack_list.py wrote into the source tree: {into_source.stderr}")
        shutil.rmtree(host.pack)

        # The first publication, checked, and a player's whole run.
        shutil.copytree(sample.pack, host.pack)
        publish = guide_command("tools/publish_pack.py ~/zarnith-pack ~/zarnith-site")
        host.run(publish)
        out = host.check()
        if "--    release: no release.json" not in out:
            raise Failure(f"check-host did not say that there is no release yet:\n{out}")
        before = snapshot(sample.vipmud)
        own = {k: before[k] for k in before if any(k == o or o.startswith(k + "/") for o in OWN)}
        player_run(args, sample, a11y, "host-first")
        check_tree(sample, dict(snapshot(host.pack)) | own, "the player's first run")
        first_pack = dict(snapshot(host.pack))

        # A pack change, published while a player's run is under way: the guide's order (change
        # the file with a newer time, publish), three publications back to back beside the run.
        # The player has also lost a file, so that the run has work whether it sees the old pack
        # or the new one.
        changed = os.path.join(host.pack, "Zarnith", "combat", "hit.wav")
        with open(changed, "ab") as f:
            f.write(b" a newer hit")
        os.utime(changed, (2_000_000_000, 2_000_000_000))
        lost = "sounds/Zarnith/ships/engine.wav"
        os.remove(os.path.join(sample.vipmud, lost))
        errors = []

        def publish_meanwhile():
            try:
                for _ in range(3):
                    host.run(publish)
            except Failure as e:
                errors.append(str(e))

        publisher = threading.Thread(target=publish_meanwhile)
        publisher.start()
        try:
            player_run(args, sample, a11y, "host-during-publication")
        finally:
            publisher.join()
        if errors:
            raise Failure(errors[0])
        new_pack = dict(snapshot(host.pack))
        seen = dict(snapshot(sample.vipmud))
        if seen not in (first_pack | own, new_pack | own):
            raise Failure("the run during the publication left a mix of the two packs")
        if len(os.listdir(os.path.join(host.site, "versions"))) != 3:
            raise Failure(f"publishing keeps {os.listdir(os.path.join(host.site, 'versions'))}, not the three newest")

        # The second publication checked, and the next run brings the new pack.
        host.check()
        if seen != new_pack | own:
            player_run(args, sample, a11y, "host-after-publication")
        check_tree(sample, new_pack | own, "the run after the second publication")

        # A release, published with the guide's command, and checked.
        builds = os.path.join(sample.dir, "build-mingw")
        fake_release_zip(builds, key_line)
        release = guide_command("tools/publish_release.py build-mingw/")
        host.run(release.replace("build-mingw/", builds + "/"))
        out = host.check()
        if not re.search(r"^ok    release\.json and its signature: version 1\.1", out, re.M):
            raise Failure(f"check-host did not check the release:\n{out}")

        # The rehearsal's driven run of a player's program, on a display of its own.
        rehearse = guide_command("scripts/rehearse build-rehearsal/launcher/packsync")
        r = host.run(rehearse.replace("build-rehearsal/launcher/packsync", os.path.abspath(args.binary)))
        if "== packsync ended with status 0" not in r.stdout or "I'm all done!" not in r.stdout:
            raise Failure(f"the rehearsal's driven run did not end well:\n{r.stdout}{r.stderr}")

        # Broken three ways, each on its own, each named by its own FAIL line.
        served_zip = os.path.join(host.site, "packsync", "packsync-1.1-windows-x64.zip")
        kept = open(served_zip, "rb").read()
        fake_release_zip(os.path.join(sample.dir, "rebuilt"), key_line + " ")
        shutil.copy(os.path.join(sample.dir, "rebuilt", "packsync-1.1-windows-x64.zip"), served_zip)
        host.check(["the release's zip"])
        with open(served_zip, "wb") as f:
            f.write(kept)

        signature = os.path.join(host.site, "current", "soundpacklist.manifest.minisig")
        os.rename(signature, signature + ".away")
        host.check(["the manifest and its signature"])
        os.rename(signature + ".away", signature)

        cdn = os.path.join(sample.dir, "cdn")
        shutil.copytree(os.path.join(host.site, "current", "pack"), cdn)
        wrong = os.path.join(cdn, "Zarnith", "combat", "hit.wav")
        data = bytearray(open(wrong, "rb").read())
        data[len(data) // 2] ^= 1
        with open(wrong, "wb") as f:
            f.write(bytes(data))
        nginx.terminate()
        nginx.wait(10)
        shutil.rmtree(web + "/temp")
        procs[-1] = nginx = start_nginx(web, cdn_config(site, cdn, args.port), args.port)
        out = host.check(["every file"])
        if "Zarnith/combat/hit.wav" not in out:
            raise Failure(f"check-host did not name the file with the wrong byte:\n{out}")
    except Failure as e:
        harness.fail(str(e))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        sample.cleanup()
    print("host path: the guide's key, build setting, publications, check-host, a player's runs (one during a "
          "publication) and a release as docs/hosting.md gives them; check-host failed a wrong byte on the CDN, "
          "a missing signature and a stale release.json, each on its own line")


if __name__ == "__main__":
    main()
