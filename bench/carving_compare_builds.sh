#!/usr/bin/env bash
# Compares the carving of an older build (or PhotoRec) with the current one
# on media whose files are known, to run before a carving change lands: per
# kind exact, over, short, wrong and missed files, those named as
# incomplete, not saved or left out ("named") and those over, short or wrong
# that no line names ("bad"), then, by name, every file exact with the older
# run and not with the newer one ("exact lost") and every file the older run
# named (incomplete, not saved, left out) that the newer one names on no line
# and does not save exact ("named lost": wrong bytes that lost their line),
# and the bytes read, processor seconds and peak memory of both runs side by
# side, the newer run flagged READS MORE (rchar over 1.01 x and 1 MB more),
# MORE CPU (user seconds over 1.15 x and 0.3 s more) or MORE MEMORY (peak
# over 1.10 x and 4 MB more). A "summary" line per medium counts and flags
# it all, and the summaries of every medium are printed again at the end.
# A file lost either way, or a flag, is mended first.
#
# Usage: bench/carving_compare_builds.sh [-v] MEDIA OLD NEW
#   MEDIA  a medium folder (card.img, manifest.tsv, originals/: made by
#          bench/carving_system_mix.sh DIR 1024 media, whose DIR/raw,
#          DIR/exfat, DIR/ext3, DIR/ext3k1 these are, or by
#          bench/carving_formats_mix.sh or bench/carving_movies_text.sh),
#          or a folder of such folders
#          (every medium below it, e.g. the shared corpus /work/corpus)
#   OLD, NEW  each one of
#          - a kvrecover binary: it carves the medium
#            (kvrecover IMAGE --scan lost --fs raw --save RUN/files) into
#            RUN = $KV_COMPARE_DIR/<medium>/out-<binary's folder>-<its MD5>,
#            kept and taken again while the binary is the same
#            (KV_COMPARE_DIR: /tmp/kv_compare by default);
#          - "photorec": PhotoRec 7 carves it the same way into
#            MEDIUM/out-photorec unless that run is there;
#          - NAME=BINARY: the binary carves it into MEDIUM/out-NAME unless
#            that run is there (how a shared corpus keeps its runs);
#          - NAME: the saved run MEDIUM/out-NAME (a shared corpus keeps
#            out-photorec, out-8778aad, out-dd826b2);
#          - a run folder (files/ and run.log).
#   -v     also names the files exact now and not before
# e.g. bench/carving_compare_builds.sh /work/corpus dd826b2 build-rel/tools/kvrecover
#
# Each run folder holds run.log (what the run printed) and stats.txt (wall
# and processor seconds, peak memory, bytes read: see
# bench/carving_compare_builds.py). The runs are pinned to no processor;
# times are only comparable on a quiet machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
verbose=()
if [[ ${1:-} == -v ]]; then
    verbose=(-v)
    shift
fi
media=${1:?usage: $0 [-v] MEDIA OLD NEW}
old=${2:?usage: $0 [-v] MEDIA OLD NEW}
new=${3:?usage: $0 [-v] MEDIA OLD NEW}
store=${KV_COMPARE_DIR:-${TMPDIR:-/tmp}/kv_compare}

image_of() {
    local m=$1
    if [[ -e $m/card.img ]]; then echo "$m/card.img"; else echo "$m/raw.img"; fi
}

# The run folder of OLD or NEW on a medium, carving it first when needed.
run_of() {
    local medium=$1 what=$2 run image
    image=$(image_of "$medium")
    if [[ $what == photorec ]]; then
        run=$medium/out-photorec
        if [[ ! -f $run/stats.txt ]]; then
            rm -rf "$run"
            mkdir -p "$run/files"
            python3 "$here/carving_compare_builds.py" run "$run" photorec /log /d "$run/files/r" /cmd \
                "$(realpath "$image")" \
                partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,search > /dev/null
        fi
    elif [[ $what == *=* ]]; then
        # NAME=BINARY: the run kept as the medium's out-NAME.
        run=$medium/out-${what%%=*}
        if [[ ! -f $run/stats.txt ]]; then
            rm -rf "$run"
            mkdir -p "$run"
            python3 "$here/carving_compare_builds.py" run "$run" "$(realpath "${what#*=}")" \
                "$(realpath "$image")" --scan lost --fs raw --save "$run/files" > /dev/null
        fi
    elif [[ -f $what && -x $what ]]; then
        local binary sum label
        binary=$(realpath "$what")
        sum=$(md5sum < "$binary" | cut -c1-10)
        label=$(basename "$(dirname "$binary")")
        [[ $label == tools ]] && label=$(basename "$(dirname "$(dirname "$binary")")")
        run=$store/$(realpath "$medium" | tr / _)/out-$label-$sum
        if [[ ! -f $run/stats.txt ]]; then
            rm -rf "$run"
            mkdir -p "$run"
            python3 "$here/carving_compare_builds.py" run "$run" "$binary" \
                "$(realpath "$image")" --scan lost --fs raw --save "$run/files" > /dev/null
        fi
    elif [[ -d $what ]]; then
        run=$what
    else
        run=$medium/out-$what
    fi
    [[ -d $run ]] || { echo "$0: no run $run" >&2; return 1; }
    echo "$run"
}

compare_medium() {
    local medium=$1 a b
    a=$(run_of "$medium" "$old")
    b=$(run_of "$medium" "$new")
    echo "== $medium"
    python3 "$here/carving_compare_builds.py" "${verbose[@]}" "$medium" "$a" "$b" | tee "$summaries.one"
    grep '^summary ' "$summaries.one" >> "$summaries" || true
}

summaries=$(mktemp)
trap 'rm -f "$summaries" "$summaries.one"' EXIT

if [[ -f $media/manifest.tsv ]]; then
    compare_medium "$media"
else
    find "$media" -mindepth 1 -maxdepth 3 -name manifest.tsv ! -path '*/out-*' -printf '%h\n' | sort |
        while read -r medium; do
            # A raw image whose medium folder is DIR/raw is compared there.
            [[ -f $medium/raw/manifest.tsv ]] && continue
            [[ -e $medium/card.img || -e $medium/raw.img ]] && compare_medium "$medium"
        done
fi
echo "== summary (older / newer)"
cat "$summaries"
