#!/usr/bin/env bash
# Whole-program timing of saving every file of an ext2 (or NTFS) volume of
# 100,000 small files (200 to 4,000 bytes, 100 folders) onto a disk file system, beside
# The Sleuth Kit's tsk_recover followed by `sync -f` (which leaves its files'
# durability to that one sync; kvrecover counts a file saved only once its
# data and name are on the medium). Each run gets a fresh file system made on
# a loop device whose file lies in WORK_DIR; runs of the tools alternate. For
# each run it prints wall, user and system seconds, peak memory and the files
# found in the destination, and for kvrecover the bytes its read calls
# returned (rchar, page cache or device alike).
#
# System time is not comparable alone: kvrecover writes its files' data out
# itself (sync_file_range), counted as its own, where the kernel's flusher
# threads write tsk_recover's, counted to no one. Compare the wall seconds.
#
# Usage: bench/save_many_disk.sh WORK_DIR RUNS FS LABEL=KVRECOVER...
#   WORK_DIR  where the source tree, its image and the loop device's file go
#             (the tree and the image are kept for the next run)
#   RUNS      runs of each tool
#   FS        ext4, ext4nj (ext4 without a journal) or xfs
#   LABEL=KVRECOVER  a build's name and its kvrecover binary, one or more
#
# SOURCE=ntfs saves the same tree from an NTFS image instead (made with
# mkntfs and filled through ntfs-3g, as bench/save_many.sh makes it).
#
# Needs root (losetup, mount), mke2fs, and tsk_recover for the comparison.
set -euo pipefail
work=${1:?usage: $0 WORK_DIR RUNS FS LABEL=KVRECOVER...}
runs=${2:?usage: $0 WORK_DIR RUNS FS LABEL=KVRECOVER...}
fs=${3:?usage: $0 WORK_DIR RUNS FS LABEL=KVRECOVER...}
shift 3
[[ $# -ge 1 ]] || { echo "name at least one build: LABEL=KVRECOVER" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "needs root (losetup, mount)" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
source=${SOURCE:-ext2}
[[ $source == ext2 || $source == ntfs ]] || { echo "SOURCE is ext2 or ntfs" >&2; exit 1; }
tree=$work/tree image=$work/$source.img backing=$work/dest.img mnt=$work/mnt

if [[ ! -f $tree/.complete ]]; then
    rm -rf "$tree"
    python3 - "$tree" <<'PY'
import os, random, sys
rng = random.Random(53)
for d in range(100):
    folder = os.path.join(sys.argv[1], f"dir{d:03d}")
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, f"file{f:05d}.bin"), "wb") as out:
            out.write(rng.randbytes(rng.randint(200, 4000)))
PY
    touch "$tree/.complete"
fi
if [[ ! -f $image.complete ]]; then
    rm -f "$image"
    truncate -s 1G "$image"
    if [[ $source == ext2 ]]; then
        mke2fs -q -F -t ext2 -N 101100 -d "$tree" "$image"
    else
        mkntfs -q -F -f "$image" 2> /dev/null  # warns about the missing geometry of a file
        mkdir -p "$work/ntfs.mnt"
        ntfs-3g "$image" "$work/ntfs.mnt"
        cp -r --preserve=timestamps "$tree"/dir* "$work/ntfs.mnt"/
        fusermount -u "$work/ntfs.mnt"
    fi
    touch "$image.complete"
fi

rm -f "$backing"
truncate -s 4G "$backing"
loop=$(losetup -f --show "$backing")
mkdir -p "$mnt"
cleanup() {
    umount "$mnt" 2> /dev/null || true
    losetup -d "$loop" 2> /dev/null || true
    rm -f "$backing" "$work/time"
}
trap cleanup EXIT

# measure TIME_FILE COMMAND...: runs the command, its output dropped, and
# writes "wall user sys peak_kb rchar" (rchar read before the child is
# reaped, while /proc still shows it).
measure() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - start
rchar = 0
with open(f"/proc/{child.pid}/io") as io:
    for line in io:
        if line.startswith("rchar:"):
            rchar = int(line.split()[1])
_, _, usage = os.wait4(child.pid, 0)
with open(sys.argv[1], "w") as out:
    print(f"{wall:.2f} {usage.ru_utime:.2f} {usage.ru_stime:.2f} {usage.ru_maxrss} {rchar}", file=out)
PY
}

# exact OUT_DIR: the source files found below OUT_DIR with their bytes, and
# of those the ones whose modification second was kept too.
exact() {
    python3 - "$tree" "$1" <<'PY'
import filecmp, os, sys
tree, out = sys.argv[1], sys.argv[2]
good = timed = 0
for folder in sorted(os.listdir(tree)):
    if not folder.startswith("dir"):
        continue
    for name in os.listdir(os.path.join(tree, folder)):
        a, b = os.path.join(tree, folder, name), os.path.join(out, folder, name)
        try:
            if filecmp.cmp(a, b, shallow=False):
                good += 1
                timed += int(os.stat(a).st_mtime) == int(os.stat(b).st_mtime)
        except OSError:
            pass
print(good, timed)
PY
}

tools=("$@")
command -v tsk_recover > /dev/null && tools+=("tsk_recover+sync=tsk")
for run in $(seq "$runs"); do
    for spec in "${tools[@]}"; do
        label=${spec%%=*} kv=${spec#*=}
        umount "$mnt" 2> /dev/null || true
        case $fs in
            ext4) mkfs.ext4 -q -F "$loop" ;;
            ext4nj) mkfs.ext4 -q -F -O ^has_journal "$loop" ;;
            xfs) mkfs.xfs -q -f "$loop" ;;
            *) echo "unknown file system $fs" >&2; exit 1 ;;
        esac
        mount "$loop" "$mnt"
        sync
        cat "$image" > /dev/null  # into the page cache, as for every run
        if [[ $kv == tsk ]]; then
            /usr/bin/time -o "$work/time" -f "%e %U %S %M" \
                sh -c 'tsk_recover -a "$1" "$2" > /dev/null && sync -f "$2"' sh "$image" "$mnt/out"
        else
            measure "$work/time" "$kv" "$image" --save "$mnt/out" --no-progress
        fi
        read -r wall user sys peak rchar < <(tail -1 "$work/time")
        files=$(find "$mnt/out" -type f | wc -l)
        checked=""
        if [[ $kv != tsk && ${CHECK:-1} == 1 ]]; then
            read -r good timed < <(exact "$mnt/out")
            checked=$(printf "  exact %d  times kept %d  read %.1f MB" "$good" "$timed" "$rchar"e-6)
        fi
        printf "%-6s %-16s run %d  wall %6.2f  user %5.2f  sys %5.2f  peak %6.1f MB  files %d%s\n" \
            "$fs" "$label" "$run" "$wall" "$user" "$sys" "$((peak))e-3" "$files" "$checked"
    done
done
