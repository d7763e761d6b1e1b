#!/usr/bin/env bash
# A lost-volumes scan with saving over an MBR disk whose ext2 partition entry
# is gone, next to PhotoRec on the same image. The volume (1 KiB blocks)
# holds 12 JPEGs of 20 to 400 KB made by ImageMagick, written by mke2fs -d
# as the ext2 driver lays files out: from the 13th block on each holds its
# indirect block (and the larger ones a double indirect one) among its data.
# Prints, for both programs: pictures saved, how many are byte for byte one
# of the 12, files named incomplete and the wall time.
#
# Usage: bench/carving_ext2lost.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the image is kept (default: BUILD_DIR/bench-work/)
# Needs ImageMagick's convert, sfdisk, mke2fs and GNU time; PhotoRec is run
# when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/carving_ext2lost}
mkdir -p "$work"
cd "$work"
export LC_ALL=C

if [[ ! -f disk.img ]]; then
    rm -rf files
    mkdir files
    for i in $(seq 1 12); do
        side=$((100 + i * 40))
        convert -seed "$i" -size "${side}x${side}" gradient:navy-gold +noise Random \
            -quality 92 "files/p$i.jpg"
    done
    truncate -s 64M disk.img
    echo 'start=2048, size=120832, type=83' | sfdisk -q disk.img
    truncate -s $((120832 * 512)) volume.img
    mke2fs -q -F -t ext2 -b 1024 -d files volume.img
    dd if=volume.img of=disk.img bs=512 seek=2048 conv=notrunc status=none
    rm volume.img
    # The partition entry is gone; the table's signature stays.
    dd if=/dev/zero of=disk.img bs=1 seek=446 count=64 conv=notrunc status=none
fi
md5sum files/*.jpg | cut -d' ' -f1 | sort > originals.md5

run() {  # output folder, then the command; prints "seconds pictures exact"
    local out=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    /usr/bin/time -o "$out.time" -f %e "$@" > "$out.log" 2>&1 || true
    local pictures exact
    pictures=$(find "$out" -type f -name '*.jpg' | wc -l)
    exact=$(find "$out" -type f -name '*.jpg' -exec md5sum {} + | cut -d' ' -f1 | sort -u |
        comm -12 - originals.md5 | wc -l)
    echo "$(tail -1 "$out.time") $pictures $exact"
}

printf '%-9s %9s %6s %6s %8s\n' program pictures exact named seconds
read -r kv_s kv_p kv_e < <(run "$work/out_kv" "$build/tools/kvrecover" disk.img \
    --scan lostvolumes --save "$work/out_kv")
kv_n=$(grep -c '^kvrecover: incomplete:.*\.jpg' "$work/out_kv.log" || true)
printf '%-9s %9d %6d %6d %8.2f\n' ours "$kv_p" "$kv_e" "$kv_n" "$kv_s"
if command -v photorec > /dev/null; then
    read -r pr_s pr_p pr_e < <(run "$work/out_pr" photorec /log /d "$work/out_pr/r" /cmd disk.img \
        partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search)
    printf '%-9s %9d %6d %6s %8.2f\n' PhotoRec "$pr_p" "$pr_e" - "$pr_s"
fi
rm -rf "$work/out_kv" "$work/out_pr"
