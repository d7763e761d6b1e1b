#!/usr/bin/env bash
# Where a carving scan's reads of the medium come from: runs kvrecover's
# lost-files scan (with --save, or the options given) with a preloaded
# library that writes each pread of the medium with its call stack
# (bench/carving_read_trace.c), then prints per reader (the scan, an
# analyser's look, a check, a save) the bytes it read and the bytes it read
# again, and where those lay from the scan (bench/carving_read_trace.py),
# then the bytes read twice and those read three times or more, with who
# read the latter in order. A scan that reads its medium more than once
# shows here which reader to mend first, and how much a mend that shares a
# look's reads with the save can take away at most. The stacks are taken by glibc's backtrace, which needs no
# frame pointers: a Release build works as it is, its names resolved by
# addr2line from its symbols (not stripped).
#
# Usage: bench/carving_read_trace.sh IMAGE KVRECOVER WORK_DIR [kvrecover options]
#   IMAGE      the medium (e.g. /work/media/system/k4holes/card.img)
#   KVRECOVER  the kvrecover binary
#   WORK_DIR   where the trace (trace.txt), the run's output (run.log) and
#              the saved files (files/, removed after the run) go
#   options    instead of --scan lost --fs raw --save WORK_DIR/files
# DEPTH (default 3) sets the frames that name a reader; HALF_CACHE (MiB,
# default 32) what counts as far from the scan.
# e.g. bench/carving_read_trace.sh /work/media/system/k4holes/card.img \
#          build-rel/tools/kvrecover /dev/shm/trace
# A run with the trace takes about three times as long as one without.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: $0 IMAGE KVRECOVER WORK_DIR [kvrecover options]"
image=$(realpath "${1:?$usage}")
binary=$(realpath "${2:?$usage}")
work=${3:?$usage}
shift 3
mkdir -p "$work"
work=$(cd "$work" && pwd)
gcc -O2 -shared -fPIC -o "$work/read_trace.so" "$here/carving_read_trace.c" -ldl
options=("$@")
if [[ ${#options[@]} -eq 0 ]]; then
    rm -rf "$work/files"
    options=(--scan lost --fs raw --save "$work/files")
fi
KV_READ_TRACE="$work/trace.txt" KV_READ_TRACE_MEDIUM="$image" LD_PRELOAD="$work/read_trace.so" \
    "$binary" "$image" "${options[@]}" > "$work/run.log" 2>&1 || echo "kvrecover ended with $?" >&2
rm -rf "$work/files"
python3 "$here/carving_read_trace.py" "$work/trace.txt" "$binary" "${DEPTH:-3}"
