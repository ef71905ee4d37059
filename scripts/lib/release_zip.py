#!/usr/bin/python3
"""Packs the Windows folder and the players' read-me into the release zip, the same bytes on every
build of one commit: the entries in a fixed order (sorted by name), each with the same time (the
commit's, given as EPOCH), no owner, permissions or extra fields of the build machine, and one
compression level.

    release_zip.py FOLDER README EPOCH ZIP

The zip holds FOLDER's files under the folder's own name, with README beside them; README's lines
get Windows' line ends, for Notepad on older Windows.
"""
import sys
import time
import zipfile
from pathlib import Path

# Zip stores times from 1980 on, in local time without a zone: the commit's UTC time is used as it is.
ZIP_EPOCH = 315532800


def entry(name, epoch, is_dir=False):
    info = zipfile.ZipInfo(name, date_time=time.gmtime(max(epoch, ZIP_EPOCH))[:6])
    # Made on "MS-DOS": no Unix mode bits, only the directory attribute that Windows reads.
    info.create_system = 0
    info.external_attr = 0x10 if is_dir else 0
    info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
    return info


def players_text(data):
    """A text file as the zip holds it for players: Windows' line ends, for Notepad on older Windows."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def main():
    folder, readme, epoch, out = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), Path(sys.argv[4])
    top = folder.name
    files = {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    files[readme.name] = players_text(readme.read_bytes())
    tmp = out.with_name(out.name + ".tmp")
    with zipfile.ZipFile(tmp, "w", compresslevel=9) as z:
        z.writestr(entry(top + "/", epoch, is_dir=True), b"")
        for name in sorted(files):
            z.writestr(entry(f"{top}/{name}", epoch), files[name], compresslevel=9)
    tmp.replace(out)


if __name__ == "__main__":
    main()
