#!/usr/bin/python3
"""Writes the release manifest for a release zip that scripts/windows-build made, signs it with the
game host's minisign key, and puts zip, manifest and signature into the folder that the host
serves as https://PACK_HOST/packsync/.

    write_release.py ZIP SECRET_KEY OUT_FOLDER

ZIP is build-mingw/packsync-VERSION-windows-x64.zip; SECRET_KEY the host's minisign secret key
(minisign asks for its password). OUT_FOLDER gets, in this order: the zip, then
release.json.minisig and release.json, each written beside its final name and renamed into place.

release.json is one JSON object on one line:

    {"version": "1.1", "zip": "packsync-1.1-windows-x64.zip", "size": 12345678, "sha256": "<64 hex>"}

It refuses, and writes nothing, when the zip's program has no key built in (it would never update
itself) or when SECRET_KEY is not the secret half of the key built into the zip's program: the
signature is made in a scratch folder and checked with `minisign -V` against the key found in the
zip's program.dll before anything is put in place.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_output import in_source_tree, output_folder  # noqa: E402

# A minisign public key's base64 line: "Ed", the key id and the key, 42 bytes.
KEY_LINE = re.compile(rb"RW[A-Za-z0-9+/]{54}")
ZIP_NAME = re.compile(r"^packsync-([0-9]+(?:\.[0-9]+)*)-windows-x64\.zip$")


def fail(text):
    sys.exit(f"write_release.py: {text}")


def built_in_key(zip_path):
    """The key built into the zip's program, or None."""
    with zipfile.ZipFile(zip_path) as z:
        names = [n for n in z.namelist() if n.lower().endswith("/program.dll")]
        if len(names) != 1:
            fail(f"{zip_path} holds no packsync/program.dll: is it a release zip of scripts/windows-build?")
        found = set(KEY_LINE.findall(z.read(names[0])))
    if len(found) > 1:
        fail(f"{zip_path}'s program.dll holds more than one thing that looks like a minisign key")
    return found.pop().decode() if found else None


def put(path, data):
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip())
    zip_path, secret, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if in_source_tree(out):
        fail(f"{out} lies inside the program's source folder; write the release somewhere of your own, "
             "such as ~/zarnith-release")
    for path, what in ((zip_path, "zip"), (secret, "secret key")):
        if not os.path.isfile(path):
            fail(f"no such {what}: {path}")
    name = os.path.basename(zip_path)
    m = ZIP_NAME.match(name)
    if not m:
        fail(f"{name} is not named packsync-VERSION-windows-x64.zip")
    version = m.group(1)
    key = built_in_key(zip_path)
    if key is None:
        fail(f"the program in {name} has no key built in (PACKSYNC_PACK_KEY): it never updates itself, and "
             "a release for it is of no use")
    data = open(zip_path, "rb").read()
    manifest = json.dumps({"version": version, "zip": name, "size": len(data),
                           "sha256": hashlib.sha256(data).hexdigest()}).encode() + b"\n"
    with tempfile.TemporaryDirectory() as scratch:
        file = os.path.join(scratch, "release.json")
        put(file, manifest)
        r = subprocess.run(["minisign", "-S", "-s", secret, "-m", file, "-t", f"packsync {version}"])
        if r.returncode != 0:
            fail("minisign could not sign the manifest")
        check = subprocess.run(["minisign", "-V", "-q", "-P", key, "-m", file], capture_output=True)
        if check.returncode != 0:
            fail(f"{secret} is not the secret key of the public key built into {name} ({key}): "
                 "players' programs would refuse this release; nothing was written")
        signature = open(file + ".minisig", "rb").read()
    output_folder("write_release.py", out)
    # The zip first, so that a manifest never names a zip that is not there yet.
    tmp = os.path.join(out, f".{name}.tmp-{os.getpid()}")
    shutil.copyfile(zip_path, tmp)
    os.replace(tmp, os.path.join(out, name))
    put(os.path.join(out, "release.json.minisig"), signature)
    put(os.path.join(out, "release.json"), manifest)
    print(f"Release {version} in {out}: {name}, release.json, release.json.minisig")


if __name__ == "__main__":
    main()
