#!/usr/bin/env bash
# Link launcher: runs the linker itself with the command clang++ would give
# it, instead of starting the compiler driver for each link. The driver only
# builds the linker's command (start files, sanitizer runtimes, system
# libraries) from its own flags, yet each start of it cost a third of a test
# program's link: its two large LLVM libraries are relocated at every start.
#
# Usage (as CMake's link launcher): kvlink.sh CACHE_DIR COMPILER ARGS...
#
# The driver's flags (-f..., -g..., -rdynamic, -shared, ...) are the key: the
# first link with a given set asks the driver once, with -###, what it would
# run for a stand-in object, and keeps that command in CACHE_DIR. Every link
# with the same flags then gets that command with its own inputs (objects,
# libraries, -l, -Wl and -Xlinker options) where the stand-in was, in their
# order, and its own output. Anything else the driver would read differently
# (-L, -z, -T, an unknown flag ...) makes this step run the driver as before.
set -euo pipefail
cache_dir=$1
shift
compiler=$1
shift
original=("$compiler" "$@")

run_driver() { exec "${original[@]}"; }

key=("$compiler")
inputs=()
out=""
while (($#)); do
    arg=$1
    shift
    case $arg in
    -o)
        (($#)) || run_driver
        out=$1
        shift
        ;;
    -Wl,*)
        IFS=, read -r -a parts <<<"${arg#-Wl,}"
        inputs+=("${parts[@]}")
        ;;
    -Xlinker)
        (($#)) || run_driver
        inputs+=("$1")
        shift
        ;;
    -l?*) inputs+=("$arg") ;;
    -f* | -g* | -O* | -m* | -rdynamic | -pthread | -shared | -pie | -no-pie | -static-libstdc++ | -static-libgcc)
        key+=("$arg")
        ;;
    -*) run_driver ;;
    *) inputs+=("$arg") ;;
    esac
done
[[ -n $out ]] || run_driver

# The compiler's own date and LIBRARY_PATH (the driver adds its folders)
# are part of the key, so an upgraded compiler is asked again.
stamp=$(stat -L -c %Y "$compiler" 2>/dev/null) || run_driver
sum=$(printf '%s\n' "$stamp" "${LIBRARY_PATH:-}" "${key[@]}" | cksum)
cached="$cache_dir/${sum%% *}.cmd"
probe="$cache_dir/kvlink-probe.o"
probe_out="$cache_dir/kvlink-probe.out"
if [[ ! -f $cached ]]; then
    mkdir -p "$cache_dir"
    [[ -f $probe ]] || : >"$probe"
    # The last line of -### is the linker's command, each word quoted as the
    # shell reads it.
    line=$("${key[@]}" "$probe" -o "$probe_out" -### 2>&1 | tail -n 1) || run_driver
    eval "words=($line)" || run_driver
    found=0
    for w in "${words[@]}"; do
        [[ $w == "$probe" ]] && found=$((found + 1))
    done
    # Only a command that names the stand-in object once, and its output, can be reused.
    ((found == 1)) && [[ " ${words[*]} " == *" -o $probe_out "* ]] || run_driver
    tmp="$cached.$$"
    printf '%s\0' "${words[@]}" >"$tmp"
    mv -f "$tmp" "$cached"
fi

command=()
while IFS= read -r -d '' w; do
    if [[ $w == "$probe" ]]; then
        command+=("${inputs[@]}")
    elif [[ $w == "$probe_out" ]]; then
        command+=("$out")
    else
        command+=("$w")
    fi
done <"$cached"
((${#command[@]})) || run_driver
if [[ -n ${KVLINK_PRINT:-} ]]; then
    printf '%s\n' "${command[@]}"
    exit 0
fi
exec "${command[@]}"
