#!/usr/bin/env bash
# Power cuts during a save: kvrecover saves the 10,000 files (200 to 4,000
# bytes, 10 folders) of an ext2 image onto an ext4 or XFS file system on a
# loop device, which is shut down without a log flush (`xfs_io -x -c
# shutdown`, as xfstests cuts power; the ext4 driver takes it too) once a
# given number of names show in the destination, or after the save's end
# line. After the file system is mounted again, every file the run counted
# saved (not named on a "not saved" or "incomplete" line, nor below a
# folder so named) must be there with its bytes, and no name may hold other
# bytes. The process runs on after the cut and is told of the failure by
# the system calls it makes then, where a real power cut would stop it.
#
# An ext4 without a journal (ext4nj) writes its metadata through the
# device's own cache, which an unmount after the shutdown would still write
# out: its device is copied at the cut instead (a reflink copy of the
# loop device's file, which lies on an XFS file system of its own, taken at
# one moment), checked by e2fsck -fy as at the next boot, and mounted.
#
# Usage: bench/save_power_cut.sh KVRECOVER WORK_DIR [FS...]
#   KVRECOVER  the build to cut
#   WORK_DIR   where the source, the images and the logs go (removed after)
#   FS         ext4, xfs and/or ext4nj (default ext4 and xfs)
#
# CUTS="300 2500 5000 7500 9700" sets the counts of names seen at the cut.
# Prints one line per cut: the files counted saved, those present and
# exact, those counted but missing (must be 0), names with wrong bytes
# (must be 0), and pieces left. Needs root (losetup, mount) and xfs_io.
set -euo pipefail
kv=$(realpath "${1:?usage: $0 KVRECOVER WORK_DIR [FS...]}")
work=${2:?usage: $0 KVRECOVER WORK_DIR [FS...]}
shift 2
systems=("$@")
[[ ${#systems[@]} -gt 0 ]] || systems=(ext4 xfs)
[[ $(id -u) -eq 0 ]] || { echo "needs root (losetup, mount)" >&2; exit 1; }
command -v xfs_io > /dev/null || { echo "needs xfs_io" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/tree source=$work/source.img backing=$work/dest.img mnt=$work/mnt
box=$work/box
loop=""
cleanup() {
    umount "$mnt" 2> /dev/null || true
    [[ -n $loop ]] && losetup -d "$loop" 2> /dev/null || true
    umount "$box" 2> /dev/null || true
    rm -rf "$tree" "$source" "$backing" "$mnt" "$box" "$box.img" "$work"/cut.log "$work"/fsck.log
}
trap cleanup EXIT

python3 - "$tree" <<'PY'
import os, random, sys
rng = random.Random(11)
for d in range(10):
    folder = os.path.join(sys.argv[1], f"dir{d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(1000):
        with open(os.path.join(folder, f"file{f:04d}.bin"), "wb") as out:
            out.write(rng.randbytes(rng.randint(200, 4000)))
PY
truncate -s 128M "$source"
mke2fs -q -F -t ext2 -N 11000 -d "$tree" "$source"
if [[ " ${systems[*]} " == *" ext4nj "* ]]; then
    # The destination's device is a file that can be copied at one moment.
    truncate -s 3G "$box.img"
    mkfs.xfs -q -f -m reflink=1 "$box.img"
    mkdir -p "$box"
    mount -o loop "$box.img" "$box"
    backing=$box/dest.img
fi
truncate -s 1G "$backing"
loop=$(losetup -f --show "$backing")
mkdir -p "$mnt"

# cut FS AT: one save cut once AT names show (AT=end: after its end line).
cut() {
    local fs=$1 at=$2 log=$work/cut.log
    umount "$mnt" 2> /dev/null || true
    rm -f "$box/cut.img"
    case $fs in
        xfs) mkfs.xfs -q -f "$loop" ;;
        ext4nj) mkfs.ext4 -q -F -O ^has_journal "$loop" ;;
        *) mkfs.ext4 -q -F "$loop" ;;
    esac
    mount "$loop" "$mnt"
    "$kv" "$source" --save "$mnt/o" --no-progress > "$log" 2>&1 &
    local pid=$!
    if [[ $at != end ]]; then
        while kill -0 $pid 2> /dev/null; do
            (($(find "$mnt/o" -type f 2> /dev/null | wc -l) >= at)) && break
            sleep 0.02
        done
    else
        wait $pid || true
    fi
    xfs_io -x -c shutdown "$mnt"
    if [[ $fs == ext4nj ]]; then
        cp --reflink=always "$backing" "$box/cut.img"
    fi
    wait $pid || true
    umount "$mnt"
    if [[ $fs == ext4nj ]]; then
        local fsck=0
        e2fsck -fy "$box/cut.img" > "$work/fsck.log" 2>&1 || fsck=$?
        ((fsck < 4)) || { echo "e2fsck failed ($fsck)"; cat "$work/fsck.log"; }
        ((fsck == 0)) || echo "ext4nj cut at $at: e2fsck at the next boot corrected errors (exit $fsck)"
        mount -o loop,ro "$box/cut.img" "$mnt"
    else
        mount "$loop" "$mnt"
    fi
    python3 - "$tree" "$mnt/o" "$log" "$fs" "$at" <<'PY'
import filecmp, os, re, sys
tree, out, log, fs, at = sys.argv[1:]
text = open(log, errors="replace").read()
every = {os.path.relpath(os.path.join(f, n), tree) for f, _, names in os.walk(tree) for n in names}
told = set()
for m in re.finditer(r"kvrecover: (?:not saved|incomplete): (\S+?): ", text):
    told.add(os.path.relpath(m.group(1), out))
for t in list(told):
    told |= {x for x in every if x.startswith(t + "/")}
exact, wrong, pieces = set(), [], 0
for folder, _, names in os.walk(out):
    for name in names:
        rel = os.path.relpath(os.path.join(folder, name), out)
        if ".kvpart-" in name or ".kvrecord-" in name:
            pieces += 1
        elif rel in every and filecmp.cmp(os.path.join(tree, rel), os.path.join(out, rel), shallow=False):
            exact.add(rel)
        else:
            wrong.append(rel)
counted = every - told
print(f"{fs:4} cut at {at:>4}: counted {len(counted):5}  present exact {len(exact):5}  "
      f"counted but missing {len(counted - exact)}  wrong {len(wrong)}  pieces {pieces}")
PY
}

for fs in "${systems[@]}"; do
    for at in ${CUTS:-300 2500 5000 7500 9700} end; do
        cut "$fs" "$at"
    done
done
