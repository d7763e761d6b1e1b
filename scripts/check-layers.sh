#!/usr/bin/env bash
# Fails when a source folder includes a header from a layer above it.
#
# The layers, lowest first (a folder may include its own headers and those of
# the layers it builds on, never those of a layer above or beside it):
#
#   foundation <- platform <- disks <- engine <- fs/*, carving <- readers <- views <- app, dialogs
#
# foundation_gui, the foundation's Qt windows and pictures, builds on
# foundation and platform and is used only by views, app and dialogs. Each
# reader under fs/ stands alone: no reader includes another, and neither the
# engine nor carving includes a reader. readers only registers every reader
# and the carving analyser in one call. app may include dialogs; dialogs
# never include app.
#
# Usage: scripts/check-layers.sh [SOURCE_DIR]   (default: src of this tree)
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
src="$(cd "$src" && pwd)"

# The folders (first path parts of an include) that a folder may include.
allowed() {
    local base="foundation platform"
    case "$1" in
    foundation) echo "foundation" ;;
    platform) echo "$base" ;;
    foundation_gui) echo "$base foundation_gui" ;;
    disks) echo "$base disks" ;;
    engine) echo "$base disks engine" ;;
    fs/*) echo "$base disks engine $1" ;;
    carving) echo "$base disks engine carving" ;;
    readers) echo "$base disks engine fs carving readers" ;;
    views) echo "$base foundation_gui disks engine fs carving readers views" ;;
    dialogs) echo "$base foundation_gui disks engine fs carving readers views dialogs" ;;
    app) echo "$base foundation_gui disks engine fs carving readers views dialogs app" ;;
    *) echo "" ;;
    esac
}

# The layer a file belongs to: its top folder, or fs/<reader> below fs.
layer_of() {
    local rel="${1#"$src"/}"
    local top="${rel%%/*}"
    if [[ $top == fs ]]; then
        local rest="${rel#fs/}"
        echo "fs/${rest%%/*}"
    else
        echo "$top"
    fi
}

# Whether the include path lies in one of the allowed folders.
permitted() {
    local path="$1" folder
    shift
    for folder in "$@"; do
        if [[ $folder == fs ]]; then
            [[ $path == fs/* ]] && return 0
        elif [[ $path == "$folder"/* ]]; then
            return 0
        fi
    done
    return 1
}

failures=0
declare -A seen=()
# One grep over the tree: "file:line:#include ..." for every quoted include.
while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    lineno="${rest%%:*}"
    line="${rest#*:}"
    rel="${file#"$src"/}"
    if [[ $file != "${last_file:-}" ]]; then
        last_file="$file"
        layer="$(layer_of "$file")"
        read -r -a ok <<<"$(allowed "$layer")"
    fi
    if ((${#ok[@]} == 0)); then
        if [[ -z ${seen[$layer]:-} ]]; then
            echo "check-layers: $rel: folder \"$layer\" has no place in the layer order" >&2
            seen[$layer]=1
            failures=$((failures + 1))
        fi
        continue
    fi
    [[ $line =~ \"([^\"]+)\" ]] || continue
    path="${BASH_REMATCH[1]}"
    if [[ $path == *..* ]]; then
        echo "check-layers: $rel:$lineno: relative include \"$path\"" >&2
        failures=$((failures + 1))
    elif [[ $path == */* ]] && ! permitted "$path" "${ok[@]}"; then
        echo "check-layers: $rel:$lineno: $layer includes \"$path\" from a layer above or beside it" >&2
        failures=$((failures + 1))
    fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src" | sort)

if ((failures > 0)); then
    echo "check-layers: $failures include(s) against the layer order" >&2
    exit 1
fi
echo "check-layers: includes follow the layer order"
