#!/usr/bin/env bash
# Processor time of a carving scan that saves every file found, beside
# PhotoRec's on the same medium: kvrecover's lost-file scan with --save and
# with --list (the scan alone), and PhotoRec 7 carving every type it knows,
# each run RUNS times, the builds and PhotoRec taking turns so that a load on
# the machine falls on all of them alike. Prints each run's user, system and
# user+system seconds, wall seconds and peak memory, then per tool the
# smallest user+system time and the smallest wall time of its runs, each
# with its ratio to PhotoRec's. Both count: a save writes its files on a
# thread beside the scan, so its wall time, what a user waits, is below its
# processor time; on a shared machine the wall time also follows the other
# work running.
#
# Usage: bench/carving_speed_vs_photorec.sh IMAGE WORK_DIR LABEL=KVRECOVER...
#   IMAGE     the medium (e.g. /work/corpus/sysmix/exfat/card.img)
#   WORK_DIR  where the saved files go (each run's are removed after it)
#   LABEL=KVRECOVER  a build's name and its kvrecover binary, one or more
# RUNS (default 3) sets the runs per tool; PHOTOREC=0 leaves PhotoRec out,
# LIST=0 the scans without saving.
set -euo pipefail
image=${1:?usage: $0 IMAGE WORK_DIR LABEL=KVRECOVER...}
work=${2:?usage: $0 IMAGE WORK_DIR LABEL=KVRECOVER...}
shift 2
[[ $# -ge 1 ]] || { echo "name at least one build: LABEL=KVRECOVER" >&2; exit 1; }
runs=${RUNS:-3}
mkdir -p "$work"
work=$(cd "$work" && pwd)
image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
results=$work/speed.tsv
: > "$results"

# timed TOOL KIND -- COMMAND...: one run; appends "tool kind user sys wall rss".
timed() {
    local tool=$1 kind=$2
    shift 3
    rm -rf "$work/out"
    mkdir -p "$work/out"
    /usr/bin/time -o "$work/time" -f "%U %S %e %M" "$@" > "$work/log.$tool.$kind" 2>&1 || true
    local user sys wall rss
    read -r user sys wall rss < <(tail -1 "$work/time")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$kind" "$user" "$sys" "$wall" "$rss" >> "$results"
    printf '%-12s %-5s user %6.2f  sys %6.2f  user+sys %6.2f  wall %6.2f  peak %4d MB  load %s\n' \
        "$tool" "$kind" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$wall" "$((rss / 1024))" \
        "$(cut -d' ' -f1 /proc/loadavg)"
    rm -rf "$work/out"
}

for ((run = 1; run <= runs; ++run)); do
    for build in "$@"; do
        label=${build%%=*}
        kv=${build#*=}
        timed "$label" save -- "$kv" "$image" --scan lost --fs raw --save "$work/out/files" \
            --no-progress
        if [[ ${LIST:-1} == 1 ]]; then
            timed "$label" list -- "$kv" "$image" --scan lost --fs raw --list --no-progress
        fi
    done
    if [[ ${PHOTOREC:-1} == 1 ]] && command -v photorec > /dev/null; then
        # PhotoRec writes its log into the folder it runs in.
        timed photorec save -- sh -c 'cd "$1" && exec photorec /log /d "$1/r" /cmd "$2" \
            partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search' \
            sh "$work/out" "$image"
    fi
done

echo
python3 - "$results" <<'PY'
import sys
best = {}
for line in open(sys.argv[1]):
    tool, kind, user, system, wall, rss = line.split("\t")
    cpu = float(user) + float(system)
    key = (tool, kind)
    least = best.get(key, (cpu, float(wall)))
    best[key] = (min(least[0], cpu), min(least[1], float(wall)))
peer = best.get(("photorec", "save"))
for (tool, kind), (cpu, wall) in sorted(best.items()):
    ratio = f"  {cpu / peer[0]:.2f} x PhotoRec's" if peer else ""
    wall_ratio = f"  {wall / peer[1]:.2f} x PhotoRec's" if peer else ""
    print(f"{tool:12s} {kind:5s} least user+sys {cpu:6.2f} s{ratio}"
          f"   least wall {wall:6.2f} s{wall_ratio}")
PY
