#!/usr/bin/env bash
# Whole-program runs of the lost-files scan with saving over a 64 MiB disk
# of 15 gzip files that each inflate to 4 GiB of zeros (gzip -9, about
# 4.2 MiB each, one after another on 4 KiB boundaries), next to PhotoRec on
# the same image. Prints, for both programs: files saved, gzip files of the
# bomb's exact size, files named incomplete and the wall time. The goal is
# the whole run in a second, every gzip ended at its own end.
#
# Usage: bench/carving_gzbombs.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the bomb and the image are kept (default:
#              BUILD_DIR/bench-work/); the saved files are removed after each run
# Needs gzip and GNU time; PhotoRec is run when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/carving_gzbombs}
mkdir -p "$work"
cd "$work"

[[ -f bomb.gz ]] || head -c $((4 << 30)) /dev/zero | gzip -9 -n > bomb.gz
bomb=$(stat -c %s bomb.gz)
step=$(((bomb + 4095) / 4096 * 4096))
rm -f bombs.img
truncate -s 64M bombs.img
for i in $(seq 0 14); do
    dd if=bomb.gz of=bombs.img bs=4096 seek=$((i * step / 4096)) conv=notrunc status=none
done

run() {  # output folder, then the command; prints "seconds files exact"
    local out=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    /usr/bin/time -o "$out.time" -f %e "$@" > "$out.log" 2>&1 || true
    echo "$(tail -1 "$out.time") $(find "$out" -type f ! -name '*.xml' | wc -l) $(find "$out" -type f -size "${bomb}c" | wc -l)"
}

printf '%-9s %6s %6s %6s %8s\n' program files exact named seconds
read -r kv_s kv_f kv_e < <(run "$work/out_kv" "$build/tools/kvrecover" bombs.img --scan lost \
    --fs raw --save "$work/out_kv")
kv_n=$(grep -c '^kvrecover: incomplete:' "$work/out_kv.log" || true)
printf '%-9s %6d %6d %6d %8.2f\n' ours "$kv_f" "$kv_e" "$kv_n" "$kv_s"
if command -v photorec > /dev/null; then
    read -r pr_s pr_f pr_e < <(run "$work/out_pr" photorec /log /d "$work/out_pr/r" /cmd \
        bombs.img partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search)
    printf '%-9s %6d %6d %6s %8.2f\n' PhotoRec "$pr_f" "$pr_e" - "$pr_s"
fi
rm -rf "$work/out_kv" "$work/out_pr"
