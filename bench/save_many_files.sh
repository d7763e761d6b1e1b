#!/usr/bin/env bash
# Whole-program timing of a carving save of many files: kvrecover's lost-file
# scan of a raw image, every file found saved, one build after the other, on
# the work folder's file system and on a FAT32 volume mounted through a loop
# device (where each sync costs more, as on a USB stick; LOOP_FS below). For each build and
# destination it prints wall, user and system seconds, the files saved, and
# the sync calls made (fdatasync, fsync, syncfs; counted by strace in a
# second run when strace is at hand). The saved trees are then compared with
# the first build's: names, bytes (MD5) and mode. A build that does not sync
# leaves the files' data to be written after it ended: "sync" shows what
# writing it out then took.
#
# Usage: bench/save_many_files.sh IMAGE WORK_DIR LABEL=KVRECOVER...
#   IMAGE     the medium (e.g. /work/corpus/sysmix/raw.img)
#   WORK_DIR  where the saved files and the FAT32 image go (removed after)
#   LABEL=KVRECOVER  a build's name and its kvrecover binary, one or more
#
# COUNT_SYNCS=0 skips the counting runs, LOCAL=0 the work folder's runs. The FAT32 destination needs root (losetup, mount); without it that part is
# skipped with a message.
set -euo pipefail
image=${1:?usage: $0 IMAGE WORK_DIR LABEL=KVRECOVER...}
work=${2:?usage: $0 IMAGE WORK_DIR LABEL=KVRECOVER...}
shift 2
[[ $# -ge 1 ]] || { echo "name at least one build: LABEL=KVRECOVER" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

# tree_digest DIR OUT: one line per saved file: path, MD5, mode (a carved
# file has no time of its own: it gets the time it was saved).
tree_digest() {
    python3 - "$1" > "$2" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
for folder, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        with open(path, "rb") as f:
            md5 = hashlib.md5(f.read()).hexdigest()
        print(f"{os.path.relpath(path, root)}\t{md5}\t{st.st_mode:o}")
PY
}

# run LABEL KVRECOVER DEST TAG: one timed save into DEST, then (with strace)
# one counted save into a fresh DEST.
run() {
    local label=$1 kv=$2 dest=$3 tag=$4
    rm -rf "$dest"
    sync
    /usr/bin/time -o "$work/time.$tag.$label" -f "%e %U %S" "$kv" "$image" --scan lost --fs raw \
        --save "$dest" --no-progress > "$work/log.$tag.$label" 2>&1 || true
    local times synced
    times=$(tail -1 "$work/time.$tag.$label")
    synced=$( { /usr/bin/time -f "%e" sync -f "$dest"; } 2>&1 | tail -1)
    local files
    files=$(find "$dest" -type f | wc -l)
    tree_digest "$dest" "$work/digest.$tag.$label"
    local syncs="-"
    if [[ ${COUNT_SYNCS:-1} == 1 ]] && command -v strace > /dev/null; then
        rm -rf "$dest"
        sync
        strace -f -c -e trace=fdatasync,fsync,syncfs -o "$work/strace.$tag.$label" \
            "$kv" "$image" --scan lost --fs raw --save "$dest" --no-progress > /dev/null 2>&1 || true
        syncs=$(awk '$NF ~ /^(fdatasync|fsync|syncfs)$/ {n += $4} END {print n + 0}' \
            "$work/strace.$tag.$label")
    fi
    rm -rf "$dest"
    read -r wall user sys <<<"$times"
    printf "%-6s %-8s wall %7.2f s  user %6.2f s  sys %6.2f s  then sync %6.2f s  files %6d  syncs %s\n" \
        "$tag" "$label" "$wall" "$user" "$sys" "$synced" "$files" "$syncs"
}

compare() {  # TAG LABEL=KVRECOVER...: every build's tree against the first one's
    local tag=$1 first=""
    shift
    for build in "$@"; do
        local label=${build%%=*}
        if [[ -z $first ]]; then
            first=$label
            continue
        fi
        if cmp -s "$work/digest.$tag.$first" "$work/digest.$tag.$label"; then
            echo "$tag: $label saved the same files as $first (names, MD5, mode)"
        else
            echo "$tag: $label differs from $first:"
            diff "$work/digest.$tag.$first" "$work/digest.$tag.$label" | head -20 || true
        fi
    done
}

if [[ ${LOCAL:-1} == 1 ]]; then
    for build in "$@"; do
        run "${build%%=*}" "${build#*=}" "$work/out" local
    done
    compare local "$@"
fi

# LOOP_FS=ext2 (or ext4, xfs) puts that file system on the loop device where
# the kernel has no FAT.
loopfs=${LOOP_FS:-vfat}
if [[ $(id -u) -ne 0 ]] || ! grep -qw "$loopfs" /proc/filesystems; then
    echo "$loopfs: needs root and the kernel's $loopfs, skipped"
    exit 0
fi
fat=$work/loop.img mnt=$work/loop.mnt
rm -f "$fat"
truncate -s 2G "$fat"
case $loopfs in
    vfat) mkfs.vfat -F 32 "$fat" > /dev/null ;;
    xfs) mkfs.xfs -q "$fat" ;;
    *) "mkfs.$loopfs" -q -F "$fat" ;;
esac
mkdir -p "$mnt"
loop=$(losetup -f --show "$fat")
cleanup() {
    umount "$mnt" 2> /dev/null || true
    losetup -d "$loop" 2> /dev/null || true
    rm -f "$fat"
}
trap cleanup EXIT
mount -t "$loopfs" "$loop" "$mnt"
for build in "$@"; do
    run "${build%%=*}" "${build#*=}" "$mnt/out" "$loopfs"
done
compare "$loopfs" "$@"
