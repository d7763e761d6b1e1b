#!/usr/bin/env bash
# Whole-program saves of damaged FAT and ext2 volumes next to The Sleuth Kit
# (tsk_recover -a): for each medium it prints what each program said and its
# exit status, then each file saved as exact, a true prefix of the file, or
# differing from a byte on, or missing.
#
# The media (made once with mkfs.fat, mtools and mke2fs):
#   fat16-docs  FAT16 (2 KiB clusters): top.bin in the root, docs/ with three
#               files; the sectors of docs' one cluster fail to read
#   ext2-block  ext2 (1 KiB blocks), the same tree; docs' directory block fails
#   ext2-inode  the same; the sector holding docs' inode fails
#   chains      tests/fixtures/fat/chains.img: live files whose chains loop,
#               cross, break at a free or bad entry or leave the volume
# Failing sectors come from the test tool kv_failing_fuse (a FUSE file whose
# reads of a byte range fail), attached read-only with losetup --direct-io.
#
# Usage: bench/broken_folders_chains.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a build holding tools/kvrecover and tests/engine/kv_failing_fuse
# Needs root (losetup, FUSE), mtools, dosfstools, e2fsprogs, debugfs, xz and
# python3; TSK is run when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/broken}
repo=$(cd "$(dirname "$0")/.." && pwd)
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
mkdir -p "$work"
cd "$work"

if [[ ! -f ext2.img ]]; then
    rm -rf src && mkdir -p src/docs
    for n in a b c; do head -c 5000 /dev/urandom > "src/docs/$n.bin"; done
    head -c 3000 /dev/urandom > src/top.bin
    mkfs.fat -C -F 16 -s 4 fat16.img 16384 > /dev/null
    mcopy -i fat16.img src/top.bin ::/
    mmd -i fat16.img ::/docs
    mcopy -i fat16.img src/docs/*.bin ::/docs/
    mke2fs -q -t ext2 -b 1024 -d src ext2.img 8M
    xz -dc "$repo/tests/fixtures/fat/chains.img.xz" > chains.img
fi

# The byte range of docs' cluster, directory block and inode.
sector_bytes() { echo "$(($1 * 512)) $((($1 + $2) * 512))"; }
reserved=$(minfo -i fat16.img :: | sed -n 's/^reserved (boot) sectors: //p')
fat_sectors=$(minfo -i fat16.img :: | sed -n 's/^sectors per fat: //p')
root_slots=$(minfo -i fat16.img :: | sed -n 's/^max available root directory slots: //p')
docs_cluster=$(mshowfat -i fat16.img ::/docs | tr -cd '0-9 ' | awk '{print $1}')
data=$((reserved + 2 * fat_sectors + root_slots * 32 / 512))
fat_range=$(sector_bytes $((data + (docs_cluster - 2) * 4)) 4)
block=$(debugfs -R "bmap /docs 0" ext2.img 2> /dev/null)
block_range="$((block * 1024)) $(((block + 1) * 1024))"
read -r iblock ioffset < <(debugfs -R "imap /docs" ext2.img 2> /dev/null |
    sed -n 's/.*located at block \([0-9]*\), offset 0x\([0-9a-f]*\).*/\1 \2/p')
inode_at=$((iblock * 1024 + 16#$ioffset))
inode_range="$inode_at $((inode_at + 128))"

# compare DIR: each file of the source tree (or of chains.img) in DIR.
compare() {
    python3 - "$1" "$2" "$repo" << 'PY'
import os, sys
out, medium, repo = sys.argv[1:]
def lines(tag, size):
    text = b''
    i = 1
    while len(text) < size:
        text += b'%s %09d\n' % (tag.encode(), i)
        i += 1
    return text[:size]
if medium == 'chains':
    tags = {'LOOP.BIN': 'loop', 'A.BIN': 'cross-a', 'B.BIN': 'cross-b', 'FREE.BIN': 'broken-FREE',
            'BAD.BIN': 'broken-BAD', 'END.BIN': 'end', 'GAPFREE.BIN': 'gap-FREE',
            'GAPBAD.BIN': 'gap-BAD', 'Sub/KEEP.TXT': 'keep', 'Sub/OTHER.BIN': 'other'}
    files = {}
    for row in open(os.path.join(repo, 'tests/fixtures/fat/chains.img.files')):
        size, _, path = row.rstrip('\n').split('\t')
        files[path] = lines(tags[path], int(size))
else:
    files = {p: open(os.path.join('src', p), 'rb').read()
             for p in ['top.bin', 'docs/a.bin', 'docs/b.bin', 'docs/c.bin']}
for path, want in files.items():
    got_path = os.path.join(out, path)
    if not os.path.exists(got_path):
        print(f'    {path:14} missing')
        continue
    got = open(got_path, 'rb').read()
    same = 0
    while same < min(len(got), len(want)) and got[same] == want[same]:
        same += 1
    state = 'exact' if got == want else (
        'true prefix' if same == len(got) else f'differs from byte {same}')
    print(f'    {path:14} {len(got):6} of {len(want):6} bytes  {state}')
PY
}

# run NAME IMAGE FIRST END
run() {
    local name=$1 image=$2 mp="$work/mnt-$1" dev
    mkdir -p "$mp"
    "$build/tests/engine/kv_failing_fuse" "$mp" "$work/$image" "$3" "$4" > /dev/null 2>&1 &
    for _ in $(seq 50); do [[ -e $mp/disk.img ]] && break; sleep 0.1; done
    dev=$(losetup -r --direct-io=on -f --show "$mp/disk.img")
    echo "== $name"
    rm -rf ours tsk
    local rc=0
    "$build/tools/kvrecover" "$dev" --save ours > ours.txt 2>&1 || rc=$?
    echo "  kvrecover: exit $rc"
    sed 's/^/    /' ours.txt
    compare ours "$name"
    if command -v tsk_recover > /dev/null; then
        rc=0
        tsk_recover -a "$dev" tsk > tsk.txt 2>&1 || rc=$?
        echo "  tsk_recover -a: exit $rc"
        cut -c1-160 tsk.txt | sed 's/^/    /'
        compare tsk "$name"
    fi
    losetup -d "$dev"
    umount "$mp"
}

run fat16-docs fat16.img $fat_range
run ext2-block ext2.img $block_range
run ext2-inode ext2.img $inode_range
run chains chains.img 0 0
