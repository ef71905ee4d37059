#!/usr/bin/python3
"""Writes the pack list of a pack folder to a file, for a web server or CDN to serve as it is.

    write_pack_list.py PACK_FOLDER LIST_FILE

LIST_FILE gets the pack list byte for byte as the program reads it (the same bytes that the sample
server, tools/pack_server.py, sends for that folder), and LIST_FILE.gz its gzip form, for nginx's
gzip_static (or a CDN) to send to clients that accept gzip. Both are written beside their final
names and renamed into place, so a server never hands out half a list. Run it again whenever the
pack changes: every file's stamp is its modification time in PACK_FOLDER.
"""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pack_server import pack_list_bytes  # noqa: E402


def write(path, data):
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    pack, out = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    if not os.path.isdir(pack):
        sys.exit(f"{sys.argv[1]} is not a folder")
    # The list would name itself, and every client would fetch it as a pack file.
    if os.path.commonpath([pack, out]) == pack:
        sys.exit(f"{sys.argv[2]} lies inside the pack folder; write it beside it")
    body = pack_list_bytes(pack)
    write(out, body)
    # mtime 0 and no file name in the header: the same pack gives the same .gz
    write(out + ".gz", gzip.compress(body, compresslevel=9, mtime=0))
    print(f"{out}: {len(body)} bytes; {out}.gz: {os.path.getsize(out + '.gz')} bytes")


if __name__ == "__main__":
    main()
