#!/usr/bin/python3
"""Publishes a release of the program in one step: the zip, release.json and its signature go
into a folder of their own, and one link then switches what https://PACK_HOST/packsync/ serves.

    publish_release.py ZIP SITE_FOLDER SECRET_KEY

ZIP is build-mingw/packsync-VERSION-windows-x64.zip; SITE_FOLDER the folder that nginx serves the
pack from (/srv/zarnith); SECRET_KEY your minisign secret key. tools/write_release.py writes the
three files into SITE_FOLDER/releases/VERSION/ (and refuses, writing nothing, a zip without a key
or a key that is not the one built in); then the link SITE_FOLDER/packsync is replaced with one
to that folder, in one rename, so that a player's program never sees release.json and a
signature of two different releases. Earlier releases' folders stay.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_output import output_folder  # noqa: E402
from publish_pack import switch_link  # noqa: E402

TOOLS = os.path.dirname(os.path.abspath(__file__))
ZIP_NAME = re.compile(r"^packsync-([0-9]+(?:\.[0-9]+)*)-windows-x64\.zip$")


def fail(text):
    sys.exit(f"publish_release.py: {text}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip())
    zip_path, site, secret = sys.argv[1:]
    m = ZIP_NAME.match(os.path.basename(zip_path))
    if not m:
        fail(f"{os.path.basename(zip_path)} is not named packsync-VERSION-windows-x64.zip")
    output_folder("publish_release.py", site)
    link = os.path.join(site, "packsync")
    if os.path.exists(link) and not os.path.islink(link):
        fail(f"{link} is there and is no link: move its files into {site}/releases/VERSION/ first")
    folder = os.path.join("releases", m.group(1))
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "write_release.py"), zip_path, secret,
                        os.path.join(site, folder)])
    if r.returncode != 0:
        fail("nothing was published; the served release is as it was")
    switch_link(site, "packsync", folder)
    print(f"{link} now points to {folder}.")


if __name__ == "__main__":
    main()
