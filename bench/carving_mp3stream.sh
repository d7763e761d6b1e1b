#!/usr/bin/env bash
# Whole-program runs of the lost-files scan with saving over disks that are
# one MP3 stream to their last byte (LAME through ffmpeg, 128 kbit/s,
# 48 kHz, no ID3 tag), next to PhotoRec on the same images. The stream's
# last frame is cut by the disk's end. For each size it prints, for both
# programs: files saved, bytes saved, files named incomplete and the wall
# time.
#
# Usage: bench/carving_mp3stream.sh BUILD_DIR [WORK_DIR [SIZES_MIB...]]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the stream and the images are kept (default:
#              BUILD_DIR/bench-work/); the saved files are removed after each run
#   SIZES_MIB  disk sizes in MiB (default: 2 16 64)
# Needs ffmpeg with libmp3lame and GNU time; PhotoRec is run when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR [SIZES_MIB...]]}" && pwd)
work=${2:-$build/bench-work/carving_mp3stream}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(2 16 64)
mkdir -p "$work"
cd "$work"

largest=0
for mib in "${sizes[@]}"; do
    ((mib > largest)) && largest=$mib
done
# 128 kbit/s: 16,000 bytes a second, and a little more.
seconds=$((largest * 1048576 / 16000 + 10))
if [[ ! -f stream.mp3 ]] || (($(stat -c %s stream.mp3) < largest * 1048576)); then
    ffmpeg -hide_banner -loglevel error -y -f lavfi \
        -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 -c:a libmp3lame \
        -b:a 128k -id3v2_version 0 stream.mp3
fi

run() {  # output folder, then the command; prints "seconds files bytes"
    local out=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    /usr/bin/time -o "$out.time" -f %e "$@" > "$out.log" 2>&1 || true
    echo "$(tail -1 "$out.time") $(find "$out" -type f ! -name '*.xml' | wc -l) $(find "$out" -type f ! -name '*.xml' -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
}

printf '%-6s %-9s %8s %12s %6s %8s\n' MiB program files bytes named seconds
for mib in "${sizes[@]}"; do
    image="stream_$mib.img"
    head -c $((mib * 1048576)) stream.mp3 > "$image"
    read -r kv_s kv_f kv_b < <(run "$work/out_kv" "$build/tools/kvrecover" "$image" --scan lost \
        --fs raw --save "$work/out_kv")
    kv_n=$(grep -c '^kvrecover: incomplete:' "$work/out_kv.log" || true)
    printf '%-6s %-9s %8d %12d %6d %8.2f\n' "$mib" ours "$kv_f" "$kv_b" "$kv_n" "$kv_s"
    if command -v photorec > /dev/null; then
        read -r pr_s pr_f pr_b < <(run "$work/out_pr" photorec /log /d "$work/out_pr/r" /cmd \
            "$image" partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search)
        printf '%-6s %-9s %8d %12d %6s %8.2f\n' "$mib" PhotoRec "$pr_f" "$pr_b" - "$pr_s"
    fi
    rm -rf "$work/out_kv" "$work/out_pr" "$image"
done
