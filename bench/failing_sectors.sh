#!/usr/bin/env bash
# Files on failing and cut media, kvrecover next to The Sleuth Kit on the same
# image. One volume per file system (FAT16 by mkfs.fat and mcopy, exFAT by
# mkfs.exfat and exfat-fuse, NTFS by mkntfs and ntfscp, ext2 by mke2fs -d,
# HFS+ by xorriso -hfsplus) holds one file of 100,000 pseudo-random bytes; the
# volume is shown through a FUSE file whose reads of 8 sectors of that file
# (bytes 49,152 to 53,247 of it) fail with EIO, as a failing disk's do. Then
# two cut cases: a FAT16 file whose third cluster link points past the last
# cluster, and the HFS+ volume image cut inside the file.
#
# For each case and tool it prints how the file came back: "exact" (every byte
# the original's), "told" (kept, and named with a reason: kvrecover's
# "incomplete:" or "not saved:" line; tsk_recover's or icat's error message),
# "untold" (kept with other bytes, no word), or "missing" (no file, no word);
# the bytes that differ from the original; the tool's exit status; and
# kvrecover's words for the file.
#
# Usage: bench/failing_sectors.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a build holding tools/kvrecover and tests/engine/kv_failing_fuse
#   WORK_DIR   scratch space (default: BUILD_DIR/bench-work/)
# Needs root for the FUSE mounts (exfat-fuse to fill the exFAT volume, the
# failing file).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/failing_sectors}
kvrecover=$build/tools/kvrecover
fuse=$build/tests/engine/kv_failing_fuse
for tool in "$kvrecover" "$fuse"; do
    [[ -x $tool ]] || { echo "no $tool: build it first" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/src" "$work/mnt"
cd "$work"
python3 -c "import random, sys; r = random.Random(7); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(100000)))" > src/data.bin
mounted=()
cleanup() {
    for m in "${mounted[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
}
trap cleanup EXIT

# ---- The volumes ------------------------------------------------------------------
make_fat() {
    truncate -s 32M fat.img
    mkfs.fat -F 16 -n FAILING fat.img > /dev/null
    mcopy -i fat.img src/data.bin ::/data.bin
}
make_exfat() {
    truncate -s 32M exfat.img
    mkfs.exfat -L failing exfat.img > /dev/null
    # exfat-fuse takes a block device.
    local loop
    loop=$(losetup -f --show exfat.img)
    mkdir -p mnt/exfat
    mount.exfat-fuse "$loop" mnt/exfat
    cp src/data.bin mnt/exfat/
    fusermount3 -u mnt/exfat
    losetup -d "$loop"
}
make_ntfs() {
    truncate -s 32M ntfs.img
    mkntfs -q -F -Q -L failing ntfs.img 2> /dev/null
    ntfscp -q ntfs.img src/data.bin /data.bin
}
make_ext2() {
    mke2fs -q -t ext2 -b 4096 -d src -L failing ext2.img 32M
}
# A hybrid image: the HFS+ volume of its Apple_HFS partition maps the file's
# data where the ISO 9660 tree has it, past the partition's end, so the
# volume is read on the whole image (TSK at the partition's sector).
make_hfs() {
    xorriso -as mkisofs -quiet -hfsplus -V failing -o hfs.img src 2> /dev/null
    hfs_sector=$(mmls -t mac hfs.img | awk '/Apple_HFS/ {print $3 + 0; exit}')
}

# The byte offset in the image of the file's bytes at an offset (found by
# content: the file's bytes are random).
image_offset() {
    python3 - "$1" src/data.bin "$2" <<'PY'
import sys
image = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
at = int(sys.argv[3])
hit = image.find(data[at:at + 4096])
print(hit)
PY
}

# ---- One tool's result ------------------------------------------------------------
# verdict FILE TOLD: exact / told / untold / missing and the bytes that differ.
verdict() {
    local file=$1 told=$2
    python3 - "$file" src/data.bin "$told" <<'PY'
import os, sys
path, orig, told = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3] == "1"
if not os.path.exists(path):
    print("told" if told else "missing", "(no file)")
    sys.exit()
got = open(path, "rb").read()
diff = sum(1 for a, b in zip(got, orig) if a != b) + abs(len(got) - len(orig))
kind = "exact" if got == orig else ("told" if told else "untold")
print(kind, "size=%d differing_bytes=%d" % (len(got), diff))
PY
}

run_case() {
    local name=$1 image=$2 fstype=$3 sector=${4:-0}
    local out=$work/out/$name
    rm -rf "$out"
    mkdir -p "$out/kv" "$out/tsk"
    local status=0
    "$kvrecover" "$image" --save "$out/kv" > "$out/kv.stdout" 2> "$out/kv.stderr" || status=$?
    local kvfile
    kvfile=$(find "$out/kv" -name data.bin | head -1)
    local told=0
    grep -q "data.bin" "$out/kv.stderr" && told=1
    printf '%-22s kvrecover    exit=%d  %s\n' "$name" "$status" \
        "$(verdict "${kvfile:-$out/kv/none}" "$told")"
    grep -h "data.bin" "$out/kv.stderr" | sed 's/^/                       /' || true
    status=0
    tsk_recover -f "$fstype" -o "$sector" -e "$image" "$out/tsk" > "$out/tsk.stdout" \
        2> "$out/tsk.stderr" || status=$?
    local tskfile
    tskfile=$(find "$out/tsk" -name data.bin | head -1)
    told=0
    [[ -s $out/tsk.stderr ]] && told=1
    printf '%-22s tsk_recover  exit=%d  %s\n' "$name" "$status" \
        "$(verdict "${tskfile:-$out/tsk/none}" "$told")"
    head -2 "$out/tsk.stderr" | sed 's/^/                       /'
}

# ---- Failing sectors through the FUSE file ------------------------------------------
failing_case() {
    local name=$1 image=$2 fstype=$3 sector=${4:-0}
    local at
    at=$(image_offset "$image" 49152)
    mkdir -p "mnt/$name"
    "$fuse" "mnt/$name" "$work/$image" "$at" $((at + 4096)) &
    for _ in $(seq 50); do [[ -e mnt/$name/disk.img ]] && break; sleep 0.1; done
    mounted+=("$work/mnt/$name")
    run_case "$name-failing" "mnt/$name/disk.img" "$fstype" "$sector"
}

make_fat
make_exfat
make_ntfs
make_ext2
make_hfs
failing_case fat fat.img fat
failing_case exfat exfat.img exfat
failing_case ntfs ntfs.img ntfs
failing_case ext2 ext2.img ext
failing_case hfs hfs.img hfs "$hfs_sector"

# ---- Cut files -------------------------------------------------------------------------
# FAT16: the file's third cluster link (2 KiB clusters) names a cluster past
# the last one, in both FATs.
cp fat.img fatcut.img
python3 - fatcut.img <<'PY'
import struct, sys
f = open(sys.argv[1], "r+b")
b = f.read(512)
bps, spc = struct.unpack_from("<H", b, 11)[0], b[13]
reserved, fats, fatsz = struct.unpack_from("<H", b, 14)[0], b[16], struct.unpack_from("<H", b, 22)[0]
f.seek((reserved + fats * fatsz) * bps)
root = f.read(32 * 512)
for i in range(0, len(root), 32):
    if root[i:i + 11] == b"DATA    BIN":
        first = struct.unpack_from("<H", root, i + 26)[0]
        break
fat = reserved * bps
f.seek(fat)
table = bytearray(f.read(fatsz * bps))
c = first
for _ in range(2):
    c = struct.unpack_from("<H", table, 2 * c)[0]
struct.pack_into("<H", table, 2 * c, 0xFF00)  # past every cluster, no end mark
for k in range(fats):
    f.seek(fat + k * fatsz * bps)
    f.write(table)
print("cluster link past the last at cluster", c, "of the chain from", first, file=sys.stderr)
PY
run_case fat-link-past-end fatcut.img fat
# HFS+: the image ends 36,864 bytes into the file.
at=$(image_offset hfs.img 36864)
head -c "$at" hfs.img > hfscut.img
run_case hfs-cut-short hfscut.img hfs "$hfs_sector"
