#!/usr/bin/env bash
# Whole-program timing of the lost-files scan with and without --text (the
# text analyser), on the 1 GiB image of mixed files that carving_mixed.sh
# makes: the scan alone (no saving) each way, best of RUNS, the ratio of the
# two, and how many files each found; then, when PhotoRec is installed, its
# run over the same image (PhotoRec carves text by default) with saving, next
# to ours with --text and saving.
#
# Usage: bench/carving_text.sh BUILD_DIR [IMAGE [RUNS]]
#   BUILD_DIR  a release build holding tools/kvrecover
#   IMAGE      the mixed image (default: the one carving_mixed.sh makes in
#              BUILD_DIR/bench-work/; run that script first)
#   RUNS       timed runs of each scan (default 2)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [IMAGE [RUNS]]}
image=${2:-$build/bench-work/carving_mixed_1g.img}
runs=${3:-2}
if [[ ! -f $image ]]; then
    echo "no image at $image: make it with bench/carving_mixed.sh $build" >&2
    exit 2
fi
kvrecover="$build/tools/kvrecover"
cat "$image" > /dev/null  # into the page cache

# Best scan_seconds of the runs and the items of the last one.
scan() {
    local best= items= out t
    for ((i = 0; i < runs; ++i)); do
        out=$("$kvrecover" "$image" --scan lost --fs raw "$@" 2>/dev/null)
        t=$(sed -n 's/.*scan_seconds=\([0-9.]*\).*/\1/p' <<<"$out" | head -1)
        items=$(sed -n 's/.*items=\([0-9]*\).*/\1/p' <<<"$out" | head -1)
        if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    echo "$best $items"
}
read -r plain plain_items <<<"$(scan)"
read -r text text_items <<<"$(scan --text)"
printf 'scan without --text: %.2f s, %s files\n' "$plain" "$plain_items"
printf 'scan with --text:    %.2f s, %s files\n' "$text" "$text_items"
awk -v a="$text" -v b="$plain" 'BEGIN { printf "ratio (with / without): %.2f\n", a / b }'

if command -v photorec > /dev/null; then
    out_dir=$(mktemp -d)
    trap 'rm -rf "$out_dir"' EXIT
    mkdir -p "$out_dir/kv" "$out_dir/pr"
    kv=$( { /usr/bin/time -f "wall=%e" "$kvrecover" "$image" --scan lost --fs raw --text \
        --save "$out_dir/kv" > /dev/null; } 2>&1 | sed -n 's/.*wall=\([0-9.]*\).*/\1/p')
    pr=$( { /usr/bin/time -f "wall=%e" photorec /d "$out_dir/pr/r" /cmd "$image" \
        partition_none,fileopt,everything,enable,search > /dev/null; } 2>&1 |
        sed -n 's/.*wall=\([0-9.]*\).*/\1/p')
    printf 'with saving: ours --text %.2f s (%s files), PhotoRec %.2f s (%s files)\n' \
        "$kv" "$(find "$out_dir/kv" -type f | wc -l)" "$pr" "$(find "$out_dir/pr" -type f | wc -l)"
fi
