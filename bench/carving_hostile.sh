#!/usr/bin/env bash
# Whole-program runs of the lost-files scan with saving over disks built to
# make carved files overlap, next to PhotoRec on the same images. For each
# disk it prints, for both programs: files saved, bytes saved, the ratio of
# bytes saved to the disk's size, and the wall time; then the ratio of the
# two wall times.
#
# The disks (pseudo-random bytes from fixed seeds, made once):
#   jpeg    64 MiB, a JPEG head (through its start of scan) every 4 KiB
#   wav     4 MiB, a WAV header claiming 1 MiB every 4 KiB
#   bmp     4 MiB, a bitmap header claiming 1 MiB every 4 KiB
#   zip     64 MiB, a ZIP local header every 4 KiB
#   nested  1 MiB of zeros holding stored ZIPs nested 1,000 deep
# The heads come from files ImageMagick, Python's wave module and zip make.
#
# Usage: bench/carving_hostile.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  a release build holding tools/kvrecover
#   WORK_DIR   where the images are kept (default: BUILD_DIR/bench-work/);
#              the saved files are removed after each run
# Needs python3, ImageMagick's convert, zip and GNU time; PhotoRec is run
# when installed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/bench-work/carving_hostile}
mkdir -p "$work"
cd "$work"

if [[ ! -f nested.img ]]; then
    convert -size 64x64 plasma:fractal -quality 85 head.jpg
    convert -size 512x682 xc:gray +noise random head.bmp
    echo hello > a.txt
    rm -f head.zip
    zip -q head.zip a.txt
    python3 - <<'PY'
import io, random, struct, wave, zipfile

def jpeg_head(data):
    at = 2
    while True:
        code = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if code == 0xDA:
            return data[:at + 2 + length]
        at += 2 + length

def wav_head():
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(bytes((1 << 20) - 44))
    return out.getvalue()[:44]

def bmp_head(data):
    return data[:struct.unpack("<I", data[10:14])[0]]

def zip_head(data):
    return data[:30 + struct.unpack("<H", data[26:28])[0] + struct.unpack("<H", data[28:30])[0]]

def noise_with_heads(name, size, head, seed):
    data = bytearray(random.Random(seed).randbytes(size))
    for at in range(0, size, 4096):
        data[at:at + len(head)] = head
    open(name, "wb").write(data)

noise_with_heads("jpeg.img", 64 << 20, jpeg_head(open("head.jpg", "rb").read()), 1)
noise_with_heads("wav.img", 4 << 20, wav_head(), 2)
noise_with_heads("bmp.img", 4 << 20, bmp_head(open("head.bmp", "rb").read()), 3)
noise_with_heads("zip.img", 64 << 20, zip_head(open("head.zip", "rb").read()), 4)

inner = b"hello\n"
name = "a.txt"
for depth in range(1000):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr(name, inner)
    inner, name = out.getvalue(), f"z{depth}.zip"
image = bytearray(1 << 20)
image[:len(inner)] = inner
open("nested.img", "wb").write(image)
print(f"nested archive: {len(inner)} bytes")
PY
fi

run() {  # label, then the command; prints "seconds files bytes"
    local out=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    /usr/bin/time -o "$out.time" -f %e "$@" > "$out.log" 2>&1 || true
    echo "$(tail -1 "$out.time") $(find "$out" -type f ! -name '*.xml' ! -name report.xml | wc -l) $(find "$out" -type f ! -name '*.xml' -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
}

printf '%-7s %-9s %8s %14s %8s %8s\n' disk program files bytes "x disk" seconds
for disk in jpeg wav bmp zip nested; do
    size=$(stat -c %s "$disk.img")
    cat "$disk.img" > /dev/null
    read -r kv_s kv_f kv_b < <(run "$work/out_kv" "$build/tools/kvrecover" "$disk.img" --scan lost \
        --fs raw --save "$work/out_kv")
    printf '%-7s %-9s %8d %14d %8.2f %8.2f\n' "$disk" ours "$kv_f" "$kv_b" \
        "$(awk -v b="$kv_b" -v s="$size" 'BEGIN{print b/s}')" "$kv_s"
    grep -o 'carved_left_out=[0-9]*' "$work/out_kv.log" || true
    echo "named incomplete: $(grep -c '^kvrecover: incomplete:' "$work/out_kv.log" || true)"
    if command -v photorec > /dev/null; then
        read -r pr_s pr_f pr_b < <(run "$work/out_pr" photorec /log /d "$work/out_pr/r" /cmd \
            "$disk.img" partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search)
        printf '%-7s %-9s %8d %14d %8.2f %8.2f\n' "$disk" PhotoRec "$pr_f" "$pr_b" \
            "$(awk -v b="$pr_b" -v s="$size" 'BEGIN{print b/s}')" "$pr_s"
        awk -v kv="$kv_s" -v pr="$pr_s" 'BEGIN { if (pr > 0) printf "        time ratio (ours / PhotoRec): %.2f\n", kv / pr }'
    fi
    rm -rf "$work/out_kv" "$work/out_pr"
done
