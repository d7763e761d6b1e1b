#!/usr/bin/env python3
"""Lays chosen files on carving media and finds where a medium holds them.

  lay CHOSEN ORIGINALS IMAGE MANIFEST [SEED]
      CHOSEN holds lines "kind<TAB>path"; the files are shuffled with a
      fixed seed, copied into ORIGINALS named by their order
      ("00042_name.ext"), and laid one after another from a sector each on
      the raw IMAGE; MANIFEST gets a line per file: name, kind, first byte,
      size, pieces (1), MD5. Files of the same bytes are laid once.
  locate IMAGE MANIFEST OUT
      Where each file of MANIFEST (its originals/ beside it) begins on
      IMAGE, found by its bytes: its first 64 bytes at a 4096-byte (or, on
      media of smaller clusters, 512-byte with --sector) boundary, then as
      much of it as a block holds, where no file found whole there (by its
      whole bytes, looked for first) begins. A file whose whole bytes do not
      follow is in pieces there (2); files of fewer than 64 bytes, and files
      found nowhere, are left out of OUT.
  written IMAGE BLOCK_SIZE MANIFEST OUT [KEEP]
      Where an ext2/3 IMAGE (not yet made anew, its files in its root
      folder) holds each file of MANIFEST, as debugfs reads its block list:
      its first data block, and pieces 2 where its data blocks do not follow
      one another; with KEEP (a manifest), only the files it names. Files of
      fewer than 64 bytes are left out, as locate leaves them.

The manifests are what bench/carving_card_compare.py and
bench/carving_compare_builds.sh read.
"""
import collections
import hashlib
import os
import random
import re
import subprocess
import sys


def lay(chosen, orig, image, manifest, seed=122):
    rows = [line.rstrip("\n").split("\t") for line in open(chosen) if line.strip()]
    random.Random(seed).shuffle(rows)
    seen = set()
    os.makedirs(orig, exist_ok=True)
    with open(image, "wb") as out, open(manifest, "w") as m:
        n = 0
        for kind, path in rows:
            data = open(path, "rb").read()
            md5 = hashlib.md5(data).hexdigest()
            if not data or md5 in seen:
                continue
            seen.add(md5)
            # Names every file system here takes (exFAT takes no ":").
            name = f"{n:05d}_" + re.sub(r"[^A-Za-z0-9._+-]", "_", os.path.basename(path))
            n += 1
            open(os.path.join(orig, name), "wb").write(data)
            first = out.tell()
            out.write(data)
            out.write(bytes(-len(data) % 512))
            m.write(f"{name}\t{kind}\t{first}\t{len(data)}\t1\t{md5}\n")


def locate(image, manifest, out, step=4096):
    originals = os.path.join(os.path.dirname(os.path.abspath(manifest)), "originals")
    rows = [line.rstrip("\n").split("\t") for line in open(manifest)]
    heads = collections.defaultdict(list)
    with open(image, "rb") as f:
        at = 0
        while True:
            chunk = f.read(64 << 20)
            if not chunk:
                break
            for o in range(0, len(chunk), step):
                heads[chunk[o:o + 64]].append(at + o)
            at += len(chunk)
    taken = set()
    found = {}
    with open(image, "rb") as f:
        # Files that begin alike (a package's changelog and its sibling's,
        # a movie with and without a box after it, a short module and a
        # longer one with the same licence header) are told apart by their
        # whole bytes: first each file where it lies whole and its sector
        # ends in zeros after it, then where it lies whole, then the rest
        # where their first block lies.
        for tier in ("ends", "whole", "first"):
            for n, (name, kind, _, size, _, md5) in enumerate(rows):
                if n in found:
                    continue
                data = open(os.path.join(originals, name), "rb").read()
                if len(data) < 64:
                    continue
                for first in heads.get(data[:64], []):
                    if first in taken:
                        continue
                    f.seek(first)
                    if f.read(min(len(data), 4096)) != data[:4096]:
                        continue
                    f.seek(first)
                    whole = f.read(len(data)) == data
                    slack = f.read(-len(data) % 512)
                    if tier != "first" and not whole:
                        continue
                    if tier == "ends" and slack.strip(b"\0"):
                        continue
                    taken.add(first)
                    found[n] = (first, 1 if whole else 2)
                    break
    with open(out, "w") as m:
        for n, (name, kind, _, size, _, md5) in enumerate(rows):
            if n in found:
                first, pieces = found[n]
                m.write(f"{name}\t{kind}\t{first}\t{size}\t{pieces}\t{md5}\n")


def written(image, block_size, manifest, out, keep=None):
    rows = [line.rstrip("\n").split("\t") for line in open(manifest)]
    names = None if keep is None else {line.split("\t")[0] for line in open(keep)}
    commands = "".join(f'blocks "/{row[0]}"\n' for row in rows)
    listing = subprocess.run(["debugfs", "-f", "-", image], input=commands, capture_output=True,
                             text=True, check=True).stdout
    blocks = {}
    name = None
    for line in listing.split("\n"):
        if line.startswith("debugfs: blocks "):
            name = line[len("debugfs: blocks "):].strip().strip('"').lstrip("/")
            blocks[name] = []
        elif name is not None and line.strip():
            blocks[name] += [int(b) for b in line.split()]
    with open(out, "w") as m:
        for name, kind, _, size, _, md5 in rows:
            numbers = blocks.get(name)
            if (names is not None and name not in names) or not numbers or int(size) < 64:
                continue
            follow = all(b + 1 == c for b, c in zip(numbers, numbers[1:]))
            m.write(f"{name}\t{kind}\t{numbers[0] * int(block_size)}\t{size}\t"
                    f"{1 if follow else 2}\t{md5}\n")


def main():
    args = sys.argv[1:]
    if args[:1] == ["lay"] and len(args) in (5, 6):
        lay(*args[1:5], *(int(a) for a in args[5:]))
    elif args[:1] == ["locate"] and len(args) in (4, 5):
        step = 512 if "--sector" in args else 4096
        locate(*[a for a in args[1:] if a != "--sector"], step=step)
    elif args[:1] == ["written"] and len(args) in (5, 6):
        written(*args[1:])
    else:
        sys.exit(__doc__)


main()
