#!/usr/bin/python3
"""Signs the pack manifest with the game host's minisign key, for a packsync built with that key.

    sign_manifest.py MANIFEST SECRET_KEY PUBLIC_KEY PACK

MANIFEST is the soundpacklist.manifest that tools/write_pack_list.py wrote; SECRET_KEY the
zarnith.key of `minisign -G` (kept off the web server); PUBLIC_KEY the zarnith.pub that the
program was built with (its file, or its base64 line as given to PACKSYNC_PACK_KEY); PACK the pack
the manifest is for: the pack list's URL as the program is built with it
(https://PACK_HOST/soundpacklist.php), or the name given to PACKSYNC_PACK_NAME. It writes
MANIFEST.minisig with the trusted comment "sequence:N", N the current Unix time or one more than
the last signature's, whichever is greater, and "pack:PACK": the program refuses a manifest older
than the newest it has seen, another manifest under the same sequence, and a manifest for any
other pack (a test pack signed with the same key) or for none. A key whose public half is not
PUBLIC_KEY is refused, and nothing is written, since every player's program would refuse that
signature.
"""
import os
import re
import subprocess
import sys
import time


def public_line(arg):
    if os.path.isfile(arg):
        with open(arg, encoding="utf-8") as f:
            lines = [l.strip() for l in f if l.strip() and not l.startswith("untrusted comment:")]
        return lines[0] if lines else ""
    return arg.strip()


def last_sequence(sig):
    try:
        with open(sig, encoding="utf-8", errors="replace") as f:
            m = re.search(r"^trusted comment: .*?\bsequence:(\d+)", f.read(), re.M)
        return int(m.group(1)) if m else 0
    except OSError:
        return 0


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    manifest, secret, public, pack = sys.argv[1], sys.argv[2], public_line(sys.argv[3]), sys.argv[4]
    if not pack or any(c.isspace() for c in pack):
        sys.exit(f"sign_manifest.py: the pack's URL or name may not be empty or hold white space: {pack!r}")
    if not os.path.isfile(manifest):
        sys.exit(f"sign_manifest.py: no such manifest: {manifest}")
    if not os.path.isfile(secret):
        sys.exit(f"sign_manifest.py: no such secret key: {secret}")
    if not public.startswith("RW"):
        sys.exit(f"sign_manifest.py: {sys.argv[3]} is no minisign public key (its file, or its line starting with RW)")
    sig = manifest + ".minisig"
    sequence = max(int(time.time()), last_sequence(sig) + 1)
    tmp = f"{sig}.tmp-{os.getpid()}"
    try:
        # minisign asks for the key's password on the terminal, if it has one
        r = subprocess.run(["minisign", "-S", "-s", secret, "-m", manifest, "-x", tmp,
                            "-t", f"sequence:{sequence}\tfile:{os.path.basename(manifest)}\tpack:{pack}"])
        if r.returncode != 0:
            sys.exit("minisign could not sign the manifest")
        r = subprocess.run(["minisign", "-V", "-q", "-P", public, "-x", tmp, "-m", manifest],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"{secret} is not the key whose public half is {public}: the program would refuse "
                     "this signature, so nothing was written")
        os.replace(tmp, sig)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    print(f"{sig}: sequence {sequence}")


if __name__ == "__main__":
    main()
