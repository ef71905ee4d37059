#!/usr/bin/python3
"""Writes the pack list and the pack manifest of a pack folder, for a web server or CDN to serve as they are.

    write_pack_list.py PACK_FOLDER LIST_FILE

LIST_FILE gets the pack list byte for byte as the program reads it (the same bytes that the sample
server, tools/pack_server.py, sends for that folder), and LIST_FILE.gz its gzip form, for nginx's
gzip_static (or a CDN) to send to clients that accept gzip. Beside LIST_FILE goes
soundpacklist.manifest: every pack file's SHA-256, size and path, one line each, tab-separated
(sign it then with tools/sign_manifest.py). Every file is written beside its final name and
renamed into place, so a server never hands out half a list or half a manifest. Run it again
whenever the pack changes: every file's stamp is its modification time in PACK_FOLDER.
"""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_output import output_folder  # noqa: E402
from pack_server import manifest_bytes, pack_list_bytes  # noqa: E402

MANIFEST_NAME = "soundpacklist.manifest"


def write_temp(path, data):
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    return tmp


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    pack, out = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    if not os.path.isdir(pack):
        sys.exit(f"write_pack_list.py: {sys.argv[1]} is not a folder")
    # The list would name itself, and every client would fetch it as a pack file.
    if os.path.commonpath([pack, out]) == pack:
        sys.exit(f"{sys.argv[2]} lies inside the pack folder; write it beside it")
    manifest = os.path.join(os.path.dirname(out), MANIFEST_NAME)
    if manifest == out:
        sys.exit(f"the pack list may not be named {MANIFEST_NAME}")
    output_folder("write_pack_list.py", os.path.dirname(out))
    try:
        with open(manifest, "rb") as f:
            before = f.read()
    except OSError:
        before = None
    body = pack_list_bytes(pack)
    try:
        listed = manifest_bytes(pack)
    except ValueError as e:
        sys.exit(str(e))
    # Everything is written first and then renamed in one go, the manifest before the list: a
    # client never sees a list whose files the manifest does not hold for longer than two renames.
    # mtime 0 and no file name in the gzip header: the same pack gives the same .gz
    temps = [(write_temp(manifest, listed), manifest),
             (write_temp(out + ".gz", gzip.compress(body, compresslevel=9, mtime=0)), out + ".gz"),
             (write_temp(out, body), out)]
    for tmp, final in temps:
        os.replace(tmp, final)
    files = listed.count(b"\n") - 1
    print(f"{out}: {len(body)} bytes; {out}.gz: {os.path.getsize(out + '.gz')} bytes; "
          f"{manifest}: {len(listed)} bytes, {files} files")
    if os.path.exists(manifest + ".minisig"):
        if before == listed:
            print(f"The manifest did not change: {manifest}.minisig still holds for it.")
        else:
            print(f"Now sign the manifest again: {manifest}.minisig is for the last one (tools/sign_manifest.py).")


if __name__ == "__main__":
    main()
