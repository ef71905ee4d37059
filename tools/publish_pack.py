#!/usr/bin/python3
"""Publishes a pack change in one step: the pack, its list, its manifest and the manifest's
signature go into a new folder of their own, and one link then switches the served pack to it.

    publish_pack.py PACK_FOLDER SITE_FOLDER SECRET_KEY PUBLIC_KEY PACK

PACK_FOLDER is the pack as you keep it; SITE_FOLDER the folder that nginx serves the pack from
(/srv/zarnith); SECRET_KEY and PUBLIC_KEY your minisign key pair (~/zarnith-keys/zarnith.key and
zarnith.pub; minisign asks for the key's password); PACK the pack the signature is for, the pack
list's URL as the program is built with it (https://PACK_HOST/soundpacklist.php) or the name given
to PACKSYNC_PACK_NAME (tools/sign_manifest.py). It makes SITE_FOLDER/versions/TIME/ holding
pack/ (a copy of PACK_FOLDER, file times kept), soundpacklist.json and its .gz,
soundpacklist.manifest and soundpacklist.manifest.minisig, and then replaces the link
SITE_FOLDER/current with one to that folder, in one rename. A player's run that starts at any
moment gets the old list, manifest and signature or the new ones, never a mix. The three newest
versions are kept (a run that began before the switch may still fetch files of the last one);
older ones are deleted.

Nothing is switched when any step fails: the served pack stays as it was.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_output import output_folder  # noqa: E402

TOOLS = os.path.dirname(os.path.abspath(__file__))
KEEP = 3
SIGNATURE = "soundpacklist.manifest.minisig"


def fail(text):
    sys.exit(f"publish_pack.py: {text}")


def switch_link(site, name, target):
    """SITE/name becomes a link to target (relative to site), in one rename."""
    tmp = os.path.join(site, f".{name}.new-{os.getpid()}")
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, os.path.join(site, name))


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__.strip())
    pack, site, secret, public, named = sys.argv[1:]
    if not os.path.isdir(pack):
        fail(f"{pack} is not a folder")
    for path, what in ((secret, "secret key"), (public, "public key")):
        if not os.path.isfile(path):
            fail(f"no such {what}: {path}")
    output_folder("publish_pack.py", site)
    site = os.path.realpath(site)
    if os.path.commonpath([os.path.realpath(pack), site]) in (os.path.realpath(pack), site):
        fail(f"{pack} and {site} lie one inside the other; keep the pack and the served folder apart")
    current = os.path.join(site, "current")
    if os.path.exists(current) and not os.path.islink(current):
        fail(f"{current} is there and is no link: move it away first (it would be replaced)")
    versions = os.path.join(site, "versions")
    os.makedirs(versions, exist_ok=True)
    name = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    n = 1
    while os.path.lexists(os.path.join(versions, name)):
        n += 1
        name = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()) + f"-{n}"
    work = os.path.join(versions, f".{name}.part")
    final = os.path.join(versions, name)
    try:
        # a copy, not the folder itself: the pack can be edited again while this one is served
        shutil.copytree(pack, os.path.join(work, "pack"))
        # the last signature's sequence goes on in the new one
        if os.path.isfile(os.path.join(current, SIGNATURE)):
            shutil.copy(os.path.join(current, SIGNATURE), os.path.join(work, SIGNATURE))
        for command in ([sys.executable, os.path.join(TOOLS, "write_pack_list.py"), os.path.join(work, "pack"),
                         os.path.join(work, "soundpacklist.json")],
                        [sys.executable, os.path.join(TOOLS, "sign_manifest.py"),
                         os.path.join(work, "soundpacklist.manifest"), secret, public, named]):
            r = subprocess.run(command, stdout=subprocess.PIPE, text=True)
            if r.returncode != 0:
                fail("nothing was published; the served pack is as it was")
        os.rename(work, final)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    switch_link(site, "current", os.path.join("versions", name))
    kept = sorted(v for v in os.listdir(versions) if not v.startswith("."))
    for old in kept[:-KEEP]:
        shutil.rmtree(os.path.join(versions, old))
    files = sum(len(f) for _, _, f in os.walk(os.path.join(final, "pack")))
    print(f"Published {files} files as {final}; {current} now points to it.")


if __name__ == "__main__":
    main()
