#!/usr/bin/env bash
# Makes carving media of the box and archive formats' files, to compare
# carving runs (two builds, or a build and PhotoRec) on them: the formats'
# own test files that this machine holds (the public test files kept in
# ../shared/realdata beside the tree, the Python installations' test data:
# ZIP, tar and compressed archives, pictures and sounds), files made here
# (QuickTime, MP4, M4A and 3GP movies by ffmpeg, also with the boxes that
# cameras and phones add before or after the movie; HEIC, AVIF and JPEG 2000
# pictures by ImageMagick and opj_compress; ZIP, office (docx, xlsx, pptx,
# odt) and Java archives by python's zipfile; gzip files) and the machine's
# own documents (HTML pages, SVG icons, PDFs of /usr/share/doc). Each
# distinct file is laid once:
#   DIR/raw/card.img       one after another from a sector each (raw)
#   DIR/fat32/card.img     copied onto a 1 GiB FAT32 card with mtools, which
#                          is then quick-formatted (mkfs.fat again)
# each with manifest.tsv (name, kind, first byte, size, pieces, MD5, as
# bench/carving_system_mix.sh writes it) and originals/ (a link to
# DIR/originals, the files named by their order).
#
# Usage: bench/carving_formats_mix.sh DIR
# then e.g. bench/carving_compare_builds.sh DIR/raw OLD_OUT_OR_BUILD NEW_BUILD
#
# Which test files a machine holds differs; on one machine the choice is
# the same (sorted lists, fixed seeds). Needs python3, ffmpeg (libx264,
# libx265), ImageMagick (with HEIC, AVIF and JPEG 2000), libopenjp2-tools,
# mtools, dosfstools, gzip.
set -euo pipefail
dir=${1:?usage: $0 DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=1700000000 MTOOLS_SKIP_CHECK=1
im=/usr/bin/convert
made=$work/made
mkdir -p "$made"
chosen=$work/chosen.tsv
: > "$chosen"
pick() { # kind path...
    local kind=$1 path
    shift
    for path in "$@"; do printf '%s\t%s\n' "$kind" "$path" >> "$chosen"; done
}
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
kind_of() { # a file's kind: its extension, lower case
    local e=${1##*/}
    e=${e##*.}
    printf '%s' "${e,,}"
}

# The formats' own test files.
for f in "${KV_REALDATA:-$here/../../shared/realdata}"/*; do
    [[ -f $f && $f != *.gz && $f != *.md ]] && pick "$(kind_of "$f")" "$f"
done
find /root/.pyenv/versions /usr/lib/python3* -path '*/test/*' -type f \
    \( -path '*/archivetestdata/*' -o -path '*/ziptestdata/*' -o -path '*/imghdrdata/*' -o -path '*/audiodata/*' \
    -o -path '*/sndhdrdata/*' -o -name '*.zip' -o -name '*.tar' -o -name '*.gz' -o -name '*.bz2' -o -name '*.xz' \
    -o -name '*.odt' -o -name '*.png' -o -name '*.jpg' -o -name '*.gif' -o -name '*.wav' -o -name '*.aif*' \) \
    ! -name '*.py' ! -name '*.pyc' ! -name '*.txt' ! -name '*.md' ! -name '*.sh' 2>/dev/null | sort > "$work/tests.txt" || true
while read -r f; do pick "$(kind_of "$f")" "$f"; done < "$work/tests.txt"
find / -xdev \( -path /proc -o -path /sys -o -path /tmp -o -path /work -o -path /farm -o -path "$dir" \) -prune \
    -o -type f \( -name '*.odt' -o -name '*.docx' -o -name '*.xlsx' -o -name '*.pptx' -o -name '*.epub' \) -print \
    2>/dev/null | sort > "$work/office.txt" || true
while read -r f; do pick "$(kind_of "$f")" "$f"; done < "$work/office.txt"

# Movies by ffmpeg: MP4 and MOV (the index after or before the data, or in
# fragments), M4A, 3GP, HEVC; a few seconds to a minute.
make_movies() {
    local i d size
    for i in $(seq 1 24); do
        d=$((2 + i % 7)) size=$((160 + (i % 5) * 80))x$((120 + (i % 5) * 60))
        local src=(-f lavfi -i "testsrc2=size=$size:rate=25:duration=$d" -f lavfi -i "sine=frequency=$((300 + i * 20)):duration=$d")
        case $((i % 6)) in
            0) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$made/clip$i.mp4" ;;
            1) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart "$made/clip$i.mp4" ;;
            2) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$made/clip$i.mov" ;;
            3) ff "${src[@]}" -c:v mjpeg -q:v 5 -c:a pcm_s16le -shortest "$made/clip$i.mov" ;;
            4) ff "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
                -movflags frag_keyframe+empty_moov "$made/frag$i.mp4" ;;
            5) ff "${src[@]}" -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -tag:v hvc1 -c:a aac \
                -shortest "$made/hevc$i.mp4" ;;
        esac
    done
    for i in 1 2 3 4; do
        ff -f lavfi -i "sine=frequency=$((400 + i * 50)):duration=$((5 + i * 3))" -c:a aac -b:a 96k "$made/song$i.m4a"
        ff -f lavfi -i "testsrc=size=176x144:rate=15:duration=$((3 + i))" \
            -f lavfi -i "sine=frequency=500:duration=$((3 + i))" -c:v h263 -c:a aac -ar 8000 -ac 1 \
            -shortest -f 3gp "$made/phone$i.3gp"
    done
    # Longer ones (several MB).
    for i in 1 2; do
        ff -f lavfi -i "mandelbrot=size=640x480:rate=25" -f lavfi -i "sine=frequency=440:duration=$((20 * i))" \
            -t $((20 * i)) -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$made/long$i.mp4"
    done
}

# The boxes cameras and phones add: a thumbnail or preview before the movie
# (thum, thm, junk, frea, a pnot and its PICT), a box after it (udta,
# Samsung's sefd, Nextbase's gdat, gps0, gsen, udat, cust, inst, SEAL), and
# a HEIC with a motion video after it (mpvd). The chunk offsets of the
# movie are moved by what is put before its data.
add_device_boxes() {
    python3 - "$made" <<'PY'
import os, random, struct, sys
made = sys.argv[1]
rng = random.Random(130)

def boxes(data, at=0, end=None):
    end = len(data) if end is None else end
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        head = 8
        if size == 1:
            size, head = struct.unpack_from(">Q", data, at + 8)[0], 16
        elif size == 0:
            size = end - at
        if size < head or at + size > end:
            return
        yield at, size, head, kind
        at += size

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"udta", b"mvex", b"moof", b"traf"}

def shift_offsets(data, at, end, by):
    for pos, size, head, kind in boxes(data, at, end):
        if kind in CONTAINERS:
            shift_offsets(data, pos + head, pos + size, by)
        elif kind in (b"stco", b"co64"):
            count = struct.unpack_from(">I", data, pos + head + 4)[0]
            width, fmt = (4, ">I") if kind == b"stco" else (8, ">Q")
            for k in range(count):
                o = pos + head + 8 + k * width
                struct.pack_into(fmt, data, o, struct.unpack_from(fmt, data, o)[0] + by)

def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload

def before(data, extra):
    data = bytearray(data)
    top = list(boxes(data))
    assert top[0][3] == b"ftyp"
    cut = top[0][1]
    moov = [b for b in top if b[3] == b"moov"][0]
    shift_offsets(data, moov[0] + moov[2], moov[0] + moov[1], len(extra))
    return bytes(data[:cut]) + extra + bytes(data[cut:])

def jpeg_like(n):
    return b"\xff\xd8\xff\xe0" + rng.randbytes(n) + b"\xff\xd9"

sources = sorted(f for f in os.listdir(made) if f.startswith("clip") and f.endswith((".mp4", ".mov")))
pre = {
    "thum": lambda: box(b"thum", jpeg_like(4000)),
    "thm_": lambda: box(b"thm ", jpeg_like(3000)),
    "junk": lambda: box(b"junk", bytes(2048)),
    "frea": lambda: box(b"frea", box(b"tima", bytes(8)) + box(b"thma", jpeg_like(5000))),
    "pnot": lambda: box(b"pnot", struct.pack(">IHH4sH", 0, 0, 0, b"PICT", 1)) + box(b"PICT", rng.randbytes(3000)),
}
post = {
    "udta": lambda: box(b"udta", box(b"\xa9xyz", b"\x00\x12\x00\x00+51.5074-000.1278/")),
    "sefd": lambda: box(b"sefd", b"\x00\x00" + b"SEFH" + rng.randbytes(600)),
    "gdat": lambda: box(b"gdat", b"$GPRMC,120000.00,A,5130.0000,N,00005.0000,W,0.0,0.0,161226,,,A*00\r\n" * 40),
    "gps0": lambda: box(b"gps0", rng.randbytes(1200)),
    "gsen": lambda: box(b"gsen", rng.randbytes(800)),
    "udat": lambda: box(b"udat", rng.randbytes(500)),
    "cust": lambda: box(b"cust", b"custom data " * 20),
    "inst": lambda: box(b"inst", rng.randbytes(300)),
    "SEAL": lambda: box(b"SEAL", b"<seal seal=\"1\" ka=\"example\" />" * 4),
}
for n, (name, make) in enumerate(list(pre.items()) + list(post.items())):
    for k in range(2):
        src = sources[(n * 2 + k) % len(sources)]
        data = open(os.path.join(made, src), "rb").read()
        out = before(data, make()) if name in pre else data + make()
        open(os.path.join(made, f"dev_{name}_{k}{os.path.splitext(src)[1]}"), "wb").write(out)
PY
}

# Pictures: HEIC and AVIF by ImageMagick (libheif), JPEG 2000 by
# ImageMagick and opj_compress (JP2 and bare codestreams); a HEIC with a
# motion video box after it.
make_pictures() {
    local i w h
    for i in $(seq 1 40); do
        w=$((120 + (i * 53) % 900)) h=$((90 + (i * 37) % 700))
        $im -seed "$i" -size "${w}x${h}" plasma:fractal "$work/p$i.png"
        case $((i % 4)) in
            0) $im "$work/p$i.png" -quality $((50 + i)) "$made/pic$i.heic" ;;
            1) $im "$work/p$i.png" -quality $((40 + i)) "$made/pic$i.avif" ;;
            2) $im "$work/p$i.png" "$made/pic$i.jp2" ;;
            3) $im "$work/p$i.png" "$work/p$i.ppm"
               opj_compress -i "$work/p$i.ppm" -o "$made/pic$i.jp2" -r $((10 + i)) > /dev/null
               opj_compress -i "$work/p$i.ppm" -o "$made/pic$i.j2k" -r $((20 + i)) > /dev/null ;;
        esac
    done
    python3 - "$made" <<'PY'
import os, struct, sys
made = sys.argv[1]
heics = sorted(f for f in os.listdir(made) if f.endswith(".heic"))[:3]
clip = open(os.path.join(made, sorted(f for f in os.listdir(made) if f.startswith("clip") and f.endswith(".mp4"))[0]), "rb").read()
for n, name in enumerate(heics):
    data = open(os.path.join(made, name), "rb").read()
    open(os.path.join(made, f"motion{n}.heic"), "wb").write(data + struct.pack(">I4s", 8 + len(clip), b"mpvd") + clip)
PY
}

# Archives by python's zipfile: plain ZIPs (stored, deflated, written as a
# stream with data descriptors, with a comment), office documents and Java
# archives of the machine's files; gzip files of its text.
make_archives() {
    find /usr/share/doc -type f \( -name '*.html' -o -name 'copyright' -o -name '*.txt' \) | sort | sed -n 1,600p \
        > "$work/texts.txt"
    find /usr/share/icons -type f -name '*.png' | sort | sed -n 1,400p > "$work/pngs.txt"
    python3 - "$made" "$work/texts.txt" "$work/pngs.txt" <<'PY'
import io, os, random, sys, zipfile
made, texts, pngs = sys.argv[1], open(sys.argv[2]).read().split(), open(sys.argv[3]).read().split()
rng = random.Random(130)
T = (2023, 6, 1, 12, 0, 0)

def add(z, name, data, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, T)
    info.compress_type = method
    z.writestr(info, data)

for i in range(40):
    members = rng.sample(texts, 3 + i % 12) + rng.sample(pngs, i % 6)
    method = zipfile.ZIP_STORED if i % 5 == 0 else zipfile.ZIP_DEFLATED
    path = os.path.join(made, f"bundle{i}.zip")
    if i % 4 == 3:
        # Written to a stream that cannot seek: data descriptors after members.
        class Stream(io.RawIOBase):
            def __init__(self, f): self.f = f
            def writable(self): return True
            def write(self, b): return self.f.write(b)
        with open(path, "wb") as f, zipfile.ZipFile(Stream(f), "w", method) as z:
            for m in members:
                with z.open(os.path.basename(m), "w") as w:
                    w.write(open(m, "rb").read())
        continue
    with zipfile.ZipFile(path, "w", method) as z:
        for m in members:
            add(z, f"docs/{os.path.basename(os.path.dirname(m))}/{os.path.basename(m)}", open(m, "rb").read(), method)
        if i % 7 == 1:
            z.comment = b"made for the carving bench"

def para(n):
    return "".join(f"<w:p><w:r><w:t>Paragraph {k}: {rng.randrange(10**9)}</w:t></w:r></w:p>" for k in range(n))

for i in range(12):
    with zipfile.ZipFile(os.path.join(made, f"letter{i}.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        add(z, "[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        add(z, "_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        add(z, "word/document.xml", f'<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{para(50 + i * 200)}</w:body></w:document>')
        for k in range(i % 4):
            add(z, f"word/media/image{k}.png", open(rng.choice(pngs), "rb").read(), zipfile.ZIP_STORED)
    with zipfile.ZipFile(os.path.join(made, f"sheet{i}.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        add(z, "[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>')
        add(z, "_rels/.rels", '<?xml version="1.0"?><Relationships/>')
        add(z, "xl/workbook.xml", '<?xml version="1.0"?><workbook><sheets><sheet name="A" sheetId="1"/></sheets></workbook>')
        rows = "".join(f'<row r="{r}"><c r="A{r}"><v>{rng.randrange(10**6)}</v></c></row>' for r in range(1, 100 + i * 400))
        add(z, "xl/worksheets/sheet1.xml", f'<?xml version="1.0"?><worksheet><sheetData>{rows}</sheetData></worksheet>')
    with zipfile.ZipFile(os.path.join(made, f"slides{i}.pptx"), "w", zipfile.ZIP_DEFLATED) as z:
        add(z, "[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>')
        add(z, "_rels/.rels", '<?xml version="1.0"?><Relationships/>')
        add(z, "ppt/presentation.xml", '<?xml version="1.0"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>')
        for k in range(1 + i % 5):
            add(z, f"ppt/slides/slide{k + 1}.xml", f'<?xml version="1.0"?><p:sld>{para(40)}</p:sld>')
            add(z, f"ppt/media/image{k + 1}.png", open(rng.choice(pngs), "rb").read(), zipfile.ZIP_STORED)
    with zipfile.ZipFile(os.path.join(made, f"text{i}.odt"), "w") as z:
        add(z, "mimetype", "application/vnd.oasis.opendocument.text", zipfile.ZIP_STORED)
        add(z, "META-INF/manifest.xml", '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>')
        add(z, "content.xml", f'<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"><office:body>{para(60 + i * 150)}</office:body></office:document-content>')
    with zipfile.ZipFile(os.path.join(made, f"app{i}.jar"), "w", zipfile.ZIP_DEFLATED) as z:
        add(z, "META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nCreated-By: bench\r\n\r\n")
        for k in range(5 + i * 8):
            add(z, f"org/example/C{k}.class", b"\xca\xfe\xba\xbe" + rng.randbytes(200 + rng.randrange(3000)))
PY
    local n=0 f
    while read -r f; do
        n=$((n + 1))
        ((n % 15 == 0)) || continue
        gzip -n -9 -c "$f" > "$made/doc$n.gz"
    done < "$work/texts.txt"
    for n in 1 2 3 4 5 6; do
        # With the original name kept, and larger ones.
        cat $(sed -n "$((n * 40)),$((n * 40 + 30))p" "$work/texts.txt") > "$work/cat$n.txt"
        gzip -c "$work/cat$n.txt" > "$made/cat$n.txt.gz"
    done
}

# The machine's own documents: HTML pages, SVG icons (the symbolic ones
# begin with <svg), PDFs.
pick_documents() {
    find /usr/share/doc -type f -name '*.html' | sort | awk 'NR % 4 == 1' | sed -n 1,120p > "$work/html.txt"
    find /usr/share/icons /usr/share/pixmaps /usr/lib/python3 -type f -name '*.svg' 2>/dev/null | sort \
        | awk 'NR % 6 == 1' | sed -n 1,120p > "$work/svg.txt"
    find /usr/share/doc -type f -name '*.pdf' | sort | sed -n 1,40p > "$work/pdf.txt"
    local f
    for f in $(cat "$work/html.txt" "$work/svg.txt" "$work/pdf.txt"); do pick "$(kind_of "$f")" "$f"; done
}

make_movies
add_device_boxes
make_pictures
make_archives
pick_documents
for f in "$made"/*; do pick "$(kind_of "$f")" "$f"; done
# Kinds seen once or twice among the test files are named "other-EXT".
awk -F'\t' '{n[$1]++; r[NR]=$0; k[NR]=$1} END {for (i = 1; i <= NR; i++) { sub(/^[^\t]*/, (n[k[i]] < 3 ? "other" : k[i]), r[i]); print r[i] } }' \
    "$chosen" > "$work/kinds.tsv"

mkdir -p "$dir/raw" "$dir/fat32"
rm -rf "$dir/originals"
python3 "$here/carving_media.py" lay "$work/kinds.tsv" "$dir/originals" "$dir/raw/card.img" "$dir/raw/manifest.tsv" 130
ln -sfn ../originals "$dir/raw/originals"
ln -sfn ../originals "$dir/fat32/originals"

# The card: the files copied on in the same order, half in a folder of
# their own, then quick-formatted.
card=$dir/fat32/card.img
rm -f "$card"
truncate -s 1G "$card"
mkfs.fat -F 32 -n CARD "$card" > /dev/null
mmd -i "$card" ::/DCIM ::/DOCS
n=0
while read -r name _; do
    n=$((n + 1))
    folder=DOCS
    ((n % 2)) && folder=DCIM
    mcopy -i "$card" "$dir/originals/$name" "::/$folder/$name"
done < "$dir/raw/manifest.tsv"
mkfs.fat -F 32 -n CARD "$card" > /dev/null
python3 "$here/carving_media.py" locate "$card" "$dir/raw/manifest.tsv" "$dir/fat32/manifest.tsv" --sector

for medium in raw fat32; do
    printf '%s: %d files (%d in pieces); by kind:\n' "$dir/$medium/card.img" "$(wc -l < "$dir/$medium/manifest.tsv")" \
        "$(awk -F'\t' '$5 > 1' "$dir/$medium/manifest.tsv" | wc -l)"
    awk -F'\t' '{n[$2]++; b[$2]+=$4} END {for (k in n) printf "  %-8s %5d files %8.1f MiB\n", k, n[k], b[k]/1048576}' \
        "$dir/$medium/manifest.tsv" | sort
done
