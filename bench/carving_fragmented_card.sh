#!/usr/bin/env bash
# Makes an exFAT card on which files were deleted and new ones written into
# the holes, as a card in use ends up, then formatted again: the formats'
# test files (bench/carving_formats_mix.sh) copied in order, every second
# one deleted, then 150 ZIP archives made from this machine's
# /usr/share/doc (python's zipfile, stored and deflated members and a
# random padding member, 60-260 KiB more) copied in, many of them in pieces
# around the files kept. Device-box movies are left out: their first bytes
# equal the plain movies', and the manifest locates files by their bytes.
#
# Usage: bench/carving_fragmented_card.sh FORMATS DIR
#   FORMATS  a folder made by bench/carving_formats_mix.sh (its raw/)
#   DIR      DIR/exfat/card.img (256 MiB, 4 KiB clusters), originals/,
#            manifest.tsv: then
#            bench/carving_compare_builds.sh DIR/exfat OLD NEW
# Needs exfatprogs, exfat-fuse, python3, a loop device; run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:?usage: $0 FORMATS DIR}" && pwd)/raw
dir=${2:?usage: $0 FORMATS DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)/exfat
work=$(mktemp -d)
loop=
cleanup() {
    mountpoint -q "$work/mnt" && umount "$work/mnt"
    [[ -n $loop ]] && losetup -d "$loop"
    rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/zips" <<'PY'
import os, random, sys, zipfile
out = sys.argv[1]
os.makedirs(out)
rand = random.Random(150)
n = 0
for d in sorted(os.listdir("/usr/share/doc")):
    root = os.path.join("/usr/share/doc", d)
    files = [os.path.join(r, f) for r, _, fs in os.walk(root) for f in fs]
    files = [p for p in files if os.path.isfile(p) and not os.path.islink(p)]
    if not files or sum(os.path.getsize(p) for p in files) < 2000:
        continue
    method = zipfile.ZIP_STORED if n % 2 else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(os.path.join(out, "%03d_%s.zip" % (n, d)), "w", method) as z:
        for p in files:
            z.write(p, os.path.relpath(p, "/usr/share/doc"))
        z.writestr("pad.bin", rand.randbytes(60000 + (n * 7919) % 200000))
    n += 1
    if n == 150:
        break
PY

rm -rf "$dir"
mkdir -p "$dir/originals" "$work/mnt"
truncate -s 256M "$dir/card.img"
mkfs.exfat -c 4K -L CARD "$dir/card.img" > /dev/null
loop=$(losetup -f --show "$dir/card.img")
mount.exfat-fuse "$loop" "$work/mnt"
awk -F'\t' '$1 !~ /_dev_/ {print $1 "\t" $2}' "$src/manifest.tsv" > "$work/first.txt"
while IFS=$'\t' read -r name _; do
    cp "$src/originals/$name" "$work/mnt/A_$name"
done < "$work/first.txt"
sync
n=0
while IFS=$'\t' read -r name _; do
    if ((n % 2 == 1)); then rm "$work/mnt/A_$name"; fi
    n=$((n + 1))
done < "$work/first.txt"
sync
for z in "$work"/zips/*.zip; do cp "$z" "$work/mnt/B_$(basename "$z")"; done
sync
: > "$dir/copied.tsv"
for f in "$work"/mnt/*; do
    b=$(basename "$f")
    cp "$f" "$dir/originals/$b"
    kind=$(awk -F'\t' -v n="${b#?_}" '$1 == n {print $2}' "$src/manifest.tsv")
    printf '%s\t%s\t0\t%s\t1\t%s\n' "$b" "${kind:-newzip}" "$(stat -c %s "$f")" \
        "$(md5sum < "$f" | cut -d' ' -f1)" >> "$dir/copied.tsv"
done
umount "$work/mnt"
losetup -d "$loop"
loop=
mkfs.exfat -c 4K -L CARD "$dir/card.img" > /dev/null
python3 "$here/carving_media.py" locate "$dir/card.img" "$dir/copied.tsv" "$dir/manifest.tsv"
rm "$dir/copied.tsv"
printf '%s: %d files found on it, %d of them in pieces\n' "$dir/card.img" \
    "$(wc -l < "$dir/manifest.tsv")" "$(awk -F'\t' '$5 > 1' "$dir/manifest.tsv" | wc -l)"
