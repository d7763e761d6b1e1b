#!/usr/bin/env bash
# Makes ext3 carving media that the Linux kernel wrote, from a medium's
# files (bench/carving_system_mix.sh or bench/carving_formats_mix.sh made
# it): the files are copied in the manifest's order onto a loop-mounted
# ext3 volume (ext3 without extents, on one processor, as one copy writes
# them), where the kernel keeps a file's block maps apart from its data and
# places its data in runs. Where each file lies is read by debugfs before
# the volume is changed; then
#   (default) the volume is made anew over the files (mkfs.ext3 -E
#             nodiscard), as a disk formatted by mistake;
#   del       every other file is deleted on the volume, which stays in use.
# mke2fs -d, which the other media use, lays each file in one run with its
# maps among its data: these media are what a used disk holds.
#
# Usage: bench/carving_kernel_media.sh MEDIUM DEST BLOCK_SIZE SIZE [del]
#   MEDIUM  a medium folder (manifest.tsv, originals/)
#   DEST    the new medium folder: card.img, manifest.tsv, originals/ (a link)
# e.g. bench/carving_kernel_media.sh DIR DIR/k1 1024 1536M
#      bench/carving_compare_builds.sh DIR/k1 OLD NEW
# Needs root (a loop mount), e2fsprogs, util-linux, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
medium=$(cd "${1:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del]}" && pwd)
dest=${2:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del]}
block=${3:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del]}
size=${4:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del]}
mode=${5:-}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
mnt=$(mktemp -d)
trap 'mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"' EXIT

rm -f "$dest/card.img"
truncate -s "$size" "$dest/card.img"
mkfs.ext3 -q -F -b "$block" "$dest/card.img"
mount -o loop "$dest/card.img" "$mnt"
# A full volume takes what fits.
cut -f1 "$medium/manifest.tsv" |
    (cd "$medium/originals" && taskset -c 0 xargs -d '\n' cp -t "$mnt") || true
umount "$mnt"
keep=()
if [[ $mode == del ]]; then
    awk -F'\t' 'NR % 2 == 0' "$medium/manifest.tsv" > "$dest/deleted.tsv"
    keep=("$dest/deleted.tsv")
fi
python3 "$here/carving_media.py" written "$dest/card.img" "$block" "$medium/manifest.tsv" \
    "$dest/manifest.tsv" "${keep[@]}"
if [[ $mode == del ]]; then
    mount -o loop "$dest/card.img" "$mnt"
    cut -f1 "$dest/deleted.tsv" | (cd "$mnt" && xargs -d '\n' rm -f)
    umount "$mnt"
else
    mkfs.ext3 -q -F -b "$block" -E nodiscard "$dest/card.img"
fi
ln -sfn "$medium/originals" "$dest/originals"
printf '%s: %d files, %d of them in pieces\n' "$dest/card.img" "$(wc -l < "$dest/manifest.tsv")" \
    "$(awk -F'\t' '$5 > 1' "$dest/manifest.tsv" | wc -l)"
