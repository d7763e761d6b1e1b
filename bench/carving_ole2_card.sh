#!/usr/bin/env bash
# Makes a raw image of OLE2 compound files of the sizes where measuring
# them is hard, among other files: version 4 files (4096-byte sectors) and
# files whose FAT has more sectors than the header lists (the rest listed
# in DIFAT sectors, where LibreOffice or libgsf put them), beside small
# Word, Excel and PowerPoint files, JPEGs, PDFs and ZIPs from the carving
# fixtures. Each file starts on a 512-byte boundary after a gap of zeros or
# random bytes. Two more big workbooks lie on the image cut short: one
# whose last megabyte another file overwrote, one cut by the image's end;
# they are not in the manifest (no carver can save them whole) but a carver
# should name them.
#
# Usage: bench/carving_ole2_card.sh DIR
#   DIR/card.img, DIR/originals/, DIR/manifest.tsv (name, type, first byte,
#   size, pieces, MD5) and DIR/cut.tsv (name, first byte, bytes on the
#   image); compare a carving run with
#   bench/carving_card_compare.py -v DIR SAVED_DIR [SAVED_DIR...].
# Needs LibreOffice ("libreoffice-writer-nogui", "libreoffice-calc-nogui"),
# libgsf's bindings ("gir1.2-gsf-1", "python3-gi"), xz-utils, python3.
set -euo pipefail
dir=${1:?usage: $0 DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$root/tests/fixtures/carving
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
orig=$dir/originals
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TZ=UTC LC_ALL=C.UTF-8
mkdir -p "$HOME"

for f in ole2/big.xls ole2/bigend.xls ole2/v4.xls documents/note.doc documents/sheet.xls \
    documents/slides.ppt a.jpg b.jpg c.jpg pdfends/plain.pdf pdfends/linear.pdf \
    archives/plain.zip archives/docx.zip; do
    xz -dc "$fixtures/$f.xz" >"$orig/${f##*/}"
done

# A second version 4 workbook and a Word document of more than 109 FAT
# sectors, written by LibreOffice; the workbook rewritten by libgsf in
# 4096-byte sectors (libgsf 1.14.50 writes such a file whole only up to 127
# sectors: for more it lists a FAT sector it does not write).
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
with open(f"{work}/mid.csv", "w") as f:
    for r in range(5000):
        f.write(",".join(str((r % 17) * 3 + c) for c in range(10)) + "\n")
with open(f"{work}/long.txt", "w") as f:
    for r in range(150000):
        f.write(f"Line {r} of a long document whose sector table needs a DIFAT.\n")
PY
(cd "$work" && soffice --headless --convert-to xls mid.csv >/dev/null 2>&1)
(cd "$work" && soffice --headless --infilter="Text (encoded):UTF8,LF,,," --convert-to doc \
    long.txt >/dev/null 2>&1)
cp "$work/long.doc" "$orig/long.doc"
/usr/bin/python3 "$fixtures/ole2/gsfcopy.py" copy "$work/mid.xls" "$orig/v4mid.xls" 4096 2>/dev/null
(($(stat -c %s "$orig/v4mid.xls") <= 128 * 4096)) || { echo "v4mid.xls: too large for libgsf" >&2; exit 1; }

python3 - "$dir" <<'PY'
import hashlib, os, random, sys
d = sys.argv[1]
orig = f"{d}/originals"
rng = random.Random(4096)
order = ["note.doc", "v4.xls", "a.jpg", "big.xls", "plain.pdf", "v4mid.xls", "sheet.xls",
         "bigend.xls", "b.jpg", "long.doc", "plain.zip", "slides.ppt", "linear.pdf",
         "docx.zip", "c.jpg"]
image = bytearray()
rows, cut = [], []
def gap():
    n = 512 * rng.randint(1, 16)
    image.extend(os.urandom(n) if rng.random() < 0.5 else bytes(n))
def place(data):
    image.extend(bytes(-len(image) % 512))
    at = len(image)
    image.extend(data)
    return at
for name in order:
    gap()
    data = open(f"{orig}/{name}", "rb").read()
    kind = name.rsplit(".", 1)[1]
    rows.append((name, kind, place(data), len(data), 1, hashlib.md5(data).hexdigest()))
big = open(f"{orig}/big.xls", "rb").read()
# Its last MiB gone: a JPEG follows where it breaks off.
gap()
at = place(big[:len(big) - (1 << 20)])
cut.append(("big.xls overwritten", at, len(big) - (1 << 20)))
c = open(f"{orig}/c.jpg", "rb").read()
rows.append(("c2.jpg", "jpg", place(c), len(c), 1, hashlib.md5(c).hexdigest()))
open(f"{orig}/c2.jpg", "wb").write(c)
gap()
# Cut by the image's end.
at = place(big[:len(big) // 2])
cut.append(("big.xls at the end", at, len(big) // 2))
image.extend(bytes(-len(image) % 512))
open(f"{d}/card.img", "wb").write(image)
with open(f"{d}/manifest.tsv", "w") as f:
    for row in rows:
        f.write("\t".join(map(str, row)) + "\n")
with open(f"{d}/cut.tsv", "w") as f:
    for row in cut:
        f.write("\t".join(map(str, row)) + "\n")
PY
echo "card: $dir/card.img ($(stat -c %s "$dir/card.img") bytes), $(wc -l <"$dir/manifest.tsv") files whole, $(wc -l <"$dir/cut.tsv") cut"
