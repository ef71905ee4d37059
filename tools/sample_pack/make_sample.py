#!/usr/bin/python3
"""Makes the small sample sound pack and a sample VIPMud folder that is partly out of date.

  make_sample.py pack DIR          the pack as the server holds it
  make_sample.py vipmud DIR PACK   a VIPMud folder made from the pack in PACK: some files as in the
                                   pack, some older and different, some missing, one folder
                                   missing, one stale file the pack no longer holds, and a few of
                                   the player's own files that are none of the pack's business

The sound files are short tones written here (16-bit mono WAV), never real game sounds. Every
file gets a fixed modification time, so the pack list is the same on every run.
"""

import math
import os
import struct
import sys

# Modification times: the pack's files are a day newer than the out-of-date local copies.
PACK_TIME = 1_700_000_000
OLD_TIME = PACK_TIME - 86_400

MUD_FILE = ("renamethisto(character.mud to easy fix install the sound pack, see the read me for more "
            "information).mud")

# (path, frequency in Hz, length in ms) of the pack's sounds
SOUNDS = [
    ("Zarnith/combat/hit.wav", 880, 60),
    ("Zarnith/combat/miss.wav", 440, 80),
    ("Zarnith/música.wav", 523, 120),
    ("sounds/Zarnith/ambience/sea breeze.wav", 196, 150),
    ("sounds/Zarnith/ambience/deep/cave drip.wav", 1318, 40),
    ("sounds/Zarnith/ships/engine.wav", 110, 200),
    ("sounds/Zarnith/ships/horn.wav", 233, 160),
]

TEXTS = {
    "sounds.ini": "[sounds]\npath=sounds\\Zarnith\nvolume=80\n",
    "Zarnith.set": "#class {Zarnith} {open}\n#trigger {You are hit} {#play Zarnith\\combat\\hit.wav}\n"
                   "#trigger {You miss} {#play Zarnith\\combat\\miss.wav}\n#class {Zarnith} {close}\n",
    "ZarnithBufferlist.txt": "say\ntell\nchannels\ncombat\n",
    # a root file beyond the six fixed names, as hosts add them
    "Zarnith Bufferlist.txt": "say\ntell\nchannels\ncombat\nauction\n",
    "readme.txt": "Sample Zarnith sound pack for trying out packsync.\nVersion 2.\n",
    MUD_FILE: "#connect zarnith.invalid 4000\n#load Zarnith.set\n",
    "settings.set": "#var volume 80\n#var speech on\n",
}

FOLDERS = ["Zarnith", "Zarnith/combat", "sounds", "sounds/Zarnith", "sounds/Zarnith/ambience",
           "sounds/Zarnith/ambience/deep", "sounds/Zarnith/ships"]


def tone(freq, ms, rate=8000):
    n = rate * ms // 1000
    samples = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / rate)))
                       for i in range(n))
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(samples), b"WAVE", b"fmt ", 16, 1, 1,
                         rate, rate * 2, 2, 16, b"data", len(samples))
    return header + samples


def write(path, data, mtime):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def make_pack(root):
    for d in FOLDERS:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for rel, freq, ms in SOUNDS:
        write(os.path.join(root, rel), tone(freq, ms), PACK_TIME)
    for rel, text in TEXTS.items():
        write(os.path.join(root, rel), text.encode("utf-8"), PACK_TIME)


def make_vipmud(root, pack):
    def same(rel):
        with open(os.path.join(pack, rel), "rb") as f:
            write(os.path.join(root, rel), f.read(), PACK_TIME)

    def older(rel, data):
        write(os.path.join(root, rel), data, OLD_TIME)

    for d in ["Zarnith/combat", "sounds/Zarnith/ships"]:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    same("Zarnith/combat/hit.wav")
    older("Zarnith/combat/miss.wav", tone(300, 80))
    same("sounds/Zarnith/ships/engine.wav")
    older("sounds/Zarnith/ships/retired.wav", tone(150, 90))  # no longer in the pack
    same("sounds.ini")
    same("ZarnithBufferlist.txt")
    older("Zarnith.set", b"#class {Zarnith} {open}\n#class {Zarnith} {close}\n")
    older("readme.txt", b"Sample Zarnith sound pack for trying out packsync.\nVersion 1.\n")
    # the player's own things, which the updater must leave alone
    write(os.path.join(root, "character.mud"), b"#connect zarnith.invalid 4000\n", OLD_TIME)
    write(os.path.join(root, "logs", "session.txt"), b"You wake up on the deck.\n", OLD_TIME)
    write(os.path.join(root, "sounds", "other game", "beep.wav"), tone(1000, 30), OLD_TIME)


def main(argv):
    if len(argv) == 3 and argv[1] == "pack":
        make_pack(argv[2])
    elif len(argv) == 4 and argv[1] == "vipmud":
        make_vipmud(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
