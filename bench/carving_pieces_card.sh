#!/usr/bin/env bash
# Makes a small raw "card" of files as taggers, zip and file systems leave
# them (4 KiB clusters, random bytes or zeros between): MP3s (ffmpeg,
# libmp3lame) with an ID3v2.4 tag, one with the tag's footer, three with an
# APE tag after the frames (with and without its header, with and without
# an ID3v1 block after it); ZIP64 archives (zip -fz, and zip reading a
# pipe) beside a plain one; a WAV whose first 32 KiB are followed by a
# whole MP4 that reaches past the WAV's stated length (its media data's
# header on a sector boundary) and a WAV around a shorter MP4; XML and HTML
# documents whose last piece lies after other files (a PNG, zeros, another
# document), beside whole ones.
#
# Usage: bench/carving_pieces_card.sh DIR
#   DIR/card.img      the card (1 MiB)
#   DIR/originals/    every file as it was laid down
#   DIR/manifest.tsv  name, type, first byte, size, pieces, MD5
# Then compare carving runs with it:
#   bench/carving_card_compare.py -v DIR SAVED_DIR [SAVED_DIR...]
# e.g. kvrecover DIR/card.img --scan lost --fs raw --save OUT
#      photorec /d PR/r /cmd DIR/card.img partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search
#
# Needs ffmpeg (libmp3lame, libx264), zip, ImageMagick, python3.
set -euo pipefail
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C SOURCE_DATE_EPOCH=1700000000
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
for i in 1 2 3 4 5; do
  ff -f lavfi -i "sine=frequency=$((300 + 100 * i)):sample_rate=44100:duration=4" -c:a libmp3lame -b:a 128k \
     -map_metadata -1 -metadata title="tone $i" -id3v2_version 4 -write_id3v1 $((i == 1 || i == 4 || i == 5 ? 1 : 0)) -write_xing 0 $work/t$i.mp3
done
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -ac 2 -c:a pcm_s16le -map_metadata -1 $work/long.wav
big() { ff -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i "sine=frequency=660:sample_rate=8000" -t 8 -c:v libx264 -preset veryfast -threads 1 -c:a aac -b:a 16k -map_metadata -1 -metadata comment="$1" -movflags +faststart $work/big.mp4; }
big x
pad=$(python3 -c "d = open('$work/big.mp4', 'rb').read(); print((512 - (d.find(b'mdat') - 4) % 512) % 512 + 1)")
big "$(python3 -c "print('x' * $pad)")"
ff -f lavfi -i testsrc=size=96x72:rate=10 -t 2 -c:v libx264 -preset veryfast -threads 1 -map_metadata -1 -movflags +faststart $work/small.mp4
ff -f lavfi -i "sine=frequency=550:sample_rate=22050:duration=2" -ac 2 -c:a pcm_s16le -map_metadata -1 $work/ctrl.wav
mkdir -p $work/z; for i in 1 2 3; do seq $((i * 1000)) $((i * 3000)) > $work/z/f$i.txt; done
(cd $work/z && zip -X -q -fz ../z64.zip f1.txt f2.txt f3.txt && zip -X -q ../plain.zip f1.txt f2.txt)
seq 1 20000 | zip -X -q - - > $work/piped.zip
convert -size 64x64 gradient:navy-gold $work/pic.png
rm -rf "$dir/originals"
mkdir -p "$dir/originals"
cd "$dir"
python3 - "$work" <<'PY'
import sys, random, struct, hashlib, os
cl = 4096
rnd = random.Random(110)
def read(n): return open(sys.argv[1] + "/" + n, "rb").read()
def ape(with_header, title):
    item = struct.pack("<II", len(title), 0) + b"Title\0" + title
    def rec(header):
        return b"APETAGEX" + struct.pack("<IIII", 2000, len(item) + 32, 1,
               (0x80000000 if with_header else 0) | (0x20000000 if header else 0)) + bytes(8)
    return (rec(True) if with_header else b"") + item + rec(False)
def split_id3v1(d):
    return (d[:-128], d[-128:]) if d[-128:-125] == b"TAG" else (d, b"")
files = {}
# MP3s: t1 control (ID3v2.4 + ID3v1); t2 ID3v2.4 with footer; t3 APE; t4 APE + ID3v1; t5 APE without header + ID3v1
for i in range(1, 6):
    d = read(f"t{i}.mp3")
    if i == 2:
        size = d[6:10]
        d = d[:5] + bytes([d[5] | 0x10]) + d[6:10 + sum(b << (7 * (3 - k)) for k, b in enumerate(size))] + b"3DI" + d[3:5] + bytes([d[5] | 0x10]) + size + d[10 + sum(b << (7 * (3 - k)) for k, b in enumerate(size)):]
    if i in (3, 4, 5):
        body, v1 = split_id3v1(d)
        d = body + ape(i != 5, f"tone {i}".encode()) + v1
    files[f"t{i}.mp3"] = d
for n in ("z64.zip", "piped.zip", "plain.zip", "pic.png", "big.mp4", "small.mp4", "long.wav", "ctrl.wav"):
    files[n] = read(n)
def xml(root, items):
    body = "".join(f'  <item id="{i}"><name>part {i}</name><price>{i * 7 % 100}.50</price></item>\n' for i in range(items))
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>\n{body}</{root}>\n'.encode()
def html(title, paras):
    body = "".join(f"<p>Paragraph {i} of {title}, with some words in it.</p>\n" for i in range(paras))
    return f"<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>\n{body}</body></html>\n".encode()
files.update({"split.xml": xml("catalog", 230), "page.html": html("page", 40), "split.html": html("split", 120),
              "other.xml": xml("stock", 170), "note.xml": xml("note", 20)})
# layout: list of (name, piece index range) or filler
def chunks(d): return [d[k:k + cl] for k in range(0, len(d), cl)]
plan = []
def whole(n): plan.append((n, list(range(len(chunks(files[n]))))))
def piece(n, a, b): plan.append((n, list(range(a, b))))
def noise(k): plan.append(("~noise", k))
def zeros(k): plan.append(("~zeros", k))
zeros(1)
for i in range(1, 6): whole(f"t{i}.mp3"); noise(1)
whole("z64.zip"); noise(1); whole("piped.zip"); noise(1); whole("plain.zip"); noise(1)
# WAV around a longer MP4, and a control WAV around a shorter one
wav = chunks(files["long.wav"]); piece("long.wav", 0, 8); whole("big.mp4"); piece("long.wav", 8, len(wav)); noise(1)
cw = chunks(files["ctrl.wav"]); piece("ctrl.wav", 0, 8); whole("small.mp4"); piece("ctrl.wav", 8, len(cw)); noise(1)
# documents
piece("split.xml", 0, 2); whole("pic.png"); zeros(3); whole("page.html"); piece("split.html", 0, 1); zeros(1)
piece("other.xml", 0, 2); whole("note.xml"); piece("split.xml", 2, 4); piece("split.html", 1, 2); piece("other.xml", 2, 3); zeros(4)
img = bytearray(); where = {}
for name, what in plan:
    if name == "~noise": img += rnd.randbytes(what * cl); continue
    if name == "~zeros": img += bytes(what * cl); continue
    cs = chunks(files[name])
    for k in what:
        where.setdefault(name, []).append((k, len(img)))
        img += cs[k] + bytes(cl - len(cs[k]))
img += bytes(-len(img) % (1 << 20))
open("card.img", "wb").write(img)
with open("manifest.tsv", "w") as m:
    for name, d in files.items():
        places = sorted(where[name])
        runs = 1 + sum(1 for a, b in zip(places, places[1:]) if b[1] != a[1] + cl)
        open("originals/" + name, "wb").write(d)
        m.write(f"{name}\t{name.rsplit('.', 1)[1]}\t{places[0][1]}\t{len(d)}\t{runs}\t{hashlib.md5(d).hexdigest()}\n")
print(len(img))
PY
