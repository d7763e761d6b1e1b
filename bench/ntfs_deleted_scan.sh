#!/usr/bin/env bash
# Whole-program timing of the deleted-files scan of NTFS volumes that differ
# only in their cluster size: 4 KiB, 64 KiB and 2 MiB (mkntfs -c). Each is a
# 1 GiB image that ntfs-3g filled with 300 files of 4 KiB to 1 MiB in 10
# folders, of which every third was deleted again. The scan (`kvrecover
# IMAGE --scan deleted`, carving included, as a user runs it) should take
# about the same time per GiB whatever the cluster size; the script prints
# each run's seconds, the seconds per GiB, the ratio to the 4 KiB volume and
# the number of deleted files listed.
#
# Usage: bench/ntfs_deleted_scan.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the images go (default: BUILD_DIR/bench-work/; they are
#              kept for the next run)
#
# Needs mkntfs and ntfs-3g (Debian package "ntfs-3g") and FUSE: run as root.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/ntfs_deleted_scan}
kvrecover=$build/tools/kvrecover
mkdir -p "$work"

[[ -x $kvrecover ]] || { echo "no $kvrecover: build the kvrecover target first" >&2; exit 1; }
for tool in mkntfs ntfs-3g fusermount; do
    command -v "$tool" >/dev/null || { echo "no $tool: install ntfs-3g and fuse" >&2; exit 1; }
done

# ---- The images -----------------------------------------------------------------
make_image() { # cluster-size image
    local cluster=$1 image=$2 mnt="$work/mnt"
    [[ -f $image ]] && return
    rm -f "$image.part"
    truncate -s 1G "$image.part"
    mkntfs -F -Q -q -c "$cluster" -L "C$cluster" "$image.part" >/dev/null 2>&1
    mkdir -p "$mnt"
    ntfs-3g "$image.part" "$mnt"
    python3 - "$mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261214)
for n in range(300):
    folder = os.path.join(root, f"dir{n % 10:02d}")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"file{n:04d}.bin")
    with open(path, "wb") as f:
        f.write(rng.randbytes(rng.randint(4096, 1 << 20)))
for n in range(0, 300, 3):
    os.remove(os.path.join(root, f"dir{n % 10:02d}", f"file{n:04d}.bin"))
PY
    fusermount -u "$mnt"
    mv "$image.part" "$image"
}

# ---- The runs ---------------------------------------------------------------------
printf '%-10s %9s %9s %8s %8s\n' cluster seconds s/GiB ratio deleted
base=""
for cluster in 4096 65536 2097152; do
    image="$work/ntfs_c$cluster.img"
    make_image "$cluster" "$image"
    # From the page cache, as the other benchmarks read.
    cat "$image" >/dev/null
    start=$(date +%s.%N)
    listing=$("$kvrecover" "$image" --scan deleted --list --no-progress 2>/dev/null || true)
    end=$(date +%s.%N)
    seconds=$(echo "$end - $start" | bc -l)
    perGiB=$(echo "$seconds / ($(stat -c %s "$image") / 1073741824)" | bc -l)
    [[ -n $base ]] || base=$perGiB
    deleted=$(grep -c '^kvrecover: item F deleted .*/NTFS deleted/' <<<"$listing" || true)
    printf '%-10s %9.2f %9.2f %8.2f %8d\n' "$cluster" "$seconds" "$perGiB" \
        "$(echo "$perGiB / $base" | bc -l)" "$deleted"
done
