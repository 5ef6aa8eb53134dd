#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The hash line of the tarball Buildroot makes of a commit.

A Buildroot package with SITE_METHOD = git never downloads an archive: it
checks the commit out and makes one itself, and the package's .hash file
must list that tarball's sha256.  This makes the same bytes here, so that a
release can list the hash before anyone runs Buildroot:

- the commit checked out (files and symbolic links; no directories, no
  .git), listed in C-locale order, under the directory NAME-VERSION;
- GNU tar's POSIX format with Buildroot's options: owner and group 0,
  every time the commit's, modes go=u,go-w, no access or change times;
- gzip -6 -n.

This is support/download/helpers' mk_tar_gz as support/download/git calls
it, in the format Buildroot calls -git4.  Buildroot needs GNU tar 1.35 or
later, which leaves the device numbers of anything but a device empty; an
older tar writes zeros there, so they are emptied here whichever tar runs.
Checked against the hash Buildroot 2026.08 lists for a package of that
format (aer-inject).  A commit with .gitattributes is refused: Buildroot
expands export-subst itself, which this does not copy.

Usage: buildroot_tarball.py REPOSITORY COMMIT NAME VERSION
prints "sha256  HASH  NAME-VERSION-git4.tar.gz".
"""
import datetime
import hashlib
import os
import subprocess
import sys
import tempfile

FORMAT = "-git4"


def git(repo, *args, **kwargs):
    return subprocess.run(["git", "-C", repo, "-c", "core.autocrlf=false", *args], check=True,
                          stdout=subprocess.PIPE, text=True, **kwargs).stdout


def clear_device_numbers(tar):
    """Empties devmajor and devminor of every header but a device's."""
    data = bytearray(tar)
    offset = 0
    while offset + 512 <= len(data):
        header = data[offset:offset + 512]
        if header == bytes(512):
            break
        if header[156:157] not in (b"3", b"4"):
            data[offset + 329:offset + 345] = bytes(16)
            data[offset + 148:offset + 156] = b" " * 8
            checksum = sum(data[offset:offset + 512])
            data[offset + 148:offset + 156] = b"%06o\0 " % checksum
        size = int(header[124:136].strip(b"\0 ") or b"0", 8)
        offset += 512 + (size + 511) // 512 * 512
    return bytes(data)


def tarball(repo, commit, base):
    """The gzipped tarball's bytes."""
    commit = git(repo, "rev-parse", "--verify", commit + "^{commit}").strip()
    names = git(repo, "ls-tree", "-r", "--name-only", commit).split("\n")
    if any(os.path.basename(n) == ".gitattributes" for n in names):
        raise SystemExit(f"{commit} has .gitattributes, whose export-subst this does not copy")
    seconds = int(git(repo, "log", "-1", "--format=%ct", commit).strip())
    date = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    date = date.strftime("%Y-%m-%dT%H:%M:%S+00:00")
    old_umask = os.umask(0o022)
    try:
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            os.mkdir(tree)
            env = dict(os.environ, GIT_INDEX_FILE=os.path.join(work, "index"))
            git(repo, "read-tree", commit, env=env)
            git(repo, "--work-tree=" + tree, "checkout-index", "--all", env=env)
            listed = []
            for root, dirs, files in os.walk(tree):
                for n in dirs + files:
                    path = os.path.join(root, n)
                    if os.path.islink(path) or not os.path.isdir(path):
                        listed.append("./" + os.path.relpath(path, tree))
            listed.sort(key=lambda p: p.encode())
            listing = os.path.join(work, "list")
            with open(listing, "w") as f:
                f.write("".join(p + "\n" for p in listed))
            pax = ("delete=atime,delete=ctime,delete=mtime,"
                   f"exthdr.name=%d/PaxHeaders/%f,exthdr.mtime={{{date}}}")
            tar = subprocess.run(
                ["tar", "cf", "-", f"--transform=s#^\\./#{base}/#S", "--numeric-owner",
                 "--owner=0", "--group=0", f"--mtime={date}", "--format=posix",
                 f"--pax-option={pax}", "--mode=go=u,go-w", "-T", listing],
                cwd=tree, check=True, stdout=subprocess.PIPE).stdout
            return subprocess.run(["gzip", "-6", "-n"], input=clear_device_numbers(tar),
                                  check=True, stdout=subprocess.PIPE).stdout
    finally:
        os.umask(old_umask)


def hash_line(repo, commit, name, version):
    base = f"{name}-{version}"
    digest = hashlib.sha256(tarball(repo, commit, base)).hexdigest()
    return f"sha256  {digest}  {base}{FORMAT}.tar.gz"


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.split("Usage: ")[1])
    print(hash_line(*sys.argv[1:]))
