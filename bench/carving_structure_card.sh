#!/usr/bin/env bash
# Makes a small card of documents and pictures whose structure tells whether
# they are whole: a 64 MiB FAT16 image of 4 KiB clusters holding PDFs
# (Ghostscript; every other one linearized by qpdf; the PDF carving
# fixtures, which go on after their first "%%EOF"), OLE2 files (gsf
# createole), and PSD, ICO and JP2 pictures (ImageMagick). Half of them are
# copied whole; 30 JPEGs are then copied between 30 files of random bytes,
# which are deleted, and the other half is copied into those gaps, so that
# the larger ones lie in pieces. Then the card is quick-formatted.
#
# Usage: bench/carving_structure_card.sh DIR
#   DIR/card.img, DIR/originals/, DIR/manifest.tsv (the files whose bytes
#   the card still holds: name, type, first byte, size, pieces, MD5), as
#   bench/carving_card.sh makes them; compare a carving run with
#   bench/carving_card_compare.py -v DIR SAVED_DIR [SAVED_DIR...].
# Needs mtools, dosfstools, ghostscript, qpdf, libgsf-bin, imagemagick (with
# JPEG 2000), xz-utils, python3. The random gap files differ from run to run.
set -euo pipefail
dir=${1:?usage: $0 DIR}
fixtures=$(cd "$(dirname "$0")/../tests/fixtures/carving/pdfends" && pwd)
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
orig=$dir/originals
card=$dir/card.img
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC
im=/usr/bin/convert
n2() { printf '%02d' "$1"; }
make_pdfs() {
    local i p l
    for i in $(seq 1 10); do
        {
            echo "%!PS"
            for p in $(seq 1 $((1 + i))); do
                echo "/Helvetica findfont 11 scalefont setfont"
                for l in $(seq 1 40); do
                    echo "72 $((760 - l * 16)) moveto (Doc $i page $p line $l: $((i * p * l * 7919 % 100003))) show"
                done
                echo showpage
            done
        } > "$work/d$i.ps"
        gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/d$i.pdf" "$work/d$i.ps" > /dev/null
        if ((i % 2 == 0)); then
            qpdf --linearize "$work/d$i.pdf" "$orig/LIN_$(n2 "$i").PDF"
        else
            cp "$work/d$i.pdf" "$orig/DOC_$(n2 "$i").PDF"
        fi
    done
    for f in linear40 linearcr update20 update00 updatecm; do
        xz -dc "$fixtures/$f.pdf.xz" > "$orig/FIX_$f.PDF"
    done
}

make_ole() {
    local i d
    for i in $(seq 1 8); do
        d=$work/ole$i
        mkdir -p "$d"
        python3 -c "import random,sys; r=random.Random($i); sys.stdout.buffer.write(r.randbytes($((6000 * i))))" \
            > "$d/WordDocument"
        seq 1 $((300 * i)) > "$d/1Table"
        cp "$d/WordDocument" "$d/Workbook"
        if ((i % 2)); then
            (cd "$d" && gsf createole "$orig/MEM_$(n2 "$i").DOC" WordDocument 1Table > /dev/null)
        else
            (cd "$d" && gsf createole "$orig/SHT_$(n2 "$i").XLS" Workbook > /dev/null)
        fi
    done
}

make_pictures() {
    local i sizes
    for i in $(seq 1 6); do
        "$im" -seed $((20 + i)) -size $((40 + i * 15))x$((30 + i * 10)) plasma:fractal -compress RLE \
            "$orig/PIC_$(n2 "$i").PSD"
        sizes=64,48,32,16
        ((i > 3)) && sizes=256,32,16
        "$im" -seed $((40 + i)) -size 64x64 plasma:fractal -define icon:auto-resize=$sizes \
            "$orig/ICN_$(n2 "$i").ICO"
        "$im" -seed $((60 + i)) -size $((100 + i * 20))x$((80 + i * 10)) plasma:fractal -quality 70 \
            "$orig/PIC_$(n2 "$i").JP2"
    done
    for i in $(seq 1 30); do
        "$im" -seed $((80 + i)) -size 100x80 plasma:fractal -quality 85 "$orig/STL_$(n2 "$i").JPG"
        head -c $((8192 + (i % 3) * 4096)) /dev/urandom > "$work/h$i"
    done
}

make_pdfs
make_ole
make_pictures
rm -f "$card"; truncate -s 64M "$card"
mkfs.fat -F 16 -s 8 -n CARD "$card" > /dev/null
mmd -i "$card" ::/D
mapfile -t all < <(cd "$orig" && printf '%s\n' * | grep -v '^STL_' |
    python3 -c 'import random,sys; l=sys.stdin.read().split(); random.Random(3).shuffle(l); print("\n".join(l))')
half=$(( ${#all[@]} / 2 ))
for f in "${all[@]:0:$half}"; do mcopy -i "$card" "$orig/$f" ::/D/; done
for i in $(seq 1 30); do
    mcopy -i "$card" "$work/h$i" "::/h$i"
    mcopy -i "$card" "$orig/STL_$(n2 "$i").JPG" ::/D/
done
for i in $(seq 1 30); do mdel -i "$card" "::/h$i"; done
for f in "${all[@]:$half}"; do mcopy -i "$card" "$orig/$f" ::/D/; done
python3 - "$card" > "$work/extents.txt" <<'PY'
import struct, sys
img = open(sys.argv[1], "rb"); boot = img.read(512)
bps, spc = struct.unpack_from("<HB", boot, 11); reserved, nfats = struct.unpack_from("<HB", boot, 14)
rootents = struct.unpack_from("<H", boot, 17)[0]; fatsz = struct.unpack_from("<H", boot, 22)[0]
img.seek(reserved * bps); fat = img.read(fatsz * bps)
rootoff = (reserved + nfats * fatsz) * bps; data = rootoff + rootents * 32; csize = bps * spc
def chain(c):
    while 2 <= c < 0xFFF8:
        yield c; c = struct.unpack_from("<H", fat, c * 2)[0]
def entries(raw):
    long = {}
    for at in range(0, len(raw), 32):
        e = raw[at:at + 32]
        if e[0] == 0: return
        if e[0] != 0xE5 and e[11] == 0x0F:
            long[e[0] & 0x1F] = (e[1:11] + e[14:26] + e[28:32]).decode("utf-16-le"); continue
        pieces, long = long, {}
        if e[0] == 0xE5 or e[11] & 0x08 or e[0:1] == b".": continue
        name = e[0:8].decode().strip() + "." + e[8:11].decode().strip()
        if pieces: name = "".join(pieces[k] for k in sorted(pieces)).split("\0")[0]
        yield name.rstrip("."), struct.unpack_from("<H", e, 26)[0], struct.unpack_from("<I", e, 28)[0], e[11] & 0x10
def walk(raw):
    for name, first, size, isdir in entries(raw):
        if isdir:
            sub = b""
            for k in chain(first): img.seek(data + (k - 2) * csize); sub += img.read(csize)
            walk(sub); continue
        runs, left = [], size
        for k in chain(first):
            if left <= 0: break
            off, n = data + (k - 2) * csize, min(csize, left)
            if runs and runs[-1][0] + runs[-1][1] == off: runs[-1][1] += n
            else: runs.append([off, n])
            left -= n
        print(name, ",".join(f"{o}:{n}" for o, n in runs))
img.seek(rootoff); walk(img.read(rootents * 32))
PY
mkfs.fat -F 16 -s 8 -n CARD "$card" > /dev/null
python3 - "$card" "$orig" "$work/extents.txt" "$dir/manifest.tsv" <<'PY'
import hashlib, sys
card, orig, ext, manifest = sys.argv[1:]
img = open(card, "rb")
with open(manifest, "w") as out:
    for line in open(ext):
        name, runs = line.split(); runs = [tuple(map(int, r.split(":"))) for r in runs.split(",")]
        data = open(f"{orig}/{name}", "rb").read(); got = b""
        for o, n in runs: img.seek(o); got += img.read(n)
        if got == data:
            kind = name.rsplit(".", 1)[1].lower()
            out.write(f"{name}\t{kind}\t{runs[0][0]}\t{len(data)}\t{len(runs)}\t"
                      f"{hashlib.md5(data).hexdigest()}\n")
PY
echo "$(wc -l < "$dir/manifest.tsv") files, $(awk -F'\t' '$5 > 1' "$dir/manifest.tsv" | wc -l) in pieces"
