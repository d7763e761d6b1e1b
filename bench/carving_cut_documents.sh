#!/usr/bin/env bash
# Makes a raw image of a system's text documents among its other files, a
# fifth of the documents cut to their first half, as a disk holds files
# whose later pieces lie elsewhere: HTML pages, XML files of many root
# names (the MIME database's thousand files of one root, D-Bus interfaces,
# AppStream data, Maven models, ISO code lists) and SVG pictures, laid among
# compressed manual pages, Java archives, program text and icons. A
# document cut short has no end mark, and the end of an XML file's root is
# the same end tag as that of every later file of its root: a search for it
# that runs on through the files after it reads the disk again for each.
# The medium the time, the bytes read and the peak memory of a carving
# scan are compared on (bench/carving_compare_builds.sh DIR OLD NEW).
#
# Usage: bench/carving_cut_documents.sh DIR [MIB]
#   DIR/raw.img       the image (about MIB MiB; 256 by default)
#   DIR/originals/    the files laid on it (a cut document: its first half)
#   DIR/manifest.tsv  name, kind, first byte, size, pieces (1), MD5
#
# Which files a machine holds differs; the choice is the same on one
# machine (sorted lists, fixed budgets per kind, a fixed shuffle).
set -euo pipefail
dir=${1:?usage: $0 DIR [MIB]}
budget_mib=${2:-256}
mkdir -p "$dir/originals"
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# Up to a share of the budget (in per cent) of the files listed on
# standard input, in the order given, each under 16 MiB.
cat > "$work/take.py" <<'PY'
import os, sys
kind, budget = sys.argv[1], int(sys.argv[2])
used = 0
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        size = os.path.getsize(path)
    except OSError:
        continue
    if size == 0 or size > 16 << 20 or used + size > budget:
        continue
    used += size
    print(f"{kind}\t{path}")
PY
take() {
    python3 "$work/take.py" "$1" $((budget_mib * 1048576 * $2 / 100)) >> "$work/chosen.tsv"
}

found() {
    find /usr/share -xdev -type f \( "$@" \) -size +1k 2>/dev/null | sort
}
system_files() {
    # Wherever the machine keeps them, outside scratch space and this tree.
    find / -xdev \( -path /proc -o -path /sys -o -path /tmp -o -path /var/tmp -o -path /work \
        -o -path "$dir" \) -prune -o -type f \( "$@" \) -print 2>/dev/null | sort
}

: > "$work/chosen.tsv"
found -name '*.html' -o -name '*.htm' | take html 10
found -name '*.xml' | take xml 12
found -name '*.svg' | take svg 3
find /usr/share/man -name '*.gz' -type f | sort | take manpage 15
system_files -name '*.jar' | take jar 25
system_files -name '*.a' | take archive 10
system_files -name '*.py' -o -name '*.h' | take text 15
system_files -name '*.png' -o -name '*.ico' | take icon 10

# Every fifth document cut to its first half.
mkdir -p "$work/cut"
awk -F'\t' '$1 == "html" || $1 == "xml" || $1 == "svg"' "$work/chosen.tsv" |
    awk 'NR % 5 == 0' > "$work/to-cut.tsv"
python3 - "$work/chosen.tsv" "$work/to-cut.tsv" "$work/cut" <<'PY'
import os, sys
chosen, to_cut, out = sys.argv[1:]
cut = {line.rstrip("\n") for line in open(to_cut)}
rows = []
for n, line in enumerate(open(chosen)):
    line = line.rstrip("\n")
    kind, path = line.split("\t")
    if line in cut:
        data = open(path, "rb").read()
        path = os.path.join(out, f"{n:05d}_cut_" + os.path.basename(path))
        open(path, "wb").write(data[: len(data) // 2])
        kind += "-cut"
    rows.append(f"{kind}\t{path}\n")
open(chosen, "w").writelines(rows)
PY

python3 "$here/carving_media.py" lay "$work/chosen.tsv" "$dir/originals" "$dir/raw.img" \
    "$dir/manifest.tsv"
printf '%s: %d files, %d MiB; by kind:\n' "$dir/raw.img" "$(wc -l < "$dir/manifest.tsv")" \
    $(($(stat -c %s "$dir/raw.img") >> 20))
awk -F'\t' '{n[$2]++; b[$2]+=$4} END {for (k in n) printf "  %-9s %6d files %8.1f MiB\n", k, n[k], b[k]/1048576}' \
    "$dir/manifest.tsv" | sort
