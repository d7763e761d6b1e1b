#!/usr/bin/env bash
# Makes a card of documents to time carving runs on and to compare them with
# PhotoRec's: a FAT32 image of 1920 MiB holding 1469 MiB of files (792) copied
# on with mtools. PDFs written by Ghostscript (text reports of 4 to 120
# pages) and by Python (albums of ImageMagick photos), and the same made
# over by qpdf: linearized, with object streams, with a PostScript file
# attached uncompressed (a "%%EOF" line inside a stream), and with an
# incremental update appended whose first bytes are binary; the PDF
# fixtures of the carving tests; office files (ZIP of XML), HTML and CSV,
# and JPEG photos. Every distinct file is copied on four times, in other folders, so
# the card fills without making more of them.
#
# Usage: bench/carving_documents_card.sh DIR
#   DIR/card.img      the card (its FAT intact: a carving run reads it raw)
#   DIR/originals/    the distinct files
#   DIR/manifest.tsv  name on the card, size, MD5 of every file copied on
# e.g. taskset -c 3 kvrecover DIR/card.img --scan lost --fs raw --save OUT
#      taskset -c 3 photorec /d PR/r /cmd DIR/card.img \
#          partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search
#
# The files are the same on every run (fixed seeds); needs mtools,
# dosfstools, ImageMagick, ghostscript, qpdf, zip, python3, xz-utils.
set -euo pipefail
dir=${1:?usage: $0 DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
orig=$dir/originals
card=$dir/card.img
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1700000000 TZ=UTC LC_ALL=C OMP_NUM_THREADS=1

n3() { printf '%03d' "$1"; }
gsopts=(-q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite)

# A report of pages pages of text lines.
report_ps() {
    local seed=$1 pages=$2 p l
    echo "%!PS"
    for p in $(seq 1 "$pages"); do
        echo "/Times-Roman findfont 10 scalefont setfont"
        for l in $(seq 1 60); do
            echo "60 $((780 - l * 12)) moveto (Report $seed, page $p, line $l: $(((seed * 7919 + p * 104729 + l * 1299709) % 1000003)) units shipped) show"
        done
        echo "showpage"
    done
}

# A PDF of one page a JPEG photo (its bytes as they are, DCTDecode).
album() {
    python3 - "$@" <<'PY'
import struct, sys
out, pics = sys.argv[1], sys.argv[2:]

def jpeg_size(data):
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[at + 5:at + 9])
            return w, h
        at += 2 + length
    raise ValueError("no frame header")

objects = []
def add(body):
    objects.append(body)
    return len(objects)
pages = []
catalog = add(b"")
tree = add(b"")
for pic in pics:
    data = open(pic, "rb").read()
    w, h = jpeg_size(data)
    image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n%s\nendstream"
                % (w, h, len(data), data))
    draw = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (w * 72 // 300, h * 72 // 300)
    content = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(draw), draw))
    pages.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                     b"/Resources << /XObject << /Im0 %d 0 R >> >> >>"
                     % (tree, w * 72 // 300, h * 72 // 300, content, image)))
objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
objects[tree - 1] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (
    len(pages), b" ".join(b"%d 0 R" % p for p in pages))
body = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
offsets = []
for n, obj in enumerate(objects, 1):
    offsets.append(len(body))
    body += b"%d 0 obj\n%s\nendobj\n" % (n, obj)
xref = len(body)
body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
body += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
    len(objects) + 1, catalog, xref)
open(out, "wb").write(body)
PY
}

make_pdfs() {
    local i
    for i in $(seq 1 24); do
        [[ -f $orig/RPT_$(n3 "$i").PDF ]] && continue
        report_ps "$i" $((4 + (i * 37) % 117)) > "$work/r.ps"
        gs "${gsopts[@]}" -sOutputFile="$orig/RPT_$(n3 "$i").PDF" "$work/r.ps" > /dev/null
    done
    # Photos: one plasma picture with grain, rolled and toned otherwise for
    # each (cheaper than a plasma each).
    convert -limit thread 1 -seed 100 -size 2400x1800 plasma:fractal -attenuate 0.4 \
        +noise Gaussian "$work/photo.miff"
    for i in $(seq 1 12); do
        convert -limit thread 1 "$work/photo.miff" -roll "+$((i * 173))+$((i * 97))" \
            -modulate "$((90 + i * 2)),$((80 + i * 4)),$((100 + i * 7))" -quality 90 \
            "$orig/IMG_$(n3 "$i").JPG"
    done
    # Albums of one to five of the photos.
    for i in $(seq 1 30); do
        local pics=() k
        for k in $(seq 1 $((1 + i % 5))); do
            pics+=("$orig/IMG_$(n3 $((1 + (i * 7 + k * 5) % 12))).JPG")
        done
        album "$orig/ALB_$(n3 "$i").PDF" "${pics[@]}"
    done
    for i in $(seq 1 8); do
        qpdf --deterministic-id --linearize "$orig/RPT_$(n3 "$i").PDF" "$orig/LIN_$(n3 "$i").PDF"
        qpdf --deterministic-id --object-streams=generate "$orig/RPT_$(n3 $((i + 8))).PDF" \
            "$orig/OBJ_$(n3 "$i").PDF"
        report_ps "$((500 + i))" 3 > "$work/a.ps"
        echo "%%EOF" >> "$work/a.ps"
        qpdf --deterministic-id --compress-streams=n --add-attachment "$work/a.ps" \
            --key=a.ps -- "$orig/RPT_$(n3 $((i + 16))).PDF" "$orig/ATT_$(n3 "$i").PDF"
        python3 - "$orig/OBJ_$(n3 "$i").PDF" "$orig/UPD_$(n3 "$i").PDF" <<'PY'
import re, sys, zlib
base = open(sys.argv[1], "rb").read()
prev = int(re.findall(rb"startxref\s+(\d+)", base)[-1])
tail = base[prev:]
size = int(re.search(rb"/Size (\d+)", tail).group(1))
root = re.search(rb"/Root (\d+ \d+ R)", tail).group(1)
info, objstm, xrefobj = size, size + 1, size + 2
header = b"%d 0 " % info
stmdata = zlib.compress(header + b"<< /Title (Updated) >>", 9)
body = base + stmdata + b"\n"
at_objstm = len(body)
body += (b"%d 0 obj\n<< /Type /ObjStm /N 1 /First %d /Filter /FlateDecode /Length %d >>\n"
         b"stream\n" % (objstm, len(header), len(stmdata))) + stmdata + b"\nendstream\nendobj\n"
at_xref = len(body)
rows = b"".join(bytes([t]) + v.to_bytes(4, "big") + b"\0\0"
                for t, v in ((2, objstm), (1, at_objstm), (1, at_xref)))
xdata = zlib.compress(rows, 9)
body += (b"%d 0 obj\n<< /Type /XRef /Size %d /Root %s /Info %d 0 R /Prev %d /W [1 4 2] "
         b"/Index [%d 3] /Filter /FlateDecode /Length %d >>\nstream\n"
         % (xrefobj, xrefobj + 1, root, info, prev, info, len(xdata)))
body += xdata + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % at_xref
open(sys.argv[2], "wb").write(body)
PY
    done
    local f
    for f in "$root"/tests/fixtures/carving/pdfends/*.pdf.xz \
        "$root"/tests/fixtures/carving/pdfrevisions/*.pdf.xz; do
        local name=${f##*/}
        xz -dc "$f" > "$orig/FIX_${name%.pdf.xz}.PDF"
    done
}

make_office_and_text() {
    local i
    for i in $(seq 1 30); do
        local d=$work/office$i
        mkdir -p "$d/word"
        python3 -c "import random; r = random.Random($i); w = 'order invoice river garden shipment \
quarter budget meeting'.split(); print('<?xml version=\"1.0\"?><doc>' + ''.join('<p>' + ' '.join(\
r.choice(w) for _ in range(14)) + '</p>' for _ in range($((2000 * i)))) + '</doc>')" \
            > "$d/word/document.xml"
        (cd "$d" && zip -q -X -r "$orig/DOC_$(n3 "$i").DOCX" word)
        python3 -c "import random; r = random.Random($i); print('<html><body>' + ''.join('<p>%d %s</p>\n' \
% (n, r.random()) for n in range($((1500 * i)))) + '</body></html>')" > "$orig/PAGE_$(n3 "$i").HTML"
        python3 -c "import random; r = random.Random($((50 + i))); print('\n'.join(','.join(str(r.randrange(10**6)) \
for _ in range(8)) for _ in range($((3000 * i)))))" > "$orig/TAB_$(n3 "$i").CSV"
    done
}

[[ -f $orig/TAB_030.CSV ]] || { make_pdfs; make_office_and_text; }

rm -f "$card"
truncate -s 1920M "$card"
mkfs.fat -F 32 -s 8 -n DOCS -i 0x20251216 "$card" > /dev/null
mmd -i "$card" ::/A ::/B ::/C ::/D
: > "$dir/manifest.tsv"
for copy in A B C D; do
    # Each copy in another order, so files meet other neighbours.
    find "$orig" -type f -printf '%f\n' | sort | awk -v c="$copy" '{ print (c == "B" ? NR % 7 : c == "C" ? -NR : c == "D" ? NR % 5 : NR) "\t" $0 }' |
        sort -n | cut -f2 | while read -r name; do
            mcopy -i "$card" "$orig/$name" "::/$copy/$name"
            printf '%s/%s\t%s\t%s\n' "$copy" "$name" "$(stat -c %s "$orig/$name")" \
                "$(md5sum < "$orig/$name" | cut -d' ' -f1)" >> "$dir/manifest.tsv"
        done
done
printf '%s: %s files, %s MiB of them\n' "$card" "$(wc -l < "$dir/manifest.tsv")" \
    "$(awk -F'\t' '{ s += $2 } END { printf "%d", s / 1048576 }' "$dir/manifest.tsv")"
