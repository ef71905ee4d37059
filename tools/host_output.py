"""Where the host tools may write: a folder they make when it is missing, never one inside this
repository's own files (its build folders aside), so that a host's pack, keys or releases never
mix with the program's sources, and a `git pull` never meets them."""
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def refuse(tool, text):
    sys.exit(f"{tool}: {text}")


def in_source_tree(path):
    path = os.path.realpath(path)
    if os.path.commonpath([REPO, path]) != REPO:
        return False
    # inside the repository: only what git ignores (the build folders) is no source
    r = subprocess.run(["git", "-C", REPO, "check-ignore", "-q", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode != 0


def output_folder(tool, folder):
    """Makes folder (and its parents) when missing; refuses, in one line, a folder in the source tree
    or one that cannot be made."""
    if in_source_tree(folder):
        refuse(tool, f"{folder} lies inside the program's source folder ({REPO}); write it somewhere of "
                     "your own, such as ~/zarnith-out")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        refuse(tool, f"cannot make the folder {folder}: {e.strerror}")
    if not os.path.isdir(folder):
        refuse(tool, f"{folder} is not a folder")
