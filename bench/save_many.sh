#!/usr/bin/env bash
# Whole-program timing of saving every file of a volume that holds many small
# files, next to The Sleuth Kit's tsk_recover on the same image, one after the
# other. Two 1 GiB images are made once: ext2 (mke2fs -d) and NTFS (mkntfs,
# then the files copied in through ntfs-3g), each with 100,000 files of 200
# to 4,000 pseudo-random bytes in 100 folders. For each file system and tool
# it prints: seconds, files per second, bytes read from the medium, peak
# memory, and whether every file came back byte-exact.
#
# Usage: bench/save_many.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the source tree, the images and the saved files go
#              (default: BUILD_DIR/bench-work/; the images are kept for the
#              next run, the saved files are removed after their check)
#
# A file system whose tools are missing (mke2fs; mkntfs with ntfs-3g and
# fusermount; tsk_recover for the comparison) is skipped with a message.
# Making the NTFS image mounts it through FUSE.
#
# Bytes read are the "rchar" count of the process (every byte its read
# calls returned, whether from the page cache or the device), taken from
# /proc when it has exited and before it is reaped; peak memory is the
# resident set maximum the kernel reports to wait4, the figure
# /usr/bin/time -v prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/save_many}
kvrecover=$build/tools/kvrecover
files=100000
folders=100
mkdir -p "$work"

[[ -x $kvrecover ]] || { echo "no $kvrecover: build the kvrecover target first" >&2; exit 1; }

# ---- The source tree ----------------------------------------------------------
tree=$work/tree
if [[ ! -f $tree/.complete ]]; then
    rm -rf "$tree"
    python3 - "$tree" "$files" "$folders" <<'PY'
import os, random, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(53)
per = files // folders
for d in range(folders):
    folder = os.path.join(tree, f"dir{d:03d}")
    os.makedirs(folder)
    for f in range(per):
        with open(os.path.join(folder, f"file{f:05d}.bin"), "wb") as out:
            out.write(rng.randbytes(rng.randint(200, 4000)))
PY
    touch "$tree/.complete"
fi

# ---- The images -------------------------------------------------------------------
make_ext2() {
    local image=$work/ext2.img
    [[ -f $image.complete ]] && return 0
    command -v mke2fs > /dev/null || { echo "ext2: mke2fs missing, skipped"; return 1; }
    rm -f "$image"
    truncate -s 1G "$image"
    # The default inode ratio leaves too few inodes for this many files.
    mke2fs -q -F -t ext2 -N $((files + folders + 1000)) -d "$tree" "$image"
    touch "$image.complete"
}

make_ntfs() {
    local image=$work/ntfs.img mnt=$work/ntfs.mnt
    [[ -f $image.complete ]] && return 0
    for tool in mkntfs ntfs-3g fusermount; do
        command -v $tool > /dev/null || { echo "ntfs: $tool missing, skipped"; return 1; }
    done
    rm -f "$image"
    truncate -s 1G "$image"
    mkntfs -q -F -f "$image" 2> /dev/null  # warns about the missing geometry of a file
    mkdir -p "$mnt"
    ntfs-3g "$image" "$mnt" || { echo "ntfs: cannot mount through ntfs-3g, skipped"; return 1; }
    cp -r "$tree"/dir* "$mnt"/
    fusermount -u "$mnt"
    touch "$image.complete"
}

# ---- Measuring ----------------------------------------------------------------------
# measure OUTPUT_FILE COMMAND...: runs the command and prints
# "seconds rchar peak_kb exit_code".
measure() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
log = open(sys.argv[1], "w")
start = time.monotonic()
child = subprocess.Popen(sys.argv[2:], stdout=log, stderr=subprocess.STDOUT)
# Wait for the exit without reaping, so /proc still shows the I/O counters.
os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
seconds = time.monotonic() - start
rchar = 0
with open(f"/proc/{child.pid}/io") as io:
    for line in io:
        if line.startswith("rchar:"):
            rchar = int(line.split()[1])
_, status, usage = os.wait4(child.pid, 0)
child.returncode = os.waitstatus_to_exitcode(status)
print(f"{seconds:.2f} {rchar} {usage.ru_maxrss} {child.returncode}")
PY
}

# check OUT_DIR: counts the source files found byte-exact below OUT_DIR,
# wherever a tool placed the tree (tsk_recover and kvrecover name the folders
# alike, from the volume's root).
check() {
    python3 - "$tree" "$1" <<'PY'
import filecmp, os, sys
tree, out = sys.argv[1], sys.argv[2]
good = bad = 0
for folder in sorted(os.listdir(tree)):
    if not folder.startswith("dir"):
        continue
    names = os.listdir(os.path.join(tree, folder))
    _, mismatch, errors = filecmp.cmpfiles(os.path.join(tree, folder), os.path.join(out, folder),
                                           names, shallow=False)
    good += len(names) - len(mismatch) - len(errors)
    bad += len(mismatch) + len(errors)
print(good, bad)
PY
}

saved_bytes=$(find "$tree" -type f -name '*.bin' -printf '%s\n' | awk '{s += $1} END {print s}')

run_tool() {  # FS TOOL IMAGE: one measured save, checked and reported
    local fs=$1 tool=$2 image=$3 out=$work/out.$1.$2
    rm -rf "$out"
    mkdir -p "$out"
    cat "$image" > /dev/null  # into the page cache, as for the other tool
    local figures
    if [[ $tool == kvrecover ]]; then
        figures=$(measure "$work/log.$fs.$tool" "$kvrecover" "$image" --save "$out")
    else
        figures=$(measure "$work/log.$fs.$tool" tsk_recover -a "$image" "$out")
    fi
    read -r seconds rchar peak code <<<"$figures"
    read -r good bad <<<"$(check "$out")"
    awk -v fs="$fs" -v tool="$tool" -v s="$seconds" -v r="$rchar" -v p="$peak" -v c="$code" \
        -v g="$good" -v b="$bad" -v n="$files" -v saved="$saved_bytes" 'BEGIN {
        printf "%-5s %-11s %7.2f s %8.0f files/s  read %8.1f MB (%5.2f x saved)  peak %6.1f MB  exact %d/%d  exit %d\n",
            fs, tool, s, g / s, r / 1e6, r / saved, p / 1024, g, n, c
    }'
    rm -rf "$out"
}

echo "files: $files in $folders folders, $((saved_bytes)) bytes"
for fs in ext2 ntfs; do
    make_$fs || continue
    run_tool "$fs" kvrecover "$work/$fs.img"
    if command -v tsk_recover > /dev/null; then
        run_tool "$fs" tsk_recover "$work/$fs.img"
    else
        echo "$fs: tsk_recover missing, comparison skipped"
    fi
done
