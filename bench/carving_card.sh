#!/usr/bin/env bash
# Makes a "camera card": a 2 GiB FAT32 image that was used (files copied on,
# some deleted and their room written over, one MP4 copied into 28 holes) and
# then quick-formatted, so every file on it can only be found by content.
# About 220 files made by standard tools: ImageMagick (JPEG, PNG, GIF, BMP,
# TIFF), ghostscript (PDF), sox (WAV, AU, Ogg), ffmpeg (MP3, MP4, MOV, AVI,
# Matroska), zip (ZIP, DOCX, XLSX, ODT), tar and gzip, and plain text (TXT,
# CSV, HTML, XML) written here. A camera and office set beside them:
# JPEGs with EXIF thumbnails (some progressive) and TIFF-based camera raws
# (NEF-, CR2-, ARW-, DNG-like, tagged by exiftool), 3GP and WebM movies,
# FLAC, OLE2 DOC and XLS (gsf createole) and RTF.
#
# Usage: bench/carving_card.sh DIR
#   DIR/card.img      the card
#   DIR/originals/    every file as it was copied on
#   DIR/manifest.tsv  the files whose bytes are still on the card after the
#                     format: name, type, first byte, size, pieces, MD5
#   DIR/gone.tsv      the files written over before the format
# Then compare a carving run's folder (ours or PhotoRec's) with the card:
#   bench/carving_card_compare.py DIR SAVED_DIR [SAVED_DIR...]
# e.g. kvrecover DIR/card.img --scan lost --fs raw --save OUT
#      photorec /d PR/r /cmd DIR/card.img partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search
#
# The files are the same on every run (fixed seeds); needs mtools, dosfstools,
# ImageMagick, ghostscript, sox, ffmpeg, zip, python3, exiftool, flac, gsf
# (libgsf-bin).
set -euo pipefail
dir=${1:?usage: $0 DIR}
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
orig=$dir/originals
card=$dir/card.img
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1700000000 TZ=UTC

n3() { printf '%03d' "$1"; }
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# A camera's pictures and raws, movies and sounds, and office documents.
make_camera_and_office() {
    local i make models
    models=("NIKON CORPORATION|NIKON D90" "Canon|Canon EOS 5D" "SONY|DSLR-A700" "Apple|iPhone")
    for i in $(seq 1 12); do
        local f=$orig/DSC_0$(n3 "$i").JPG interlace=None
        ((i % 3 == 0)) && interlace=Plane
        convert -seed "$((600 + i))" -size "$((1200 + i * 40))x$((900 + i * 30))" plasma:fractal \
            -quality 90 -interlace "$interlace" "$f"
        convert -seed "$((600 + i))" -size 160x120 plasma:fractal -quality 80 "$work/thumb.jpg"
        make=${models[$((i % 4))]}
        exiftool -q -overwrite_original -Make="${make%%|*}" -Model="${make##*|}" \
            "-ThumbnailImage<=$work/thumb.jpg" "$f"
    done
    local -a raws=("NEF|NIKON CORPORATION|NIKON D700" "CR2|Canon|Canon EOS 40D" "ARW|SONY|DSLR-A900"
                   "DNG|Adobe|DNG")
    for i in 1 2 3 4; do
        local spec=${raws[$((i - 1))]}
        local ext=${spec%%|*} rest=${spec#*|}
        local f=$orig/RAW_0$(n3 "$i").$ext
        convert -seed "$((700 + i))" -size "$((900 + i * 50))x$((600 + i * 40))" plasma:fractal \
            -compress none "TIFF:$f"
        exiftool -q -overwrite_original -Make="${rest%%|*}" -Model="${rest##*|}" "$f"
        [[ $ext == DNG ]] && exiftool -q -overwrite_original -DNGVersion=1.4.0.0 "$f"
    done
    for i in 1 2; do
        ff -f lavfi -i "testsrc=size=176x144:rate=15:duration=$((3 + i))" \
            -f lavfi -i "sine=frequency=500:duration=$((3 + i))" -c:v h263 -c:a aac -ar 8000 -ac 1 \
            -shortest -f 3gp "$orig/VID_0$(n3 "$i").3GP"
        ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$((2 + i))" -c:v libvpx -b:v 400k \
            -f webm "$orig/VID_1$(n3 "$i").WEBM"
    done
    for i in 1 2 3; do
        sox -n -r 44100 -c 2 -b 16 "$work/f$i.wav" synth $((2 + i)) sine $((250 + i * 60)) \
            pinknoise vol 0.5
        flac -s -f -o "$orig/SND_0$(n3 "$i").FLAC" "$work/f$i.wav"
    done
    for i in 1 2 3; do
        local d=$work/ole$i
        mkdir -p "$d"
        python3 -c "import random,sys; r=random.Random($i); sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range($((9000 * i)))))" > "$d/WordDocument"
        seq 1 $((400 * i)) > "$d/1Table"
        (cd "$d" && gsf createole "$orig/MEM_0$(n3 "$i").DOC" WordDocument 1Table > /dev/null)
        seq 1 $((900 * i)) > "$d/Workbook"
        (cd "$d" && gsf createole "$orig/SHT_0$(n3 "$i").XLS" Workbook > /dev/null)
    done
    for i in 1 2 3 4; do
        local end=$'\r\n'
        ((i == 3)) && end=$'\n'
        ((i == 4)) && end=
        {
            printf '{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\r\n'
            for l in $(seq 1 $((i * 80))); do printf '\\pard Letter %d, line %d: %d\\par\r\n' "$i" "$l" $((l * 7919 % 10007)); done
            printf '}%s' "$end"
        } > "$orig/LET_0$(n3 "$i").RTF"
    done
}

# Pictures: plasma fractals (photo-like, so they compress as photos do).
make_pictures() {
    local i w h
    for i in $(seq 1 62); do
        w=$((640 + (i * 97) % 1400)); h=$((480 + (i * 61) % 1000))
        convert -seed "$i" -size "${w}x${h}" plasma:fractal -quality $((80 + i % 15)) \
            "$orig/IMG_0$(n3 "$i").JPG"
    done
    for i in $(seq 1 16); do
        convert -seed "$((100 + i))" -size "$((200 + i * 40))x$((150 + i * 30))" plasma:fractal \
            "$orig/PIC_0$(n3 "$i").PNG"
    done
    for i in $(seq 1 8); do
        convert -seed "$((200 + i))" -size "$((120 + i * 50))x$((90 + i * 40))" plasma:fractal \
            -colors 64 "$orig/ANI_0$(n3 "$i").GIF"
        convert -seed "$((300 + i))" -size "$((100 + i * 60))x$((80 + i * 45))" plasma:fractal \
            -type truecolor "$orig/SCN_0$(n3 "$i").BMP"
    done
    for i in $(seq 1 6); do
        convert -seed "$((400 + i))" -size "$((300 + i * 50))x$((200 + i * 40))" plasma:fractal \
            -compress none "$orig/SCN_1$(n3 "$i").TIF"
    done
    # Small stills around the fragmented video (see lay_out).
    for i in $(seq 1 56); do
        convert -seed "$((500 + i))" -size 160x120 plasma:fractal -quality 85 \
            "$orig/STL_0$(n3 "$i").JPG"
    done
}

make_documents() {
    local i p
    for i in $(seq 1 9); do
        {
            echo "%!PS"
            for p in $(seq 1 $((1 + i % 4))); do
                echo "/Helvetica findfont $((10 + i)) scalefont setfont"
                for l in $(seq 1 $((10 + i * 3))); do
                    echo "72 $((760 - l * 14)) moveto (Card report $i, page $p, line $l: $((i * p * l * 7919 % 100003))) show"
                done
                echo "newpath 100 100 moveto $((200 + i * 20)) $((150 + p * 30)) lineto stroke showpage"
            done
        } > "$work/doc$i.ps"
        gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile="$orig/DOC_0$(n3 "$i").PDF" \
            "$work/doc$i.ps"
    done
    for i in $(seq 1 6); do
        {
            echo "<!DOCTYPE html>"
            echo "<html><head><title>Page $i</title></head><body>"
            for l in $(seq 1 $((i * 40))); do echo "<p>Paragraph $l of page $i: $((l * 104729 % 99991)) notes.</p>"; done
            echo "</body></html>"
        } > "$orig/PAG_0$(n3 "$i").HTM"
    done
    for i in $(seq 1 4); do
        {
            echo '<?xml version="1.0" encoding="UTF-8"?>'
            echo "<catalog id=\"$i\">"
            for l in $(seq 1 $((i * 60))); do echo "  <item n=\"$l\"><price>$((l * 7 % 1000))</price></item>"; done
            echo "</catalog>"
        } > "$orig/DAT_0$(n3 "$i").XML"
    done
    for i in $(seq 1 8); do
        for l in $(seq 1 $((i * 50))); do echo "Report $i line $l: reading $((l * 31337 % 65521))."; done \
            > "$orig/NOT_0$(n3 "$i").TXT"
    done
    for i in $(seq 1 4); do
        { echo "id,name,value"; for l in $(seq 1 $((i * 120))); do echo "$l,item$l,$((l * 271 % 9973))"; done; } \
            > "$orig/TAB_0$(n3 "$i").CSV"
    done
}

make_sound_and_video() {
    local i
    for i in $(seq 1 10); do
        sox -n -r 44100 -c 2 -b 16 "$orig/REC_0$(n3 "$i").WAV" synth $((1 + i % 4)) sine $((200 + i * 50)) \
            sine $((300 + i * 40))
    done
    for i in $(seq 1 3); do
        sox -n -r 8000 -c 1 "$orig/VOX_0$(n3 "$i").AU" synth $((2 + i)) pinknoise vol 0.3
    done
    for i in $(seq 1 4); do
        sox -n -r 44100 -c 2 "$orig/AMB_0$(n3 "$i").OGG" synth $((3 + i)) brownnoise vol 0.4
    done
    for i in $(seq 1 8); do
        ff -f lavfi -i "sine=frequency=$((300 + i * 70)):duration=$((3 + i))" -c:a libmp3lame -b:a 128k \
            "$orig/SNG_0$(n3 "$i").MP3"
    done
    for i in $(seq 1 6); do
        ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=$((2 + i))" \
            -f lavfi -i "sine=frequency=440:duration=$((2 + i))" -c:v libx264 -pix_fmt yuv420p \
            -c:a aac -shortest "$orig/MOV_0$(n3 "$i").MP4"
    done
    for i in $(seq 1 4); do
        ff -f lavfi -i "mandelbrot=size=320x240:rate=25" -t $((2 + i)) -c:v libx264 -pix_fmt yuv420p \
            "$orig/CLP_0$(n3 "$i").MOV"
        ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$((1 + i))" -c:v mpeg4 -q:v 5 \
            "$orig/CLP_1$(n3 "$i").AVI"
    done
    for i in $(seq 1 3); do
        ff -f lavfi -i "testsrc=size=640x360:rate=25:duration=$((3 + i * 2))" -c:v libx264 -pix_fmt yuv420p \
            "$orig/CLP_2$(n3 "$i").MKV"
    done
    # The video copied into holes: 28 pieces.
    ff -f lavfi -i "testsrc2=size=640x480:rate=25:duration=12" -f lavfi -i "sine=frequency=660:duration=12" \
        -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$orig/FRAG_001.MP4"
}

make_archives() {
    local i
    for i in $(seq 1 6); do
        (cd "$orig" && zip -q -X "$work/z$i.zip" "NOT_0$(n3 $((1 + i % 8))).TXT" "PIC_0$(n3 "$i").PNG" \
            "DOC_0$(n3 $((1 + i % 9))).PDF")
        mv "$work/z$i.zip" "$orig/PAK_0$(n3 "$i").ZIP"
    done
    office DOCX word/document.xml
    office XLSX xl/workbook.xml
    office ODT content.xml
    for i in $(seq 1 4); do
        local format=ustar
        ((i % 2 == 0)) && format=gnu
        (cd "$orig" && tar --format=$format --mtime=@1700000000 -cf "$work/t$i.tar" \
            "REC_0$(n3 "$i").WAV" "DAT_0$(n3 "$i").XML")
        mv "$work/t$i.tar" "$orig/BAK_0$(n3 "$i").TAR"
    done
    for i in $(seq 1 5); do
        gzip -n -c "$orig/SCN_0$(n3 "$i").BMP" > "$orig/SCN_0$(n3 "$i").GZ"
    done
    gzip -n -c "$orig/BAK_0001.TAR" > "$orig/BAK_1001.GZ"
    seq 1 200000 | gzip -n > "$orig/SEQ_0001.GZ"
}

# A minimal office file of kind KIND whose main part is PART: zip of XML.
office() {
    local kind=$1 part=$2 i
    for i in 1 2; do
        local d=$work/$kind$i
        mkdir -p "$d/$(dirname "$part")" "$d/_rels"
        if [[ $kind == ODT ]]; then
            printf 'application/vnd.oasis.opendocument.text' > "$d/mimetype"
        else
            printf '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' \
                > "$d/[Content_Types].xml"
            printf '<?xml version="1.0"?><Relationships/>' > "$d/_rels/.rels"
        fi
        { echo '<?xml version="1.0"?><document>'; for l in $(seq 1 $((i * 300))); do echo "<p>$kind $i line $l</p>"; done
          echo '</document>'; } > "$d/$part"
        (cd "$d" && if [[ $kind == ODT ]]; then zip -q -X -0 "$work/o.zip" mimetype && zip -q -X -r "$work/o.zip" . -x mimetype
                    else zip -q -X -r "$work/o.zip" .; fi)
        mv "$work/o.zip" "$orig/OFC_$i$(n3 $((${#kind} * 10 + i))).$kind"
    done
}

# The extents of every file on the card, from its FAT, as lines of
# "name first:length,first:length,...".
extents() {
    python3 - "$card" <<'PY'
import struct, sys
img = open(sys.argv[1], "rb")
boot = img.read(512)
bps, spc = struct.unpack_from("<HB", boot, 11)
reserved, nfats = struct.unpack_from("<HB", boot, 14)
fatsz, root = struct.unpack_from("<I", boot, 36)[0], struct.unpack_from("<I", boot, 44)[0]
img.seek(reserved * bps)
fat = img.read(fatsz * bps)
data = (reserved + nfats * fatsz) * bps
csize = bps * spc
def chain(c):
    while 2 <= c < 0x0FFFFFF8:
        yield c
        c = struct.unpack_from("<I", fat, c * 4)[0] & 0x0FFFFFFF
def walk(c):
    raw = b""
    for k in chain(c):
        img.seek(data + (k - 2) * csize)
        raw += img.read(csize)
    long = {}
    for at in range(0, len(raw), 32):
        e = raw[at:at + 32]
        if e[0] == 0:
            return
        if e[0] != 0xE5 and e[11] == 0x0F:
            long[e[0] & 0x1F] = (e[1:11] + e[14:26] + e[28:32]).decode("utf-16-le")
            continue
        pieces, long = long, {}
        if e[0] == 0xE5 or e[11] & 0x08 or e[0:1] == b".":
            continue
        name = e[0:8].decode().strip() + "." + e[8:11].decode().strip()
        if pieces:
            name = "".join(pieces[k] for k in sorted(pieces)).split("\0")[0]
        first = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
        size = struct.unpack_from("<I", e, 28)[0]
        if e[11] & 0x10:
            walk(first)
            continue
        runs, left = [], size
        for k in chain(first):
            if left <= 0:
                break
            off, n = data + (k - 2) * csize, min(csize, left)
            if runs and runs[-1][0] + runs[-1][1] == off:
                runs[-1][1] += n
            else:
                runs.append([off, n])
            left -= n
        print(name.rstrip("."), ",".join(f"{o}:{n}" for o, n in runs))
walk(root)
PY
}

# Uses the card as a camera would, then quick-formats it.
lay_out() {
    rm -f "$card"
    truncate -s 2G "$card"
    mkfs.fat -F 32 -n CARD "$card" > /dev/null
    mmd -i "$card" ::/DCIM ::/DCIM/100CARD ::/MISC
    # Stills, every other one deleted, then the video fills the holes first
    # (with the free-cluster hint cleared, the next file takes the lowest).
    (cd "$orig" && mcopy -i "$card" STL_0*.JPG ::/DCIM/100CARD/)
    for i in $(seq 2 2 56); do mdel -i "$card" "::/DCIM/100CARD/STL_0$(n3 "$i").JPG"; done
    printf '\xff\xff\xff\xff' | dd of="$card" bs=1 seek=$((512 + 492)) conv=notrunc status=none
    mcopy -i "$card" "$orig/FRAG_001.MP4" ::/DCIM/100CARD/
    # The rest in a shuffled order; then a few deleted and others written
    # into their room.
    local -a rest
    mapfile -t rest < <(cd "$orig" && printf '%s\n' * | grep -v -e '^STL_' -e '^FRAG_' -e '^NOT_0008' -e '^TAB_0004' \
        -e '^IMG_006[0-2]' -e '_B00[0-9]\.' | python3 -c 'import random,sys; l=sys.stdin.read().split(); random.Random(7).shuffle(l); print("\n".join(l))')
    local f
    for f in "${rest[@]}"; do
        case $f in
            *.JPG|*.MP4|*.MOV|*.AVI|*.MKV|*.NEF|*.CR2|*.ARW|*.DNG|*.3GP|*.WEBM) mcopy -i "$card" "$orig/$f" ::/DCIM/100CARD/ ;;
            *) mcopy -i "$card" "$orig/$f" ::/MISC/ ;;
        esac
    done
    extents > "$work/before.txt"
    for f in IMG_0005.JPG IMG_0017.JPG MOV_0002.MP4 CLP_0001.MOV; do mdel -i "$card" "::/DCIM/100CARD/$f"; done
    for f in REC_0003.WAV DOC_0004.PDF PAK_0002.ZIP; do mdel -i "$card" "::/MISC/$f"; done
    printf '\xff\xff\xff\xff' | dd of="$card" bs=1 seek=$((512 + 492)) conv=notrunc status=none
    for f in IMG_0060.JPG IMG_0061.JPG IMG_0062.JPG; do mcopy -i "$card" "$orig/$f" ::/DCIM/100CARD/; done
    for f in NOT_0008.TXT TAB_0004.CSV; do mcopy -i "$card" "$orig/$f" ::/MISC/; done
    # The fragmented set: larger files written into the gaps of deleted
    # ones, their pieces around files that stay whole.
    for f in IMG_0007.JPG IMG_0009.JPG IMG_0011.JPG IMG_0013.JPG IMG_0015.JPG; do
        mdel -i "$card" "::/DCIM/100CARD/$f"
    done
    printf '\xff\xff\xff\xff' | dd of="$card" bs=1 seek=$((512 + 492)) conv=notrunc status=none
    for f in REC_B000.WAV ARC_B000.ZIP REC_B001.WAV; do mcopy -i "$card" "$orig/$f" ::/MISC/; done
    extents > "$work/after.txt"
    # The quick format: new boot sector, FATs and root folder; data stays.
    mkfs.fat -F 32 -n CARD "$card" > /dev/null
}

# The manifest: each file's last known extents, kept when the card still
# holds its bytes there.
write_manifest() {
    python3 - "$card" "$orig" "$work/before.txt" "$work/after.txt" "$dir/manifest.tsv" "$dir/gone.tsv" <<'PY'
import hashlib, sys
card, orig, before, after, manifest, gone = sys.argv[1:]
places = {}
for path in (before, after):
    for line in open(path):
        name, runs = line.split()
        places[name] = [tuple(map(int, r.split(":"))) for r in runs.split(",")]
img = open(card, "rb")
with open(manifest, "w") as kept, open(gone, "w") as lost:
    for name in sorted(places):
        data = open(f"{orig}/{name}", "rb").read()
        on_card = b""
        for off, n in places[name]:
            img.seek(off)
            on_card += img.read(n)
        row = f"{name}\t{name.rsplit('.', 1)[1].lower()}\t{places[name][0][0]}\t{len(data)}\t" \
              f"{len(places[name])}\t{hashlib.md5(data).hexdigest()}\n"
        (kept if on_card == data else lost).write(row)
PY
}

# Larger than the gaps they are written into (see lay_out).
make_fragmented_set() {
    sox -n -r 44100 -c 1 -b 16 "$orig/REC_B000.WAV" synth 20 sine 300-900
    sox -n -r 22050 -c 2 -b 16 "$orig/REC_B001.WAV" synth 12 pinknoise vol 0.3
    python3 -c 'import random; r = random.Random(11); w = "alpha beta gamma delta card photo\
 holiday garden river mountain".split(); print("\n".join(" ".join(r.choice(w) for _ in range(12))\
 for _ in range(30000)))' > "$work/LOG_B000.TXT"
    (cd "$work" && zip -q -X -0 "$orig/ARC_B000.ZIP" LOG_B000.TXT)
}

if [[ ! -f $orig/FRAG_001.MP4 ]]; then
    make_pictures
    make_documents
    make_sound_and_video
    make_archives
fi
[[ -f $orig/REC_B001.WAV ]] || make_fragmented_set
[[ -f $orig/LET_0004.RTF ]] || make_camera_and_office
lay_out
write_manifest
printf '%s: %s files on the card (%s in pieces), %s written over, %s originals\n' "$card" \
    "$(wc -l < "$dir/manifest.tsv")" "$(awk -F'\t' '$5 > 1' "$dir/manifest.tsv" | wc -l)" \
    "$(wc -l < "$dir/gone.tsv")" "$(find "$orig" -type f | wc -l)"
