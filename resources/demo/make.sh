#!/usr/bin/env bash
# Makes the demonstration medium that scripts/run.sh offers when no other
# test root is given (KVTESTROOT=resources/demo; the disk manager lists every
# images/*.img there as a disk):
#   images/demo.img  a 192 KiB FAT12 image made by mkfs.fat into which mtools
#                    copied a note and four photos (JPEGs made by ImageMagick),
#                    then deleted three of the photos with mdel
# It is small enough to be committed as it is. MANIFEST lists its size and
# md5.
#
# Needed only to regenerate it (not by CI, the build or the program):
#   ImageMagick's convert ("imagemagick"), mkfs.fat ("dosfstools"),
#   mtools ("mtools"), coreutils.
set -euo pipefail
cd "$(dirname "$0")"
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

photo() {  # name seed caption
    convert -seed "$2" -size 240x160 plasma:fractal -blur 0x2 \
        -fill white -stroke black -strokewidth 1 -font DejaVu-Sans-Bold -pointsize 22 \
        -gravity south -annotate +0+8 "$3" -strip -quality 80 "$work/$1"
}
photo beach.jpg 11 "Beach 2023"
photo hills.jpg 12 "Hills"
photo party.jpg 13 "Birthday"
photo garden.jpg 14 "Garden"

cat > "$work/readme.txt" <<'TEXT'
Demonstration medium of KESTRALVINOX.
Three of the four holiday photos on this card were deleted:
BEACH.JPG, HILLS.JPG and PARTY.JPG. GARDEN.JPG is still here.
TEXT

rm -f images/demo.img
mkfs.fat -C -F 12 -n DEMOCARD -i 20231224 images/demo.img 192 > /dev/null
mcopy -i images/demo.img "$work/readme.txt" ::/README.TXT
mmd -i images/demo.img ::/DCIM
for f in beach hills party garden; do
    mcopy -i images/demo.img "$work/$f.jpg" "::/DCIM/${f^^}.JPG"
done
for f in beach hills party; do
    mdel -i images/demo.img "::/DCIM/${f^^}.JPG"
done

printf '%s %s %s\n' demo.img "$(stat -c %s images/demo.img)" \
    "$(md5sum < images/demo.img | cut -d' ' -f1)" > MANIFEST
