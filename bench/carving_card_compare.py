#!/usr/bin/env python3
"""Compares carving runs with the card of bench/carving_card.sh.

Each file the card still holds (DIR/manifest.tsv) is looked for in each
saved folder by its first block (ours: "<block>.<ext>"; PhotoRec:
"f<block, 7 digits>[_name].<ext>"), and counted per type as
  exact   a file there holds its bytes and no more,
  over    a file there begins with its bytes and goes on,
  short   a file there holds only its first part,
  wrong   a file there has other bytes (a file in pieces saved as one run),
  missed  no file begins there.
With -v each file not exact is named.

Usage: bench/carving_card_compare.py [-v] DIR SAVED_DIR [SAVED_DIR...]
"""
import collections
import os
import re
import sys


def saved_by_block(folder):
    found = collections.defaultdict(list)
    for parent, _, files in os.walk(folder):
        for name in files:
            match = re.fullmatch(r"f?0*(\d+)(_[^.]*)?(\..*)?", name)
            if match:
                found[int(match.group(1))].append(os.path.join(parent, name))
    return found


def verdict(original, paths):
    kinds = []
    for path in paths:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(len(original))
        if head == original:
            kinds.append("exact" if size == len(original) else "over")
        elif size < len(original) and original.startswith(head):
            kinds.append("short")
        else:
            kinds.append("wrong")
    for kind in ("exact", "over", "short", "wrong"):
        if kind in kinds:
            return kind
    return "missed"


def main():
    args = sys.argv[1:]
    verbose = args[:1] == ["-v"]
    if verbose:
        args = args[1:]
    card, folders = args[0], args[1:]
    rows = [line.rstrip("\n").split("\t") for line in open(f"{card}/manifest.tsv")]
    kinds = ("exact", "over", "short", "wrong", "missed")
    for folder in folders:
        found = saved_by_block(folder)
        counts = collections.defaultdict(collections.Counter)
        for name, kind, first, size, pieces, _ in rows:
            original = open(f"{card}/originals/{name}", "rb").read()
            result = verdict(original, found.get(int(first) // 512, []))
            counts[kind][result] += 1
            counts["all"][result] += 1
            if verbose and result != "exact":
                print(f"  {name}: {result} ({size} bytes, {pieces} piece(s), block {int(first) // 512})")
        print(f"{folder}:")
        print("  type   " + " ".join(f"{k:>6}" for k in kinds))
        for kind in sorted(counts, key=lambda k: (k == "all", k)):
            print(f"  {kind:<6} " + " ".join(f"{counts[kind][k]:>6}" for k in kinds))


if __name__ == "__main__":
    main()
