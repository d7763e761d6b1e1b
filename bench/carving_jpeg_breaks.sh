#!/usr/bin/env bash
# A JPEG in pieces whose first piece is followed by another file's bytes:
# three images, each the first 1 MiB of a 3 MB JPEG (ImageMagick) followed
# by a WAV (sox), a FLAC (flac) or random bytes, then zeros. Carved by
# kvrecover and by PhotoRec; for each it prints the JPEG saved at block 0:
# its size, how many of its bytes are the picture's first MiB, how many are
# wrong, and the reason kvrecover names it with ("not saved" for PhotoRec:
# it leaves out files it finds corrupt).
#
# Usage: bench/carving_jpeg_breaks.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a build holding tools/kvrecover
# Needs ImageMagick, sox, flac, python3; PhotoRec is run when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/carving_jpeg_breaks}
mkdir -p "$work"
cd "$work"

if [[ ! -f photo.jpg ]]; then
    convert -seed 5 -size 2600x1950 plasma:fractal -quality 95 photo.jpg
    sox -n -r 44100 -c 2 -b 16 tone.wav synth 12 sine 300 pinknoise vol 0.5
    flac -s -f -o tone.flac tone.wav
    head -c 4000000 /dev/urandom > random.bin
fi
head -c 1048576 photo.jpg > head.jpg

# The picture's first MiB, then the other file from the next 512-byte block.
for kind in wav flac random; do
    case $kind in
        wav) other=tone.wav ;;
        flac) other=tone.flac ;;
        random) other=random.bin ;;
    esac
    truncate -s 0 "$kind.img"
    cat head.jpg "$other" > "$kind.img"
    truncate -s 16M "$kind.img"
done

# Size, bytes equal to the picture's first MiB, wrong bytes.
score() {
    python3 - "$1" head.jpg <<'PY'
import sys
saved = open(sys.argv[1], "rb").read()
head = open(sys.argv[2], "rb").read()
same = 0
while same < min(len(saved), len(head)) and saved[same] == head[same]:
    same += 1
print(len(saved), same, len(saved) - same)
PY
}

printf '%-7s %-9s %9s %9s %9s  %s\n' after program size picture wrong named
for kind in wav flac random; do
    rm -rf "out_kv_$kind" "out_pr_$kind"
    "$build/tools/kvrecover" "$kind.img" --scan lost --fs raw --save "out_kv_$kind" \
        > "kv_$kind.log" 2>&1 || true
    saved=$(find "out_kv_$kind" -name '0.jpg' | head -1)
    named=$(grep -m1 '^kvrecover: incomplete: .*0\.jpg' "kv_$kind.log" | sed 's/.*0\.jpg: //' || true)
    printf '%-7s %-9s %9s %9s %9s  %s\n' "$kind" ours $(score "$saved") "${named:--}"
    if command -v photorec > /dev/null; then
        mkdir -p "out_pr_$kind"
        photorec /d "$work/out_pr_$kind/r" /cmd "$kind.img" \
            partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search \
            > /dev/null 2>&1 || true
        saved=$(find "out_pr_$kind" -name 'f0000000*.jpg' | head -1)
        if [[ -n $saved ]]; then
            printf '%-7s %-9s %9s %9s %9s  %s\n' "$kind" PhotoRec $(score "$saved") -
        else
            # Kept out as corrupt (keep_corrupted_file_no).
            printf '%-7s %-9s %9s\n' "$kind" PhotoRec "not saved"
        fi
    fi
done
