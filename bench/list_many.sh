#!/usr/bin/env bash
# Memory and time of listing a volume that holds many small files
# (`kvrecover IMAGE --list`), ext2 beside NTFS, next to The Sleuth Kit's fls
# on the same images, at 10,000 and 100,000 files. For each size an ext2
# image (mke2fs -d) and an NTFS image (mkntfs, the files copied in through
# ntfs-3g) are made once, with the files in 100 folders, 200 to 4,000
# pseudo-random bytes each (the tree of bench/save_many.sh). For each image
# and tool it prints: seconds, items listed, peak memory (the resident set
# maximum, as /usr/bin/time -v prints it) and, per file, the peak above that
# of an empty volume of the same kind.
# With "million" as third argument it also lists an ext3 volume of
# 1,000,000 files in 1,000 folders (1 KiB blocks, 100 to 1,000 bytes each),
# whose tree and image take some minutes to make the first time. Targets
# there: at most 0.6 x the time of fls and at most 160 MB.
#
# Usage: bench/list_many.sh BUILD_DIR [WORK_DIR] [million]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the trees and images go (default: BUILD_DIR/bench-work/;
#              they are kept for the next run)
# A file system whose tools are missing is skipped with a message; fls is
# left out when it is missing. Needs /usr/bin/time (package "time"). Making
# the NTFS images mounts them through FUSE (root).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/list_many}
million=${3:-}
kvrecover=$build/tools/kvrecover
folders=100
mkdir -p "$work"
[[ -x $kvrecover ]] || { echo "no $kvrecover: build the kvrecover target first" >&2; exit 1; }

make_tree() {  # FILES: the source tree of that many files
    local tree=$work/tree$1
    [[ -f $tree/.complete ]] && return 0
    rm -rf "$tree"
    local smallest=200 largest=4000
    [[ $folders == 1000 ]] && smallest=100 largest=1000
    python3 - "$tree" "$1" "$folders" "$smallest" "$largest" <<'PY'
import os, random, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
smallest, largest = int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(53)
os.makedirs(tree)
per = files // folders
for d in range(folders if files else 0):
    folder = os.path.join(tree, f"dir{d:03d}")
    os.makedirs(folder)
    for f in range(per):
        with open(os.path.join(folder, f"file{f:05d}.bin"), "wb") as out:
            out.write(rng.randbytes(rng.randint(smallest, largest)))
PY
    touch "$tree/.complete"
}

make_ext2() {  # FILES
    local image=$work/ext2.$1.img
    [[ -f $image.complete ]] && return 0
    command -v mke2fs > /dev/null || { echo "ext2: mke2fs missing, skipped"; return 1; }
    rm -f "$image"
    truncate -s 1G "$image"
    mke2fs -q -F -t ext2 -N $(($1 + folders + 1000)) -d "$work/tree$1" "$image"
    touch "$image.complete"
}

make_ext3() {  # FILES: 1 KiB blocks, as a volume written by the kernel has them
    local image=$work/ext3.$1.img
    [[ -f $image.complete ]] && return 0
    command -v mke2fs > /dev/null || { echo "ext3: mke2fs missing, skipped"; return 1; }
    rm -f "$image"
    truncate -s 3G "$image"
    mke2fs -q -F -t ext3 -b 1024 -N $(($1 + folders + 1000)) -d "$work/tree$1" "$image"
    touch "$image.complete"
}

make_ntfs() {  # FILES
    local image=$work/ntfs.$1.img mnt=$work/ntfs.mnt
    [[ -f $image.complete ]] && return 0
    for tool in mkntfs ntfs-3g fusermount; do
        command -v $tool > /dev/null || { echo "ntfs: $tool missing, skipped"; return 1; }
    done
    rm -f "$image"
    truncate -s 1G "$image"
    mkntfs -q -F -f "$image" 2> /dev/null  # warns about the missing geometry of a file
    mkdir -p "$mnt"
    ntfs-3g "$image" "$mnt" || { echo "ntfs: cannot mount through ntfs-3g, skipped"; return 1; }
    if compgen -G "$work/tree$1/dir*" > /dev/null; then
        cp -r "$work/tree$1"/dir* "$mnt"/
    fi
    fusermount -u "$mnt"
    touch "$image.complete"
}

# measure OUTPUT_FILE COMMAND...: "seconds peak_kb exit_code", by /usr/bin/time
# (its peak is that of the command alone, not of a shell or a fork of one).
measure() {
    local log=$1 figures=$work/time.out code=0
    shift
    /usr/bin/time -o "$figures" -f "%e %M" "$@" > "$log" 2> /dev/null || code=$?
    echo "$(tail -n 1 "$figures") $code"
}

declare -A base  # peak of the empty volume by file system and tool
run_tool() {  # FS FILES TOOL
    local fs=$1 files=$2 tool=$3 image=$work/$1.$2.img log=$work/log.$1.$2.$3
    cat "$image" > /dev/null  # into the page cache, for every tool alike
    local figures
    if [[ $tool == kvrecover ]]; then
        figures=$(measure "$log" "$kvrecover" "$image" --list)
    else
        figures=$(measure "$log" fls -r "$image")
    fi
    read -r seconds peak code <<< "$figures"
    local items
    if [[ $tool == kvrecover ]]; then
        items=$(grep -c '^kvrecover: item ' "$log" || true)
    else
        items=$(grep -c . "$log" || true)
    fi
    [[ $files == 0 ]] && base[$fs.$tool]=$peak
    awk -v fs="$fs" -v tool="$tool" -v n="$files" -v s="$seconds" -v p="$peak" -v c="$code" \
        -v i="$items" -v b="${base[$fs.$tool]:-0}" 'BEGIN {
        per = n > 0 ? sprintf("%6.0f bytes/file", (p - b) * 1024 / n) : "      (empty)"
        printf "%-5s %-9s %6d files  %6.2f s  items %6d  peak %7.1f MB  %s  exit %d\n",
            fs, tool, n, s, i, p / 1024, per, c
    }'
}

for files in 0 10000 100000; do
    make_tree "$files"
    for fs in ext2 ntfs; do
        make_$fs "$files" || continue
        run_tool "$fs" "$files" kvrecover
        if command -v fls > /dev/null; then
            run_tool "$fs" "$files" fls
        fi
    done
done

if [[ $million == million ]]; then
    folders=1000
    make_tree 1000000
    if make_ext3 1000000; then
        run_tool ext3 1000000 kvrecover
        if command -v fls > /dev/null; then
            run_tool ext3 1000000 fls
        fi
    fi
fi
