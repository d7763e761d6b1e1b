#!/usr/bin/env bash
# Draws the program's pictures (resources/images/*.png) with ImageMagick.
#
# Every picture is drawn here from simple shapes (rounded rectangles, circles,
# paths, gradients and a few letters), in one flat style and one palette, on a
# transparent background. The generated files are committed, so building and
# testing the program never needs ImageMagick; run this script again after
# changing a drawing:
#
#   tools/make_images.sh [output folder]     (default: resources/images)
#
# It also draws the desktop's icon at the icon theme's sizes into
# resources/desktop/icons (ICONS=folder to write them elsewhere).
#
# The existing splash screen, language icon and window icon are not touched.
#
# How a picture is made: a picture has three layers of MVG drawing commands
# written in "design units" (mostly a 128 x 128 box) and scaled to the pixel
# size on rendering. BASE is drawn first; CUT is then punched out of it (a
# transparent gap around a badge or an overlapping object); TOP is drawn last.
# Shapes are written in their own local box and placed with translate/scale,
# so one drawing serves all the sizes the program asks for.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/resources/images}
CONVERT=${CONVERT:-convert}
FONT=${FONT:-DejaVu-Sans-Bold}

if ! "$CONVERT" -version 2>/dev/null | grep -q ImageMagick; then
    echo "make_images.sh: ImageMagick's convert is needed" >&2
    exit 1
fi
mkdir -p "$OUT"

# ---------------------------------------------------------------------------
# Palette: blue for disks and folders, teal for actions, orange for lost
# things, red for destructive actions, green for confirmation.
declare -A HI MID LO
HI[blue]='#4DA3F5'
MID[blue]='#2A7FE0'
LO[blue]='#1A5FB4'
HI[teal]='#3DD5C5'
MID[teal]='#1DB3A6'
LO[teal]='#10877E'
HI[orange]='#FFB561'
MID[orange]='#F59331'
LO[orange]='#D9731A'
HI[red]='#F27272'
MID[red]='#E04848'
LO[red]='#BF3030'
HI[green]='#5CD68E'
MID[green]='#34B96D'
LO[green]='#228F52'
HI[grey]='#BFCCD9'
MID[grey]='#9AABBD'
LO[grey]='#7489A0'
DARK='#34495E'
LIGHT1='#F3F8FD'
LIGHT2='#CFE0F2'
SHEEN='rgba(255,255,255,0.16)'

# ---------------------------------------------------------------------------
# Picture state and rendering.
NAME=''
W=0
H=0
SX=1
SY=1
BASE=''
CUT=''
TOP=''
GID=0

# begin NAME WIDTH HEIGHT [DESIGN_WIDTH [DESIGN_HEIGHT]]
begin() {
    NAME=$1
    W=$2
    H=$3
    local dw=${4:-$2} dh=${5:-${4:-$3}}
    SX=$(awk -v a="$W" -v b="$dw" 'BEGIN { printf "%.6f", a / b }')
    SY=$(awk -v a="$H" -v b="$dh" 'BEGIN { printf "%.6f", a / b }')
    BASE=''
    CUT=''
    TOP=''
}

# add LAYER TEXT: appends drawing commands to BASE, CUT or TOP.
add() {
    local -n layer_ref=$1
    layer_ref+="$2"$'\n'
}

# finish: renders the three layers into OUT/NAME.png (8-bit RGBA, no time
# stamps, so running the script twice gives the same bytes).
finish() {
    # Round joins everywhere: ImageMagick's mitred joins break wide strokes
    # on curves.
    local head="push graphic-context"$'\n'"scale $SX,$SY"$'\n'"stroke-linejoin round"$'\n'
    local tail="pop graphic-context"
    local args=(-size "${W}x${H}" xc:none -draw "$head$BASE$tail")
    if [[ -n $CUT ]]; then
        args+=('(' -size "${W}x${H}" xc:none -draw "${head}fill black"$'\n'"$CUT$tail" ')'
            -compose DstOut -composite -compose Over)
    fi
    if [[ -n $TOP ]]; then
        args+=(-draw "$head$TOP$tail")
    fi
    "$CONVERT" "${args[@]}" -strip -define png:exclude-chunks=date,time \
        "PNG32:$OUT/$NAME.png"
}

# place LAYER X Y S: opens a local box at (X, Y) scaled by S; close with endp.
place() { add "$1" "push graphic-context"$'\n'"translate $2,$3"$'\n'"scale $4,$4"; }
endp() { add "$1" "pop graphic-context"; }

# gfill LAYER COLOUR1 COLOUR2 X1 Y1 X2 Y2 PRIMITIVE: the primitive filled with
# a linear gradient from (X1, Y1) to (X2, Y2) in the current local box.
# Callers put the end points a unit outside the shape: ImageMagick wraps the
# gradient on its last row, which would show as a stripe of the first colour.
gfill() {
    local layer=$1 c1=$2 c2=$3 x1=$4 y1=$5 x2=$6 y2=$7 prim=$8
    GID=$((GID + 1))
    add "$layer" "push defs
push gradient 'g$GID' linear $x1,$y1 $x2,$y2
stop-color '$c1' 0
stop-color '$c2' 1
pop gradient
pop defs
push graphic-context
fill 'url(#g$GID)'
stroke none
$prim
pop graphic-context"
}

# ---------------------------------------------------------------------------
# Glyphs: white (or the given colour) signs in a box from -100 to 100,
# centred on the origin; used inside badges and on their own.

GEAR_PATH=$(awk 'BEGIN {
    pi = atan2(0, -1); n = 8; p = ""
    for (i = 0; i < n; i++) {
        a = i * 360 / n
        split((a - 15) " " (a - 8) " " (a + 8) " " (a + 15), ang, " ")
        split("60 82 82 60", rad, " ")
        for (k = 1; k <= 4; k++) {
            t = ang[k] * pi / 180
            p = p sprintf("%s %.2f,%.2f ", (p == "" ? "M" : "L"), rad[k] * cos(t), rad[k] * sin(t))
        }
    }
    printf "%sZ M -26,0 A 26,26 0 1,0 26,0 A 26,26 0 1,0 -26,0 Z", p
}')

# glyph LAYER KIND CX CY R [COLOUR [BACK]]: draws the sign KIND centred on
# (CX, CY) at radius R. BACK is the colour under the sign, used for the parts
# of a sign that are holes (the pupil of the eye, the hub of the gear).
glyph() {
    local layer=$1 kind=$2 cx=$3 cy=$4 r=$5 c=${6:-white} back=${7:-none}
    local s
    s=$(awk -v r="$r" 'BEGIN { printf "%.5f", r / 100 }')
    place "$layer" "$cx" "$cy" "$s"
    local line="fill none
stroke '$c'
stroke-linecap round
stroke-linejoin round"
    local solid="fill '$c'
stroke none"
    case $kind in
        check) add "$layer" "$line
stroke-width 22
polyline -44,2 -14,32 46,-32" ;;
        cross) add "$layer" "$line
stroke-width 22
line -34,-34 34,34
line -34,34 34,-34" ;;
        down) add "$layer" "$solid
stroke '$c'
stroke-width 6
stroke-linejoin round
polygon -17,-56 17,-56 17,0 44,0 0,52 -44,0 -17,0" ;;
        up) add "$layer" "$solid
stroke '$c'
stroke-width 6
stroke-linejoin round
polygon -17,56 17,56 17,0 44,0 0,-52 -44,0 -17,0" ;;
        right) add "$layer" "$solid
stroke '$c'
stroke-width 6
stroke-linejoin round
polygon -56,-17 -56,17 0,17 0,44 52,0 0,-44 0,-17" ;;
        left) add "$layer" "$solid
stroke '$c'
stroke-width 6
stroke-linejoin round
polygon 56,-17 56,17 0,17 0,44 -52,0 0,-44 0,-17" ;;
        magnifier) add "$layer" "$line
stroke-width 17
circle -12,-12 22,-12
stroke-width 24
line 15,15 48,48" ;;
        refresh) add "$layer" "$line
stroke-width 18
path 'M 34,-34 A 48,48 0 1,0 47,12'
$solid
polygon 52,-62 58,-8 4,-18" ;;
        pulse) add "$layer" "$line
stroke-width 15
polyline -64,6 -34,6 -16,-40 8,44 26,-14 38,6 64,6" ;;
        gear) add "$layer" "$solid
fill-rule evenodd
path '$GEAR_PATH'" ;;
        eye) add "$layer" "$solid
path 'M -66,0 Q 0,-62 66,0 Q 0,62 -66,0 Z'
fill '$back'
circle 0,0 24,0
fill '$c'
circle 8,-8 16,-8" ;;
        sparkle) add "$layer" "$solid
stroke '$c'
stroke-width 6
stroke-linejoin round
polygon -12,-48 2,-6 44,8 2,22 -12,64 -26,22 -68,8 -26,-6
polygon 40,-66 47,-46 67,-39 47,-32 40,-12 33,-32 13,-39 33,-46" ;;
        target) add "$layer" "$line
stroke-width 15
circle 0,0 0,-50
$solid
circle 0,0 0,-17" ;;
        question | exclaim | info)
            local ch='?'
            [[ $kind == exclaim ]] && ch='!'
            [[ $kind == info ]] && ch='i'
            add "$layer" "$solid
font '$FONT'
font-size 128
text-anchor middle
text 0,46 '$ch'" ;;
        play) add "$layer" "$solid
stroke '$c'
stroke-width 14
stroke-linejoin round
polygon -22,-40 -22,40 44,0" ;;
        pause) add "$layer" "$solid
roundrectangle -38,-44 -10,44 8,8
roundrectangle 10,-44 38,44 8,8" ;;
        chevdown) add "$layer" "$line
stroke-width 24
polyline -48,-20 0,28 48,-20" ;;
        chevup) add "$layer" "$line
stroke-width 24
polyline -48,20 0,-28 48,20" ;;
        *)
            echo "make_images.sh: unknown glyph $kind" >&2
            exit 1
            ;;
    esac
    endp "$layer"
}

# badge CX CY R SCHEME GLYPH: a round sign on top of the picture, with a
# transparent gap around it cut out of what lies beneath.
badge() {
    local cx=$1 cy=$2 r=$3 scheme=$4 kind=$5
    local gap
    gap=$(awk -v r="$r" 'BEGIN { printf "%.2f", r * 1.16 }')
    add CUT "circle $cx,$cy $cx,$(awk -v y="$cy" -v g="$gap" 'BEGIN { print y - g }')"
    round_sign TOP "$cx" "$cy" "$r" "$scheme" "$kind"
}

# round_sign LAYER CX CY R SCHEME GLYPH [FACTOR]: a filled circle with a white
# sign FACTOR times its radius (larger on the smallest pictures).
round_sign() {
    local layer=$1 cx=$2 cy=$3 r=$4 scheme=$5 kind=$6 factor=${7:-0.74}
    local top bottom
    top=$(awk -v y="$cy" -v r="$r" 'BEGIN { print y - r - 1 }')
    bottom=$(awk -v y="$cy" -v r="$r" 'BEGIN { print y + r + 1 }')
    gfill "$layer" "${HI[$scheme]}" "${LO[$scheme]}" "$cx" "$top" "$cx" "$bottom" \
        "circle $cx,$cy $cx,$(awk -v y="$cy" -v r="$r" 'BEGIN { print y - r }')"
    glyph "$layer" "$kind" "$cx" "$cy" "$(awk -v r="$r" -v f="$factor" 'BEGIN { print r * f }')" white "${LO[$scheme]}"
}

# ---------------------------------------------------------------------------
# Objects, each in its own local box.

# hdd LAYER X Y S SCHEME [lost]: a hard disk seen from above; box 100 x 120.
hdd() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5 lost=${6:-}
    place "$layer" "$x" "$y" "$s"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 -1 0 121 "roundrectangle 0,0 100,120 14,14"
    add "$layer" "fill '$SHEEN'
roundrectangle 5,5 95,60 10,10
fill 'rgba(255,255,255,0.55)'
circle 9,9 9,6.5
circle 91,9 91,6.5
circle 9,111 9,108.5"
    gfill "$layer" '#FFFFFF' "$LIGHT2" 0 11 0 89 "circle 50,50 50,12"
    add "$layer" "fill none
stroke 'rgba(26,95,180,0.18)'
stroke-width 3
circle 50,50 50,27"
    if [[ $lost == lost ]]; then
        glyph "$layer" question 50 50 30 "${LO[$sc]}"
    else
        add "$layer" "fill '${LO[$sc]}'
circle 50,50 50,42"
    fi
    add "$layer" "stroke '$DARK'
stroke-width 8
stroke-linecap round
line 82,103 63,70
stroke none
fill '$DARK'
circle 82,103 82,94
fill '#9FB2C6'
circle 82,103 82,99"
    endp "$layer"
}

# volume LAYER X Y S SCHEME [lost]: a slim drive standing for a volume or
# partition; box 120 x 56.
volume() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5 lost=${6:-}
    place "$layer" "$x" "$y" "$s"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 -1 0 57 "roundrectangle 0,0 120,56 12,12"
    add "$layer" "fill '$SHEEN'
roundrectangle 5,4 115,24 8,8
stroke 'rgba(255,255,255,0.40)'
stroke-width 2.5
line 8,34 112,34
stroke none
fill 'rgba(255,255,255,0.95)'
circle 101,44.5 101,39.5"
    if [[ $lost == lost ]]; then
        glyph "$layer" question 60 30 34 white
    else
        add "$layer" "fill 'rgba(255,255,255,0.60)'
roundrectangle 11,41 31,48 3,3
roundrectangle 37,41 57,48 3,3"
    fi
    endp "$layer"
}

# disc LAYER X Y S: an optical disc; box 100 x 100. Its hole is cut out.
disc() {
    local layer=$1 x=$2 y=$3 s=$4
    place "$layer" "$x" "$y" "$s"
    gfill "$layer" "$LIGHT1" '#B4CDEA' 0 -1 0 101 "circle 50,50 50,0"
    add "$layer" "fill 'rgba(255,255,255,0.70)'
path 'M 50,50 L 50,2 A 48,48 0 0,1 91.6,26 Z'
fill 'rgba(29,179,166,0.22)'
path 'M 50,50 L 50,98 A 48,48 0 0,1 8.4,74 Z'
fill none
stroke '${MID[blue]}'
stroke-width 3.5
circle 50,50 50,1.8
stroke none
fill '#9DC2EC'
circle 50,50 50,31
fill '${MID[blue]}'
circle 50,50 50,38"
    endp "$layer"
    place CUT "$x" "$y" "$s"
    add CUT "circle 50,50 50,43"
    endp CUT
}

# usbstick LAYER X Y S SCHEME: a removable stick lying down; box 120 x 60.
usbstick() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill '#C3D0DC'
roundrectangle 84,13 120,47 4,4
fill '#6E849A'
roundrectangle 99,20 109,27 1.5,1.5
roundrectangle 99,33 109,40 1.5,1.5"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 3 0 57 "roundrectangle 0,4 92,56 14,14"
    add "$layer" "fill '$SHEEN'
roundrectangle 5,8 87,26 9,9
fill '${HI[teal]}'
circle 76,30 76,25"
    endp "$layer"
}

# sdcard LAYER X Y S SCHEME: a memory card; box 80 x 104.
sdcard() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 -1 0 105 \
        "path 'M 8,0 L 56,0 L 80,24 L 80,96 Q 80,104 72,104 L 8,104 Q 0,104 0,96 L 0,8 Q 0,0 8,0 Z'"
    add "$layer" "fill 'rgba(255,255,255,0.85)'
roundrectangle 10,8 16,26 2,2
roundrectangle 21,8 27,26 2,2
roundrectangle 32,8 38,26 2,2
roundrectangle 43,8 49,26 2,2
roundrectangle 54,12 60,26 2,2
fill 'rgba(255,255,255,0.92)'
roundrectangle 10,46 70,92 7,7
fill '$LIGHT2'
roundrectangle 18,58 62,64 3,3
roundrectangle 18,72 50,78 3,3"
    endp "$layer"
}

# player LAYER X Y S SCHEME: a portable media player; box 72 x 112.
player() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 -1 0 113 "roundrectangle 0,0 72,112 14,14"
    add "$layer" "fill '$LIGHT1'
roundrectangle 8,9 64,58 5,5
fill '${MID[teal]}'
stroke '${MID[teal]}'
stroke-width 4
stroke-linejoin round
polygon 29,22 29,45 48,33.5
stroke none
fill 'rgba(255,255,255,0.25)'
circle 36,85 36,65
fill none
stroke 'rgba(255,255,255,0.55)'
stroke-width 2
circle 36,85 36,65
stroke none"
    gfill "$layer" "${MID[$sc]}" "${LO[$sc]}" 0 76 0 94 "circle 36,85 36,77"
    endp "$layer"
}

# folder LAYER X Y S SCHEME STYLE: a folder in box 112 x 92; STYLE is closed,
# open or mac (the lighter variant with a raised flap).
folder() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5 style=$6
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill '${LO[$sc]}'
path 'M 0,10 Q 0,0 10,0 L 36,0 Q 42,0 46,6 L 50,12 L 102,12 Q 112,12 112,22 L 112,82 Q 112,92 102,92 L 10,92 Q 0,92 0,82 Z'"
    case $style in
        closed)
            gfill "$layer" "${HI[$sc]}" "${MID[$sc]}" 0 23 0 93 "roundrectangle 0,24 112,92 10,10"
            ;;
        mac)
            gfill "$layer" "${HI[$sc]}" "${MID[$sc]}" 0 19 0 93 "roundrectangle 0,20 112,92 10,10"
            add "$layer" "fill 'rgba(255,255,255,0.30)'
roundrectangle 0,20 112,34 10,10
stroke 'rgba(255,255,255,0.55)'
stroke-width 3
line 6,34 106,34
stroke none"
            ;;
        open)
            add "$layer" "fill '#FFFFFF'
roundrectangle 12,8 96,60 4,4
fill '$LIGHT2'
roundrectangle 22,20 80,25 2,2
roundrectangle 22,31 70,36 2,2"
            gfill "$layer" "${HI[$sc]}" "${MID[$sc]}" 0 33 0 93 \
                "path 'M 18,40 Q 20,34 27,34 L 118,34 Q 125,34 123,41 L 112,86 Q 110,92 103,92 L 9,92 Q 1,92 3,85 Z'"
            ;;
    esac
    endp "$layer"
}

# document LAYER X Y S SCHEME CONTENT: a sheet with a folded corner in box
# 80 x 104; CONTENT is lines, disc, question or none.
document() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5 content=$6
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill '#FFFFFF'
stroke '${MID[$sc]}'
stroke-width 5
stroke-linejoin round
path 'M 6,0 L 54,0 L 80,26 L 80,98 Q 80,104 74,104 L 6,104 Q 0,104 0,98 L 0,6 Q 0,0 6,0 Z'
fill '$LIGHT2'
path 'M 54,0 L 54,20 Q 54,26 60,26 L 80,26 Z'
stroke none"
    case $content in
        lines) add "$layer" "fill '$LIGHT2'
roundrectangle 14,40 66,47 3,3
roundrectangle 14,55 66,62 3,3
roundrectangle 14,70 66,77 3,3
roundrectangle 14,85 48,92 3,3" ;;
        disc) add "$layer" "fill '$LIGHT2'
stroke '${MID[$sc]}'
stroke-width 4
circle 40,64 40,40
stroke none
fill '${MID[$sc]}'
circle 40,64 40,57" ;;
        question) glyph "$layer" question 40 62 34 "${MID[$sc]}" ;;
        none) ;;
    esac
    endp "$layer"
}

# trash LAYER X Y S SCHEME: a waste bin; box 84 x 104.
trash() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill none
stroke '${LO[$sc]}'
stroke-width 6
roundrectangle 29,3 55,17 5,5
stroke none
fill '${LO[$sc]}'
roundrectangle 0,12 84,25 5,5"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 29 0 105 \
        "path 'M 6,30 L 78,30 L 72,97 Q 71,104 64,104 L 20,104 Q 13,104 12,97 Z'"
    add "$layer" "stroke 'rgba(255,255,255,0.50)'
stroke-width 6
stroke-linecap round
line 27,43 30,90
line 42,43 42,90
line 57,43 54,90"
    endp "$layer"
}

# magnifier LAYER X Y S SCHEME: a lens with a handle; box 100 x 100.
magnifier() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill 'rgba(255,255,255,0.55)'
circle 40,40 40,8
stroke '${LO[$sc]}'
stroke-linecap round
stroke-width 18
line 64,64 90,90
fill none
stroke-width 12
circle 40,40 40,10"
    endp "$layer"
}

# monitor LAYER X Y S SCHEME: a screen on a stand; box 96 x 88.
monitor() {
    local layer=$1 x=$2 y=$3 s=$4 sc=$5
    place "$layer" "$x" "$y" "$s"
    add "$layer" "fill '${LO[$sc]}'
polygon 38,64 58,64 62,80 34,80
roundrectangle 24,78 72,88 4,4"
    gfill "$layer" "${HI[$sc]}" "${LO[$sc]}" 0 -1 0 69 "roundrectangle 0,0 96,68 9,9"
    add "$layer" "fill '$LIGHT1'
roundrectangle 7,7 89,59 4,4"
    endp "$layer"
}

# ---------------------------------------------------------------------------
# Pictures made of several objects, drawn in a 128 x 128 design box. Each is
# a function so that a toolbar picture can reuse a larger one at its own size.

draw_media_harddisk() { hdd BASE 14 4 1 blue; }
draw_media_card() { sdcard BASE 24 12 1 blue; }
draw_media_cd() { disc BASE 6 6 1.16; }
draw_media_player() { player BASE 28 8 1 blue; }
draw_media_raid() {
    volume BASE 14 6 0.74 blue
    volume BASE 14 46 0.74 blue
    volume BASE 14 86 0.74 blue
    add BASE "fill none
stroke '${MID[teal]}'
stroke-width 6
stroke-linecap round
stroke-linejoin round
polyline 108,26 120,26 120,106 108,106
line 108,66 120,66"
}

draw_op_explore() {
    folder BASE 4 18 1.07 blue open
}
draw_op_deletedscan() {
    trash BASE 12 8 1.0 blue
    badge 96 94 30 teal up
}
draw_op_formattedscan() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal magnifier
}
draw_op_lostvolumescan() {
    volume BASE 4 10 0.93 blue
    add BASE "fill 'rgba(245,147,49,0.12)'
stroke '${MID[orange]}'
stroke-width 5
stroke-dasharray 10,7
roundrectangle 6.5,70.5 113.5,120.5 11,11
stroke none"
    glyph BASE question 48 96 19 "${MID[orange]}"
    badge 98 98 28 teal magnifier
}
draw_op_wipe() {
    add BASE "fill '#FFFFFF'
stroke '${MID[blue]}'
stroke-width 5
stroke-linejoin round
path 'M 30,64 L 30,10 Q 30,4 36,4 L 76,4 L 98,26 L 98,64'
fill '$LIGHT2'
path 'M 76,4 L 76,20 Q 76,26 82,26 L 98,26 Z'
stroke none
roundrectangle 40,34 86,40 3,3
roundrectangle 40,47 86,53 3,3"
    add BASE "fill '#FFFFFF'
stroke '${MID[blue]}'
stroke-width 3
roundrectangle 31,78 40,118 2,2
roundrectangle 46,78 55,112 2,2
roundrectangle 61,78 70,122 2,2
roundrectangle 76,78 85,110 2,2
roundrectangle 91,78 98,116 2,2
stroke none"
    gfill BASE "${HI[red]}" "${LO[red]}" 0 55 0 85 "roundrectangle 12,56 116,84 9,9"
    add BASE "stroke 'rgba(0,0,0,0.25)'
stroke-width 4
stroke-linecap round
line 24,70 104,70"
}
draw_op_diskdiags() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal pulse
}
draw_op_disktools() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal gear
}
draw_op_diskstore() {
    hdd BASE 4 4 0.62 blue
    document TOP 60 30 0.82 blue disc
    add CUT "roundrectangle 55,25 131,120 8,8"
    add BASE "fill '${MID[teal]}'
stroke '${MID[teal]}'
stroke-width 5
stroke-linejoin round
polygon 18,98 40,98 40,88 56,106 40,124 40,114 18,114"
}
draw_op_diskrestore() {
    document BASE 6 4 0.74 blue disc
    hdd TOP 62 44 0.64 blue
    add CUT "roundrectangle 57,39 130,126 10,10"
    add BASE "fill '${MID[teal]}'
stroke '${MID[teal]}'
stroke-width 5
stroke-linejoin round
polygon 12,100 34,100 34,90 50,108 34,126 34,116 12,116"
}
draw_op_diskcopy() {
    hdd BASE 4 4 0.68 grey
    hdd TOP 54 40 0.7 blue
    add CUT "roundrectangle 49,35 129,129 12,12"
    add BASE "fill '${MID[teal]}'
stroke '${MID[teal]}'
stroke-width 5
stroke-linejoin round
polygon 12,102 30,102 30,92 46,110 30,128 30,118 12,118"
}
draw_op_diskcleanup() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal sparkle
}
draw_op_diskwipe() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 red cross
}
draw_op_diskview() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal eye
}
draw_op_diskrefresh() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal refresh
}

# The program's mark: a disc with a teal arrow turning around it.
draw_logo() {
    gfill BASE "${HI[blue]}" "${LO[blue]}" 0 3 0 125 "roundrectangle 4,4 124,124 28,28"
    add BASE "fill 'rgba(255,255,255,0.95)'
circle 64,64 64,32
fill none
stroke 'rgba(26,95,180,0.22)'
stroke-width 3
circle 64,64 64,45
stroke none
fill '${MID[blue]}'
circle 64,64 64,56
fill none
stroke '${HI[teal]}'
stroke-width 9
stroke-linecap round
path 'M 95,33 A 44,44 0 1,0 108,62'
stroke '${HI[teal]}'
stroke-width 4
fill '${HI[teal]}'
polygon 108,44 119,62 97,62"
}

draw_wiz_selectvolume() {
    add BASE "fill '$LIGHT1'
stroke '$LIGHT2'
stroke-width 3
roundrectangle 6,8 122,36 8,8
roundrectangle 6,92 122,120 8,8
stroke none
fill '${MID[grey]}'
roundrectangle 14,16 34,28 4,4
roundrectangle 14,100 34,112 4,4
fill '$LIGHT2'
roundrectangle 42,19 100,25 3,3
roundrectangle 42,103 92,109 3,3"
    gfill BASE "${HI[teal]}" "${LO[teal]}" 0 47 0 83 "roundrectangle 6,48 122,82 9,9"
    add BASE "fill 'rgba(255,255,255,0.95)'
roundrectangle 14,57 36,73 4,4
roundrectangle 44,61 96,68 3,3"
    add CUT "polygon 80,62 80,124 94,110 104,130 120,122 110,102 128,100"
    add TOP "fill '#FFFFFF'
stroke '$DARK'
stroke-width 4
stroke-linejoin round
polygon 86,74 86,112 96,102 104,118 111,115 103,99 117,98"
}
draw_wiz_selectsavevol() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal down
}
draw_wiz_destdisk() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 teal target
}

draw_tb_exit() {
    add BASE "fill none
stroke '${MID[blue]}'
stroke-width 12
stroke-linecap round
stroke-linejoin round
polyline 66,34 66,14 16,14 16,114 66,114 66,94"
    glyph BASE right 84 64 44 "${MID[teal]}"
}
draw_tb_options() {
    place BASE 64 64 0.72
    gfill BASE "${HI[blue]}" "${LO[blue]}" 0 -84 0 84 "fill-rule evenodd
path '$GEAR_PATH'"
    endp BASE
}
draw_tb_remote() {
    monitor BASE 0 42 0.86 blue
    local arcs="path 'M 80,24 A 24,24 0 0,1 104,48'
path 'M 80,4 A 44,44 0 0,1 124,48'"
    add TOP "fill none
stroke '${MID[teal]}'
stroke-width 9
stroke-linecap round
$arcs
stroke none
fill '${MID[teal]}'
circle 81,47 81,40"
    add CUT "circle 81,47 81,33
fill none
stroke black
stroke-width 19
stroke-linecap round
$arcs"
}
draw_tb_emailrecovery() {
    gfill BASE '#FFFFFF' "$LIGHT2" 0 23 0 105 "roundrectangle 8,26 120,102 10,10"
    add BASE "fill none
stroke '${MID[blue]}'
stroke-width 7
stroke-linejoin round
stroke-linecap round
roundrectangle 8,26 120,102 10,10
polyline 14,34 64,72 114,34"
}
draw_tb_opensavepath() {
    folder BASE 4 18 1.0 blue open
    badge 100 98 26 teal up
}
draw_tb_refresh() {
    hdd BASE 41 35 0.46 blue
    glyph BASE refresh 62 66 94 "${MID[teal]}"
}
draw_tb_loadimage() {
    document BASE 14 6 1.0 blue disc
    badge 96 96 28 teal up
}
draw_tb_save() {
    add BASE "fill none
stroke '${MID[blue]}'
stroke-width 12
stroke-linecap round
stroke-linejoin round
polyline 14,78 14,114 114,114 114,78"
    glyph BASE down 64 50 86 "${MID[teal]}"
}
draw_tb_savefolderreport() {
    document BASE 14 4 1.0 blue lines
    folder TOP 60 70 0.58 blue closed
    add CUT "roundrectangle 55,65 128,128 8,8"
}
draw_tb_search() { magnifier BASE 10 10 1.08 blue; }
draw_tb_rescan() {
    magnifier BASE 10 10 1.08 blue
    glyph BASE refresh 53 53 24 "${MID[teal]}"
}
draw_raid_warning() {
    hdd BASE 8 4 0.9 blue
    badge 94 94 30 red exclaim
}
draw_unknown() { document BASE 24 12 1.0 grey question; }
draw_folderbig() { folder BASE 8 18 1.0 "$1" mac; }

# ---------------------------------------------------------------------------
# Small pictures drawn at their own pixel size, kept on the pixel grid.

# folder16 SCHEME STYLE [X Y]: a 16-pixel folder.
folder16() {
    local sc=$1 style=$2
    case $style in
        closed)
            add BASE "fill '${LO[$sc]}'
path 'M 1,4 Q 1,2 3,2 L 6,2 L 8,4 L 14,4 Q 15,4 15,5 L 15,13 Q 15,14 14,14 L 2,14 Q 1,14 1,13 Z'"
            gfill BASE "${HI[$sc]}" "${MID[$sc]}" 0 5.5 0 14.5 "roundrectangle 1,6 15,14 1,1"
            ;;
        open)
            add BASE "fill '${LO[$sc]}'
path 'M 1,4 Q 1,2 3,2 L 6,2 L 8,4 L 14,4 Q 15,4 15,5 L 15,13 Q 15,14 14,14 L 2,14 Q 1,14 1,13 Z'
fill '#FFFFFF'
rectangle 2.5,5 13.5,9"
            gfill BASE "${HI[$sc]}" "${MID[$sc]}" 0 6.5 0 14.5 "path 'M 3.5,7 L 16,7 L 14,14 L 1,14 Z'"
            ;;
        mac)
            add BASE "fill '${LO[$sc]}'
roundrectangle 1,2 7,7 1,1"
            gfill BASE "${HI[$sc]}" "${MID[$sc]}" 0 3.5 0 14.5 "roundrectangle 1,4 15,14 1.2,1.2"
            add BASE "fill 'rgba(255,255,255,0.55)'
rectangle 2,6 14,7"
            ;;
    esac
}

# file16 SCHEME: a 16-pixel sheet. The outline is a filled shape with the
# white sheet inset by one pixel: a one-pixel stroke would blur.
file16() {
    local sc=$1
    add BASE "fill '${MID[$sc]}'
path 'M 2,1 L 10,1 L 14,5 L 14,15 L 2,15 Z'
fill '#FFFFFF'
path 'M 3,2 L 9,2 L 9,6 L 13,6 L 13,14 L 3,14 Z'
fill '$LIGHT2'
path 'M 10,2.4 L 12.6,5 L 10,5 Z'
fill '${HI[$sc]}'
rectangle 5,8 11,9
rectangle 5,11 11,12"
}

# ---------------------------------------------------------------------------
# The pictures.

made=()
out() {
    finish
    made+=("$NAME")
}

# Chooser scroll arrows (the button takes the glyph's width).
for dir in back forward; do
    begin "chooser_$dir" 24 48
    if [[ $dir == back ]]; then pts='15,13 7,24 15,35'; else pts='9,13 17,24 9,35'; fi
    add BASE "fill none
stroke '${LO[grey]}'
stroke-width 3.5
stroke-linecap round
stroke-linejoin round
polyline $pts"
    out
done

# Media (128 x 128).
for m in harddisk card cd player raid; do
    begin "media_$m" 128 128
    "draw_media_$m"
    out
done

# Volume types (48 x 48).
begin disk_volume 48 48 128
volume BASE 4 36 1.0 teal
out
begin disk_harddisk 48 48 128
hdd BASE 14 4 1 blue
out
begin disk_volume_lost 48 48 128
volume BASE 4 36 1.0 orange lost
out
begin disk_cd 48 48 128
disc BASE 6 6 1.16
out
begin disk_removable 48 48 128
usbstick BASE 2 34 1.05 blue
out
begin disk_harddisk_lost 48 48 128
hdd BASE 14 4 1 orange lost
out

# Scenarios and disk tools (128 x 128).
for p in explore deletedscan formattedscan lostvolumescan wipe diskdiags disktools \
    diskstore diskrestore diskcopy diskcleanup diskwipe diskview diskrefresh; do
    begin "op_$p" 128 128
    "draw_op_$p"
    out
done

# Wizard frame.
begin wiz_step 64 64
gfill BASE "${HI[teal]}" "${LO[teal]}" 0 1 0 63 "circle 32,32 32,2"
add BASE "fill none
stroke 'rgba(255,255,255,0.35)'
stroke-width 2
circle 32,32 32,6"
out
begin wiz_hdr 64 64 128
draw_logo
out
begin wiz_logo_mac 256 256 128
draw_logo
out
begin wiz_SelectVolume 128 128
draw_wiz_selectvolume
out
begin wiz_SelectSaveVol 128 128
draw_wiz_selectsavevol
out
begin wiz_destdisk 128 128
draw_wiz_destdisk
out
begin wiz_important 48 48 128
round_sign BASE 64 64 60 orange exclaim
out
begin wiz_check 32 32 128
round_sign BASE 64 64 60 green check 0.9
out
begin wiz_checkpanel 360 96
add BASE "fill '$LIGHT1'
stroke '$LIGHT2'
stroke-width 2
roundrectangle 1,1 359,95 10,10"
out
begin wiz_legend_normal 16 16
folder16 blue mac
out
begin wiz_legend_lost 16 16
folder16 orange mac
out
begin btn_back 24 24 128
round_sign BASE 64 64 60 teal left 0.9
out
begin btn_forward 24 24 128
round_sign BASE 64 64 60 teal right 0.9
out
begin search 24 24
add BASE "fill 'rgba(255,255,255,0.6)'
circle 10,10 10,3.5
fill none
stroke '${LO[blue]}'
stroke-width 2.6
circle 10,10 10,3.8
stroke-linecap round
stroke-width 3.4
line 15,15 20.5,20.5"
out
begin details1 24 24 128
round_sign BASE 64 64 56 blue chevdown 0.9
out
begin details2 24 24 128
round_sign BASE 64 64 56 blue chevup 0.9
out
begin details3 16 16
add BASE "fill '${LO[blue]}'
stroke '${LO[blue]}'
stroke-width 1
stroke-linejoin round
polygon 4,6 12,6 8,11"
out

# Progress window buttons.
begin cancel 24 24 128
round_sign BASE 64 64 60 red cross 0.9
out
begin pause 24 24 128
round_sign BASE 64 64 60 blue pause 0.9
out
begin play 24 24 128
round_sign BASE 64 64 60 teal play 0.9
out

# Result tree (16 x 16) and the large folders of the thumbnail view.
begin folderclosed 16 16
folder16 blue closed
out
begin folderopen 16 16
folder16 blue open
out
begin folderclosed_mac 16 16
folder16 blue mac
out
begin folderlostclosed 16 16
folder16 orange closed
out
begin folderlostopen 16 16
folder16 orange open
out
begin folderlostclosed_mac 16 16
folder16 orange mac
out
begin file 16 16
file16 blue
out
begin filelost 16 16
file16 orange
out
begin foldersearch 16 16
folder16 blue mac
add CUT "circle 10.5,10.5 10.5,4.6"
add TOP "fill 'rgba(255,255,255,0.85)'
circle 10,10 10,7.4
fill none
stroke '$DARK'
stroke-width 1.4
circle 10,10 10,7.3
stroke-linecap round
stroke-width 2
line 12.2,12.2 14.6,14.6"
out
begin folderclosedbig_mac 128 128
draw_folderbig blue
out
begin folderlostclosedbig_mac 128 128
draw_folderbig orange
out
begin unknown 128 128
draw_unknown
out

# Toolbar and progress pictures (48 x 48, drawn in the 128 box).
begin tb_help 48 48 128
round_sign BASE 64 64 60 blue question
out
begin tb_about 48 48 128
round_sign BASE 64 64 60 blue info
out
for t in exit options remote emailrecovery opensavepath refresh loadimage save search rescan; do
    begin "tb_$t" 48 48 128
    "draw_tb_$t"
    out
done
begin tb_saveFolderReport 48 48 128
draw_tb_savefolderreport
out
begin tb_createimage 48 48 128
draw_op_diskstore
out
begin tb_restoreimage 48 48 128
draw_op_diskrestore
out
begin tb_raid 48 48 128
draw_media_raid
out
begin tb_wipe 48 48 128
draw_op_wipe
out
begin tb_diskRefresh 48 48 128
draw_op_diskrefresh
out

# RAID dialog and bad-block window.
begin raid 128 128
draw_media_raid
out
begin warn 32 32 128
gfill BASE "${HI[orange]}" "${LO[orange]}" 0 10 0 118 "polygon 64,16 118,110 10,110"
add BASE "fill none
stroke '${MID[orange]}'
stroke-width 14
stroke-linejoin round
polygon 64,16 118,110 10,110"
glyph BASE exclaim 64 78 40 white
out
begin arrowright 16 16
add BASE "fill '${LO[blue]}'
stroke '${LO[blue]}'
stroke-width 1
stroke-linejoin round
polygon 6,4 11,8 6,12"
out
begin arrowdown 16 16
add BASE "fill '${LO[blue]}'
stroke '${LO[blue]}'
stroke-width 1
stroke-linejoin round
polygon 4,6 12,6 8,11"
out
begin badblk_popup 96 96 128
draw_raid_warning
out

# The desktop's icon, the program's mark at the icon theme's sizes
# (resources/desktop/icons/kestralvinox.svg is the same drawing as SVG).
ICONS=${ICONS:-$ROOT/resources/desktop/icons}
mkdir -p "$ICONS"
PICTURES=$OUT
OUT=$ICONS
for size in 16 22 24 32 48 64 128 256; do
    begin "kestralvinox-$size" "$size" "$size" 128
    draw_logo
    out
done
OUT=$PICTURES

echo "make_images.sh: ${#made[@]} pictures written to $OUT and $ICONS"
