#!/usr/bin/env bash
# Whole-program timing of the lost-files scan with every built file-type
# analyser, on a 1 GiB image of mixed files and pseudo-random data, next to a
# plain read of the same image (cat to /dev/null, from the page cache like
# the scan). Prints both speeds, their ratio and the scan's peak memory; then
# the scan with saving of every carved file, and, when PhotoRec is installed,
# PhotoRec's run over the same image into a folder of its own, side by side,
# with the ratio of the two wall times.
#
# Usage: bench/carving_mixed.sh BUILD_DIR [IMAGE [sparse]]
#   BUILD_DIR  a release build holding tools/kvrecover
#   IMAGE      where the image is made once (default: BUILD_DIR/bench-work/)
#   sparse     zeros in place of the pseudo-random bytes (the samples lie at
#              the same places)
#
# The image: pseudo-random bytes, and every 2 MiB, at a random 512-byte
# block, one of the carving fixtures' samples (JPEG, PNG, GIF, BMP, ICO, CUR,
# PSD, PDF, tar) in turn. Needs python3 and GNU time; the saved files go to a
# temporary folder (on the same file system as TMPDIR) that is removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: $0 BUILD_DIR [IMAGE [sparse]]}
image=${2:-$build/bench-work/carving_mixed_1g.img}
mkdir -p "$(dirname "$image")"
fill=${3:-random}

if [[ ! -f $image || $(stat -c %s "$image") -ne $((1 << 30)) ]]; then
    python3 - "$root/tests/fixtures" "$image" "$fill" <<'PY'
import lzma, random, sys
fixtures, out, fill = sys.argv[1], sys.argv[2], sys.argv[3]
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
        if fill == "sparse":
            data = bytearray(chunk)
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

# The scan with saving (kvrecover writes the carved files while it scans),
# then PhotoRec over the same image (it saves as it scans too), each into an
# empty folder.
out_dir=$(mktemp -d)
trap 'rm -rf "$out_dir"' EXIT
mkdir -p "$out_dir/kv" "$out_dir/pr"
kv_wall=$( { /usr/bin/time -f "wall=%e peak_kb=%M" "$build/tools/kvrecover" "$image" --scan lost \
    --fs raw --save "$out_dir/kv" > "$out_dir/kv.log"; } 2>&1 | sed -n 's/.*wall=\([0-9.]*\) peak_kb=\([0-9]*\).*/\1 \2/p')
read -r kv_seconds kv_peak <<<"$kv_wall"
saved=$(sed -n 's/.*files_saved=\([0-9]*\).*/\1/p' "$out_dir/kv.log" | head -1)
printf 'scan with saving: %.2f s wall, %s files saved (%s bytes), peak memory %.0f MiB\n' \
    "$kv_seconds" "$saved" "$(du -sb "$out_dir/kv" | cut -f1)" \
    "$(awk -v k="$kv_peak" 'BEGIN{print k/1024}')"
if command -v photorec > /dev/null; then
    pr=$( { /usr/bin/time -f "wall=%e peak_kb=%M" photorec /d "$out_dir/pr/r" /cmd "$image" \
        partition_none,fileopt,everything,enable,search > /dev/null; } 2>&1 |
        sed -n 's/.*wall=\([0-9.]*\) peak_kb=\([0-9]*\).*/\1 \2/p')
    read -r pr_seconds pr_peak <<<"$pr"
    pr_files=$(find "$out_dir/pr" -type f | wc -l)
    printf 'PhotoRec: %.2f s wall, %s files saved (%s bytes), peak memory %.0f MiB\n' \
        "$pr_seconds" "$pr_files" "$(du -sb "$out_dir/pr" | cut -f1)" \
        "$(awk -v k="$pr_peak" 'BEGIN{print k/1024}')"
    awk -v kv="$kv_seconds" -v pr="$pr_seconds" \
        'BEGIN { printf "ratio of wall times (ours / PhotoRec): %.2f\n", kv / pr }'
fi
