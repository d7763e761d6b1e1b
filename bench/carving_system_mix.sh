#!/usr/bin/env bash
# Makes a raw image of a real system's files to time carving runs on and to
# compare them with PhotoRec's: the files of this machine's installed
# packages, laid one after another, each from a sector of its own, as a disk
# whose file system is gone holds them. The mix is what a system holds:
# many small compressed files (the packages' changelog.Debian.gz and manual
# pages), large Java archives of thousands of members, static libraries
# (.a), program text (Python, C headers), PDFs (the system's own and
# icons put into PDFs by img2pdf) and icons (PNG, SVG, ICO).
#
# With "media" after MIB, the same files are also copied in the same order
# onto a 2 GiB exFAT card (mkfs.exfat, exfat-fuse) and 1.5 GiB ext3 volumes
# of 4 KiB and 1 KiB blocks (mkfs.ext3 -d), each formatted again the same way afterwards (without
# discarding blocks: a file image would lose them), as a card or disk
# formatted by mistake; on ext3 a file of more than twelve blocks has its
# indirect block among its data.
#
# Usage: bench/carving_system_mix.sh DIR [MIB [media]]
#   DIR/raw.img       the image (about MIB MiB of files; 600 by default)
#   DIR/originals/    the files laid on it, named by their order
#   DIR/manifest.tsv  name, type, first byte, size, pieces (1), MD5
#   DIR/exfat/, DIR/ext3/, DIR/ext3k1/  card.img, manifest.tsv (where each file's first
#                     bytes lie, found by content; pieces 2 where the rest
#                     does not follow at once) and originals/ (a link)
# e.g. taskset -c 3 kvrecover DIR/raw.img --scan lost --fs raw --save OUT
#      taskset -c 3 photorec /d PR/r /cmd DIR/raw.img \
#          partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search
#      bench/carving_card_compare.py DIR OUT PR    (PhotoRec fills PR/r.1, r.2, ...)
#      (the same with DIR/exfat/card.img or DIR/ext3/card.img and DIR/exfat
#      or DIR/ext3 given to the comparison)
#
# Which files a machine holds differs; the choice is the same on one
# machine (sorted lists, fixed budgets per kind). Needs python3,
# ImageMagick and img2pdf (for the system's python3: python3-img2pdf);
# for the media, exfatprogs, exfat-fuse, e2fsprogs and a loop device.
set -euo pipefail
dir=${1:?usage: $0 DIR [MIB]}
budget_mib=${2:-600}
media=${3:-}
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
orig=$dir/originals
work=$(mktemp -d)
trap 'umount "$work/mnt" 2> /dev/null || true; [[ -z ${loop:-} ]] || losetup -d "$loop"; rm -rf "$work"' EXIT
export LC_ALL=C

# Up to a share of the budget (in per cent) of the files listed on
# standard input, in the order given, each under 64 MiB.
cat > "$work/take.py" <<'PY'
import os, sys
kind, budget = sys.argv[1], int(sys.argv[2])
used = 0
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        size = os.path.getsize(path)
    except OSError:
        continue
    if size == 0 or size > 64 << 20 or used + size > budget:
        continue
    used += size
    print(f"{kind}\t{path}")
PY
take() {
    python3 "$work/take.py" "$1" $((budget_mib * 1048576 * $2 / 100)) >> "$work/chosen.tsv"
}

system_files() {
    # Wherever the machine keeps them, outside this tree and scratch space.
    find / -xdev \( -path /proc -o -path /sys -o -path /tmp -o -path /var/tmp -o -path /work \
        -o -path "$dir" \) -prune -o -type f \( "$@" \) -print 2>/dev/null | sort
}

: > "$work/chosen.tsv"
find /usr/share/doc -name changelog.Debian.gz -type f | sort | take changelog 4
find /usr/share/man -name '*.gz' -type f | sort | take manpage 12
system_files -name '*.jar' | take jar 30
system_files -name '*.a' | take archive 22
system_files \( -name '*.py' -o -name '*.h' \) | take text 14
system_files -name '*.pdf' | take pdf 3
system_files \( -name '*.png' -o -name '*.svg' -o -name '*.ico' \) | take icon 10

# PDFs of icons, three pages each (as JPEG pictures: img2pdf takes no
# transparency, and ImageMagick's policy here writes no PDF).
find /usr/share/icons -name '*.png' -size +2k -type f | sort | head -n 480 > "$work/pngs.txt"
mkdir -p "$work/pdfs"
split -l 3 -d -a 3 "$work/pngs.txt" "$work/pdfs/set."
for set in "$work"/pdfs/set.*; do
    pictures=()
    while read -r png; do
        pictures+=("$set.${#pictures[@]}.jpg")
        convert -limit thread 1 "$png" -background white -flatten "${pictures[-1]}"
    done < "$set"
    /usr/bin/python3 -m img2pdf "${pictures[@]}" -o "$set.pdf" || rm -f "$set.pdf"
done
find "$work/pdfs" -name '*.pdf' | sort | take pdf 100

# Laid one after another from the start of a sector each, in an order that
# mixes the kinds (the chosen list, shuffled with a fixed seed).
python3 - "$work/chosen.tsv" "$orig" "$dir/raw.img" "$dir/manifest.tsv" <<'PY'
import hashlib, os, random, re, sys
chosen, orig, image, manifest = sys.argv[1:]
rows = [line.rstrip("\n").split("\t") for line in open(chosen)]
random.Random(122).shuffle(rows)
with open(image, "wb") as out, open(manifest, "w") as m:
    for n, (kind, path) in enumerate(rows):
        data = open(path, "rb").read()
        # Names every file system here takes (exFAT takes no ":").
        name = f"{n:05d}_" + re.sub(r"[^A-Za-z0-9._+-]", "_", os.path.basename(path))
        open(os.path.join(orig, name), "wb").write(data)
        first = out.tell()
        out.write(data)
        out.write(bytes(-len(data) % 512))
        md5 = hashlib.md5(data).hexdigest()
        m.write(f"{name}\t{kind}\t{first}\t{len(data)}\t1\t{md5}\n")
PY
printf '%s: %d files, %d MiB; by kind:\n' "$dir/raw.img" "$(wc -l < "$dir/manifest.tsv")" \
    $(($(stat -c %s "$dir/raw.img") >> 20))
awk -F'\t' '{n[$2]++; b[$2]+=$4} END {for (k in n) printf "  %-9s %6d files %8.1f MiB\n", k, n[k], b[k]/1048576}' \
    "$dir/manifest.tsv" | sort

[[ $media == media ]] || exit 0

copy_in_order() {  # destination folder
    # One cp for many files, in the manifest's order.
    cut -f1 "$dir/manifest.tsv" | (cd "$orig" && xargs -d '\n' cp -t "$1")
}

# exFAT: copied through exfat-fuse, then formatted again.
mkdir -p "$dir/exfat" "$work/mnt"
rm -f "$dir/exfat/card.img"
truncate -s 2G "$dir/exfat/card.img"
mkfs.exfat -L CARD "$dir/exfat/card.img" > /dev/null
loop=$(losetup -f --show "$dir/exfat/card.img")
mount.exfat-fuse "$loop" "$work/mnt"
copy_in_order "$work/mnt"
umount "$work/mnt"
losetup -d "$loop"
loop=
mkfs.exfat -L CARD "$dir/exfat/card.img" > /dev/null

# ext3: made with the files in it, then made again over them; of 4 KiB
# blocks (ext3/) and of 1 KiB blocks (ext3k1/, where a file's blocks cross
# block groups of 8 MiB and its block map has three levels sooner).
mkdir -p "$work/tree"
copy_in_order "$work/tree"
for medium in ext3:4096 ext3k1:1024; do
    block=${medium#*:}
    medium=${medium%:*}
    mkdir -p "$dir/$medium"
    rm -f "$dir/$medium/card.img"
    mkfs.ext3 -q -F -b "$block" -d "$work/tree" "$dir/$medium/card.img" 1536M
    mkfs.ext3 -q -F -b "$block" -E nodiscard "$dir/$medium/card.img" 1536M
done
rm -rf "$work/tree"

for medium in exfat ext3 ext3k1; do
    ln -sfn ../originals "$dir/$medium/originals"
    # Where each file begins there, found by its bytes (at 1 KiB blocks on
    # ext3k1, at 4 KiB clusters or blocks on the others).
    sector=()
    [[ $medium == ext3k1 ]] && sector=(--sector)
    python3 "$here/carving_media.py" locate "$dir/$medium/card.img" "$dir/manifest.tsv" \
        "$dir/$medium/manifest.tsv" "${sector[@]}"
    printf '%s: %d files found on it, %d of them in pieces\n' "$dir/$medium/card.img" \
        "$(wc -l < "$dir/$medium/manifest.tsv")" \
        "$(awk -F'\t' '$5 > 1' "$dir/$medium/manifest.tsv" | wc -l)"
done
