#!/usr/bin/env bash
# Whole-program timing of the lost-files scan with every built file-type
# analyser, on a 1 GiB image of mixed files and pseudo-random data, next to a
# plain read of the same image (cat to /dev/null, from the page cache like
# the scan). Prints both speeds, their ratio and the scan's peak memory.
#
# Usage: bench/carving_mixed.sh BUILD_DIR [IMAGE]
#   BUILD_DIR  a release build holding tools/kvrecover
#   IMAGE      where the image is made once (default: the temporary folder)
#
# The image: pseudo-random bytes, and every 2 MiB, at a random 512-byte
# block, one of the carving fixtures' samples (JPEG, PNG, GIF, BMP, ICO, CUR,
# PSD, PDF, tar) in turn. Needs python3 and GNU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: $0 BUILD_DIR [IMAGE]}
image=${2:-${TMPDIR:-/tmp}/kv_bench_carving_mixed_1g.img}

if [[ ! -f $image || $(stat -c %s "$image") -ne $((1 << 30)) ]]; then
    python3 - "$root/tests/fixtures" "$image" <<'PY'
import lzma, random, sys
fixtures, out = sys.argv[1], sys.argv[2]
pictures = lzma.open(f"{fixtures}/carving/pictures/pictures.img.xz").read()
samples = []
for line in open(f"{fixtures}/carving/pictures/layout.txt"):
    name, block, size = line.split()
    samples.append(pictures[int(block) * 512:int(block) * 512 + int(size)])
for name in ("a.jpg", "b.jpg", "c.jpg"):
    samples.append(lzma.open(f"{fixtures}/carving/{name}.xz").read())
rng = random.Random(35)
chunk = 2 << 20
with open(out, "wb") as f:
    for n in range((1 << 30) // chunk):
        data = bytearray(rng.randbytes(chunk))
        sample = samples[n % len(samples)]
        at = rng.randrange(0, (chunk - len(sample)) // 512) * 512
        data[at:at + len(sample)] = sample
        f.write(data)
PY
fi

cat "$image" > /dev/null  # into the page cache
best=
for _ in 1 2 3; do
    t=$( { /usr/bin/time -f %e cat "$image" > /dev/null; } 2>&1)
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
done
out=$( { /usr/bin/time -f "peak_kb=%M" "$build/tools/kvrecover" "$image" --scan lost --fs raw; } 2>&1)
scan=$(sed -n 's/.*scan_seconds=\([0-9.]*\).*/\1/p' <<<"$out" | head -1)
peak=$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' <<<"$out" | tail -1)
awk -v cat="$best" -v scan="$scan" -v peak="$peak" 'BEGIN {
    mb = 1073.741824
    printf "plain read: %.0f MB/s (%.2f s)\n", mb / cat, cat
    printf "carving scan: %.0f MB/s (%.2f s), %.0f%% of the plain read, peak memory %.0f MiB\n",
        mb / scan, scan, 100 * cat / scan, peak / 1024
}'
