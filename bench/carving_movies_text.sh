#!/usr/bin/env bash
# Makes carving media of movies and pictures each followed by program text,
# to compare carving runs (two builds, or a build and PhotoRec) on them: a
# file of boxes ends where its last box does, and what follows is read as
# the next box. Indented text reads as one: "    skip", "    wide" and
# "    free" are a box of 539 MB (its size four blanks) of a type a movie may
# hold at its top level. The movies and pictures are made here (MP4 and
# QuickTime movies, M4A and 3GP by ffmpeg, the index before or after the
# data, or in fragments; M4As also with a padding box of zeros, whose
# blocks of zeros mkfs.ext3 -d leaves unwritten; HEIC and AVIF pictures
# and JPEGs by ImageMagick),
# with the HEIC and AVIF public test files kept in ../shared/realdata beside
# the tree; the text is this machine's Python and C sources, a third from a
# line that begins "    skip", "    wide" or "    free" on, a third from
# another indented line whose word reads as a box type of a writer's own
# ("    self", "    return"), as a source cut there by the file system's
# blocks is read, the others whole.
#   DIR/raw/card.img   each movie or picture from a sector of its own, its
#                      text right after its last byte; zeros after the last
#                      up to 400 MiB (a sparse file): a box of 539 MB read in
#                      the text lies past the disk's end, but not far past
#   DIR/ext3/card.img  the same files and texts, each a file of its own in
#                      that order, on ext3 of 1 KiB blocks (mkfs.ext3 -d),
#                      then formatted again without discarding blocks
# each with manifest.tsv of the movies and pictures (name, kind, first
# byte, size, pieces, MD5, as bench/carving_system_mix.sh writes it; the
# texts are not carved without --text) and originals/ (a link to
# DIR/originals, the files named by their order).
#
# Usage: bench/carving_movies_text.sh DIR
# then e.g. bench/carving_compare_builds.sh DIR OLD_BUILD NEW_BUILD
#
# The choice of sources differs from machine to machine and is the same on
# one (sorted lists). Needs python3, ffmpeg (libx264, libx265), ImageMagick
# (with HEIC and AVIF), e2fsprogs.
set -euo pipefail
dir=${1:?usage: $0 DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=1700000000
made=$work/made
mkdir -p "$made"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

make_movies() {
    local i d size
    for i in $(seq 1 24); do
        d=$((1 + i % 4)) size=$((128 + (i % 4) * 64))x$((96 + (i % 4) * 48))
        local src=(-f lavfi -i "testsrc2=size=$size:rate=25:duration=$d" -f lavfi
            -i "sine=frequency=$((300 + i * 20)):duration=$d")
        case $((i % 8)) in
            0) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$made/clip$i.mp4" ;;
            1) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart \
                "$made/clip$i.mp4" ;;
            2) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$made/clip$i.mov" ;;
            3) ff "${src[@]}" -c:v mjpeg -q:v 5 -c:a pcm_s16le -shortest "$made/clip$i.mov" ;;
            4) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
                -movflags frag_keyframe+empty_moov "$made/frag$i.mp4" ;;
            5) ff "${src[@]}" -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -tag:v hvc1 \
                -c:a aac -shortest "$made/hevc$i.mp4" ;;
            6) ff -f lavfi -i "sine=frequency=$((400 + i * 10)):duration=$((2 + d))" -c:a aac -b:a 96k \
                -movflags +faststart "$made/song$i.m4a" ;;
            7) ff -f lavfi -i "testsrc=size=176x144:rate=15:duration=$d" -f lavfi \
                -i "sine=frequency=500:duration=$d" -c:v h263 -c:a aac -ar 8000 -ac 1 -shortest \
                -f 3gp "$made/phone$i.3gp" ;;
        esac
    done
}

# Sounds with a padding box of zeros, as iTunes leaves room to tag again:
# at the end of the movie box's user data (the chunk offsets moved), or
# ending the file. On ext3 (mkfs.ext3 -d) their blocks of zeros are not
# written.
pad_sounds() {
    python3 - "$made" <<'PY'
import os, struct, sys
made = sys.argv[1]

def boxes(data, at, end):
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        yield at, size, kind
        at += size

def padded(data, zeros, inside):
    pad = struct.pack(">I4s", 8 + zeros, b"free") + bytes(zeros)
    if not inside:
        return data + pad
    data = bytearray(data)
    top = {kind: (at, size) for at, size, kind in boxes(data, 0, len(data))}
    moov, size = top[b"moov"]
    udta, length = [(at, s) for at, s, kind in boxes(data, moov + 8, moov + size) if kind == b"udta"][0]
    for at in (moov, udta):
        struct.pack_into(">I", data, at, struct.unpack_from(">I", data, at)[0] + len(pad))
    data[udta + length:udta + length] = pad
    stco = data.find(b"stco", moov) - 4
    for k in range(struct.unpack_from(">I", data, stco + 12)[0]):
        o = stco + 16 + 4 * k
        struct.pack_into(">I", data, o, struct.unpack_from(">I", data, o)[0] + len(pad))
    return bytes(data)

for n, name in enumerate(sorted(f for f in os.listdir(made) if f.endswith(".m4a"))):
    data = open(os.path.join(made, name), "rb").read()
    open(os.path.join(made, f"tagged{n}.m4a"), "wb").write(padded(data, 3000 + 700 * n, n % 2 == 0))
PY
}

make_pictures() {
    local i w h
    for i in $(seq 1 36); do
        w=$((100 + (i * 53) % 700)) h=$((80 + (i * 37) % 500))
        convert -limit thread 1 -seed "$i" -size "${w}x${h}" plasma:fractal "$work/p$i.png"
        case $((i % 3)) in
            0) convert -limit thread 1 "$work/p$i.png" -quality $((50 + i)) "$made/pic$i.heic" ;;
            1) convert -limit thread 1 "$work/p$i.png" -quality $((40 + i)) "$made/pic$i.avif" ;;
            2) convert -limit thread 1 "$work/p$i.png" -quality $((60 + i)) "$made/pic$i.jpg" ;;
        esac
    done
}

make_movies
pad_sounds
make_pictures
for f in "${KV_REALDATA:-$here/../../shared/realdata}"/*.{heic,avif}; do
    [[ -f $f ]] && cp "$f" "$made/"
done
# The sources, and those with an indented line that reads as a padding box.
find / -xdev \( -path /proc -o -path /sys -o -path /tmp -o -path /work -o -path "$dir" \) -prune \
    -o -type f \( -name '*.py' -o -name '*.c' \) -size +2k -size -64k -print 2> /dev/null | sort \
    > "$work/sources.txt"
xargs -d '\n' grep -lE '^    (skip|wide|free)' < "$work/sources.txt" > "$work/boxed.txt" || true

python3 - "$made" "$work/boxed.txt" "$work/sources.txt" "$dir" <<'PY'
import hashlib, os, re, sys
made, boxed, sources, out = sys.argv[1:]
boxed = open(boxed).read().split("\n")[:-1]
plain = [s for s in open(sources).read().split("\n")[:-1] if s not in set(boxed)]
orig = os.path.join(out, "originals")
os.makedirs(orig, exist_ok=True)
for name in os.listdir(orig):
    os.remove(os.path.join(orig, name))
step = max(1, len(plain) // 64)
plain = plain[::step]
files = sorted(os.listdir(made))
rows = []  # (name, kind, text name, text bytes)
for n, f in enumerate(files):
    # A text from an indented line that reads as a padding box, one from
    # another indented word, one whole.
    if n % 3 == 0 and boxed:
        source = boxed[n % len(boxed)]
        text = open(source, "rb").read()
        at = [m.start() for m in re.finditer(rb"^    (skip|wide|free)", text, re.M)]
        text = text[at[n % len(at)]:]
    elif n % 3 == 1:
        source = plain[n % len(plain)]
        text = open(source, "rb").read()
        at = [m.start() for m in re.finditer(rb"^    [a-z]{4}", text, re.M)] or [0]
        text = text[at[n % len(at)]:]
    else:
        source = plain[n % len(plain)]
        text = open(source, "rb").read()
    name = f"{2 * n:05d}_{f}"
    text_name = f"{2 * n + 1:05d}_{os.path.basename(source)}"
    open(os.path.join(orig, name), "wb").write(open(os.path.join(made, f), "rb").read())
    open(os.path.join(orig, text_name), "wb").write(text)
    rows.append((name, f.rsplit(".", 1)[1].lower(), text_name))
raw = os.path.join(out, "raw")
os.makedirs(raw, exist_ok=True)
with open(os.path.join(raw, "card.img"), "wb") as image, \
        open(os.path.join(raw, "manifest.tsv"), "w") as m, \
        open(os.path.join(out, "all.tsv"), "w") as every:
    for name, kind, text_name in rows:
        data = open(os.path.join(orig, name), "rb").read()
        text = open(os.path.join(orig, text_name), "rb").read()
        md5 = hashlib.md5(data).hexdigest()
        m.write(f"{name}\t{kind}\t{image.tell()}\t{len(data)}\t1\t{md5}\n")
        every.write(f"{name}\t{kind}\t0\t{len(data)}\t1\t{md5}\n")
        kind = "text-" + text_name.rsplit(".", 1)[1]
        every.write(f"{text_name}\t{kind}\t0\t{len(text)}\t1\t{hashlib.md5(text).hexdigest()}\n")
        image.write(data + text + bytes(-(len(data) + len(text)) % 512))
    image.truncate(400 << 20)
PY
ln -sfn ../originals "$dir/raw/originals"

# ext3 of 1 KiB blocks: each movie or picture and its text a file of the
# root folder in that order, where debugfs reads their blocks, then the
# volume made anew over them.
mkdir -p "$dir/ext3" "$work/tree"
cut -f1 "$dir/all.tsv" | (cd "$dir/originals" && xargs -d '\n' cp -t "$work/tree")
card=$dir/ext3/card.img
rm -f "$card"
mkfs.ext3 -q -F -b 1024 -d "$work/tree" "$card" 400M
python3 "$here/carving_media.py" written "$card" 1024 "$dir/all.tsv" "$dir/ext3/manifest.tsv" \
    "$dir/raw/manifest.tsv"
mkfs.ext3 -q -F -b 1024 -E nodiscard "$card" 400M
ln -sfn ../originals "$dir/ext3/originals"
rm -f "$dir/all.tsv"

for medium in raw ext3; do
    printf '%s: %d files (%d in pieces); by kind:\n' "$dir/$medium/card.img" \
        "$(wc -l < "$dir/$medium/manifest.tsv")" "$(awk -F'\t' '$5 > 1' "$dir/$medium/manifest.tsv" | wc -l)"
    awk -F'\t' '{n[$2]++; b[$2]+=$4} END {for (k in n) printf "  %-8s %5d files %8.1f MiB\n", k, n[k], b[k]/1048576}' \
        "$dir/$medium/manifest.tsv" | sort
done
