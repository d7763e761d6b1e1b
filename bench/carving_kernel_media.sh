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
#   del       every other file is deleted on the volume, which stays in use;
#   holes     every third file is deleted, 1,000 of the files left are copied
#             again (as again_NAME) into the blocks freed, then the volume
#             is made anew over them all (mkfs.ext3 -E nodiscard): a used
#             disk formatted by mistake, where a deleted file's blocks
#             may hold another file. The manifest holds the files left, the
#             copies and the deleted files whose first block no copy took;
#             originals/ is then a folder of links, the copies' among them.
# mke2fs -d, which the other media use, lays each file in one run with its
# maps among its data: these media are what a used disk holds.
#
# Usage: bench/carving_kernel_media.sh MEDIUM DEST BLOCK_SIZE SIZE [del|holes]
#   MEDIUM  a medium folder (manifest.tsv, originals/)
#   DEST    the new medium folder: card.img, manifest.tsv, originals/ (a link)
# e.g. bench/carving_kernel_media.sh DIR DIR/k1 1024 1536M
#      bench/carving_compare_builds.sh DIR/k1 OLD NEW
# Needs root (a loop mount), e2fsprogs, util-linux, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
medium=$(cd "${1:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del|holes]}" && pwd)
dest=${2:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del|holes]}
block=${3:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del|holes]}
size=${4:?usage: $0 MEDIUM DEST BLOCK_SIZE SIZE [del|holes]}
mode=${5:-}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
mnt=$(mktemp -d)
trap 'mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"' EXIT

# The holes medium: deletes every third file, copies 1,000 of the others
# again into the freed blocks, writes the manifest and formats the volume.
holes() {
    local first=$dest/written.tsv
    python3 "$here/carving_media.py" written "$dest/card.img" "$block" "$medium/manifest.tsv" "$first"
    awk -F'\t' 'NR % 3 == 0' "$first" > "$dest/deleted.tsv"
    awk -F'\t' 'NR % 3 != 0' "$first" > "$dest/kept.tsv"
    awk -F'\t' -v OFS='\t' 'NR % 2 == 1 && n < 1000 {n++; $1 = "again_" $1; print}' \
        "$dest/kept.tsv" > "$dest/again.tsv"
    mount -o loop "$dest/card.img" "$mnt"
    cut -f1 "$dest/deleted.tsv" | (cd "$mnt" && xargs -d '\n' rm -f)
    sync -f "$mnt"
    # One by one, in order, on one processor, as a user copies them.
    while IFS=$'\t' read -r name _; do
        taskset -c 0 cp "$medium/originals/${name#again_}" "$mnt/$name" || true
    done < "$dest/again.tsv"
    umount "$mnt"
    python3 "$here/carving_media.py" written "$dest/card.img" "$block" "$dest/again.tsv" \
        "$dest/again-written.tsv"
    # A deleted file whose first block a copy took is gone as a file.
    awk -F'\t' -v b="$block" '{print "testb " $3 / b}' "$dest/deleted.tsv" |
        debugfs -f - "$dest/card.img" 2> /dev/null |
        awk '/^Block [0-9]+ not in use/ {print $2}' > "$dest/free-blocks.txt"
    awk -F'\t' -v b="$block" 'NR == FNR {free[$1]; next} ($3 / b) in free' \
        "$dest/free-blocks.txt" "$dest/deleted.tsv" > "$dest/deleted-left.tsv"
    cat "$dest/kept.tsv" "$dest/again-written.tsv" "$dest/deleted-left.tsv" > "$dest/manifest.tsv"
    mkfs.ext3 -q -F -b "$block" -E nodiscard "$dest/card.img"
    # A folder of its own (the medium's originals/ may be a link, which
    # must not be written through).
    local originals
    originals=$(realpath "$medium/originals")
    rm -rf "$dest/originals"
    mkdir "$dest/originals"
    find "$originals/" -maxdepth 1 -type f -exec ln -s -t "$dest/originals" {} +
    while IFS=$'\t' read -r name _; do
        ln -s "$originals/${name#again_}" "$dest/originals/$name"
    done < "$dest/again.tsv"
    printf '%s: %d files (%d copies, %d deleted), %d of them in pieces\n' "$dest/card.img" \
        "$(wc -l < "$dest/manifest.tsv")" "$(wc -l < "$dest/again-written.tsv")" \
        "$(wc -l < "$dest/deleted-left.tsv")" "$(awk -F'\t' '$5 > 1' "$dest/manifest.tsv" | wc -l)"
}

rm -f "$dest/card.img"
truncate -s "$size" "$dest/card.img"
mkfs.ext3 -q -F -b "$block" "$dest/card.img"
mount -o loop "$dest/card.img" "$mnt"
# A full volume takes what fits.
cut -f1 "$medium/manifest.tsv" |
    (cd "$medium/originals" && taskset -c 0 xargs -d '\n' cp -t "$mnt") || true
umount "$mnt"
keep=()
if [[ $mode == holes ]]; then
    holes
    exit 0
fi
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
