#!/usr/bin/env bash
# ctest's command for a whole test program (KV_TEST_PROGRAMS_WHOLE): runs it
# and writes its wall and CPU time (user and system, from the shell's
# `times`) to DIR/NAME, one line "NAME<TAB>wall ms<TAB>CPU ms<TAB>status", so
# that a run can name its slowest test programs by CPU time (ctest itself
# records only wall time). The program's status is its own; a program killed
# by a signal is killed by it again here, so ctest reports it as before.
#
# Usage: kvtesttime.sh DIR NAME PROGRAM [ARG ...]
dir=$1 name=$2
shift 2
t=${EPOCHREALTIME/[^0-9]/}
begin=$((10#${t:0:-3}))
status=0
"$@" || status=$?
t=${EPOCHREALTIME/[^0-9]/}
wall=$((10#${t:0:-3} - begin))
mkdir -p "$dir" && times >"$dir/$name.times" && {
    { read -r _; read -r user sys; } <"$dir/$name.times"
    cpu=0
    for v in "${user%s}" "${sys%s}"; do # "0m1.250"
        cpu=$((cpu + 10#${v%%m*} * 60000))
        v=${v#*m}
        cpu=$((cpu + 10#${v%.*} * 1000 + 10#${v#*.}))
    done
    printf '%s\t%d\t%d\t%d\n' "$name" "$wall" "$cpu" "$status" >"$dir/$name"
    rm -f "$dir/$name.times"
}
if ((status > 128 && status < 160)); then
    trap - $((status - 128))
    ulimit -c 0
    kill -$((status - 128)) $$
fi
exit "$status"
