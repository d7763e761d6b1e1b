#!/usr/bin/env python3
"""Counts the samples of bench/carving_mixed.sh's 1 GiB image that a carving
run saved byte-exact.

The image's layout is made again from the same seed (the image itself is not
read): every 2 MiB one of the carving fixtures' samples at a known 512-byte
block. A sample counts as exact when the folder holds a file named after its
start block (ours: "<block>.<ext>"; PhotoRec: "f<block, 7 digits>.<ext>")
whose bytes are the sample's.

Usage: bench/carving_mixed_exact.py FIXTURES_DIR SAVED_DIR [SAVED_DIR...]
"""
import hashlib
import lzma
import os
import random
import re
import sys


def samples_of(fixtures):
    pictures = lzma.open(f"{fixtures}/carving/pictures/pictures.img.xz").read()
    samples = []
    for line in open(f"{fixtures}/carving/pictures/layout.txt"):
        name, block, size = line.split()
        samples.append(pictures[int(block) * 512:int(block) * 512 + int(size)])
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        samples.append(lzma.open(f"{fixtures}/carving/{name}.xz").read())
    return samples


def layout(samples):
    rng = random.Random(35)
    chunk = 2 << 20
    for n in range((1 << 30) // chunk):
        rng.randbytes(chunk)
        sample = samples[n % len(samples)]
        at = rng.randrange(0, (chunk - len(sample)) // 512) * 512
        yield (n * chunk + at) // 512, n % len(samples)


def saved_by_block(folder):
    found = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            match = re.fullmatch(r"f?0*(\d+)(\..*)?", name)
            if match:
                found.setdefault(int(match.group(1)), []).append(os.path.join(parent, name))
    return found


def main():
    fixtures = sys.argv[1]
    samples = samples_of(fixtures)
    digests = [hashlib.md5(s).hexdigest() for s in samples]
    placed = list(layout(samples))
    for folder in sys.argv[2:]:
        found = saved_by_block(folder)
        exact = 0
        for block, index in placed:
            for path in found.get(block, []):
                if os.path.getsize(path) == len(samples[index]) and \
                        hashlib.md5(open(path, "rb").read()).hexdigest() == digests[index]:
                    exact += 1
                    break
        print(f"{folder}: {exact} of {len(placed)} samples exact")


main()
