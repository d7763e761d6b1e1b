#!/usr/bin/env bash
# Time and memory of making a disk image of a 2 GiB file
# (`kvrecover SRC --make-image OUT`) beside md5sum of the same file alone,
# GNU ddrescue copying it and dd bs=1M copying it, on two cores and on one
# core (taskset). The source is read from the page cache (a warm-up read
# first) and each copy goes to WORK_DIR, removed after each run. Each round
# runs the four commands side by side; quote the ratios of one round, as
# the machine may be loaded. Prints per command: wall seconds, user
# seconds, kernel seconds and peak resident memory (KiB), as
# /usr/bin/time prints them.
# Targets: on two cores imaging takes at most 1.05 x the wall time of
# md5sum and at most 1.5 x the kernel time of ddrescue; on one core at
# most the time of ddrescue and md5sum together.
#
# Usage: bench/imaging_peers.sh BUILD_DIR [WORK_DIR] [ROUNDS]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the source and the copies go (default:
#              BUILD_DIR/bench-work/; the source is kept for the next run)
#   ROUNDS     rounds per core setting (default 3, the first a warm-up)
# Needs /usr/bin/time (package "time") and ddrescue (package "gddrescue");
# ddrescue is left out when it is missing.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR] [ROUNDS]}" && pwd)
work=${2:-$build/bench-work/imaging}
rounds=${3:-3}
kvrecover=$build/tools/kvrecover
[[ -x $kvrecover ]] || { echo "no $kvrecover: build the kvrecover target first" >&2; exit 1; }
mkdir -p "$work"
src=$work/source2g.bin
if [[ ! -f $src.complete ]]; then
    head -c 2G /dev/urandom > "$src"
    touch "$src.complete"
fi
cat "$src" > /dev/null

measure() {  # CORES NAME COMMAND...: one line of figures
    local cores=$1 name=$2
    shift 2
    rm -f "$work"/out.* "$work"/out_info.txt
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" taskset -c "$cores" "$@" \
        > /dev/null 2>&1 || echo "$name failed" >&2
    read -r wall user sys peak < "$work/time.txt"
    printf '  %-10s wall %6.2f s  user %6.2f s  sys %6.2f s  peak %7d KiB\n' \
        "$name" "$wall" "$user" "$sys" "$peak"
    rm -f "$work"/out.* "$work"/out_info.txt
}

first=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
for cores in "$first,$((first + 1))" "$first"; do
    for ((round = 1; round <= rounds; ++round)); do
        echo "cores $cores, round $round"
        measure "$cores" kvrecover "$kvrecover" "$src" --make-image "$work/out.img"
        measure "$cores" md5sum md5sum "$src"
        if command -v ddrescue > /dev/null; then
            measure "$cores" ddrescue ddrescue -f "$src" "$work/out.dd" "$work/out.map"
        fi
        measure "$cores" dd dd if="$src" of="$work/out.dd1m" bs=1M
    done
done
