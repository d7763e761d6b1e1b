#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a given time.
#
# Usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [-b DIR] [-s SECONDS] [--ci] [TARGET ...]
#   -t SECONDS  CPU time per target, its seeds' load included (default 20)
#   -j JOBS     targets run at once (default 2)
#   -b DIR      use the build in DIR as it is configured instead of making
#               build-fuzz/: scripts/test.sh's build-asan/ holds the targets
#               too (unoptimised), so CI builds the tree once
#   -s SECONDS  the longest a seed may run, wall time on one core (default
#               2; 0: no check)
#   --ci        without clang or its fuzzer runtime: say so and succeed
#               (otherwise that is an error)
#   TARGET      a target of fuzz/ (fuzz/NAME.cpp is the target NAME), for
#               example fat ntfs_scan carving_one (default: all of them, as
#               listed in the build's fuzz/targets.txt)
#
# Seeds are the test fixtures (tests/fixtures/*.xz, unpacked here) turned into
# the targets' input forms (build-fuzz/seeds-raw/) and, for runs of 20 seconds
# and more, minimised with -merge=1 (build-fuzz/seeds/);
# the file-system targets also get the smallest volumes the tools make
# (tests/fixtures/fuzz/), and their mount targets' seeds keep only the sectors
# the reader reads while it mounts and lists (metadata, a few KiB);
# what a run learns stays in build-fuzz/corpus/ and is used again by the next
# run. The binary formats have dictionaries in fuzz/dict/ (the _scan targets
# and carving_one share their reader's). An input that crashes, hangs (over 10 s) or
# takes more than 2 GB is kept in build-fuzz/artifacts/<target>/ and fails the
# run; so does a seed that runs longer than -s allows (found as the fuzzer
# loads the seeds, run again alone, named with its time). A target's line
# gives its executions, CPU and wall seconds (the seeds' check included
# where it ran, its share said), and, where loading its seeds took more
# than its time, how long they took. Runs under 20 seconds (CI's
# 5) use libFuzzer's plain schedule, whose load of many seeds costs a third
# of the entropic one's, and look for leaks when the fuzzer exits, not after
# each input (a leak fails the run all the same, without its input). The release run is 10 CPU-minutes per target:
# scripts/fuzz.sh -t 600
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=20
jobs=2
seedlimit=2
ci=0
reuse=""
targets=()
while (($#)); do
    case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -b) reuse="$2"; shift 2 ;;
    -s) seedlimit="$2"; shift 2 ;;
    --ci) ci=1; shift ;;
    -h | --help) awk 'NR > 1 && /^set -euo/ { exit } NR > 1' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
    esac
done

skip() {
    if ((ci)); then
        echo "fuzz: SKIPPED: $1"
        exit 0
    fi
    echo "fuzz: $1" >&2
    exit 1
}

command -v clang++ >/dev/null || skip "clang++ is not installed (apt-get install clang)"
# A build given with -b was configured with the targets, so with clang and
# its fuzzer runtime (its targets link it): the probe is for a new build.
if [[ -z $reuse ]]; then
    probe=$(mktemp -d)
    trap 'rm -rf "$probe"' EXIT
    printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe/p.cpp"
    clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" 2>/dev/null ||
        skip "clang++ cannot link -fsanitize=fuzzer (apt-get install libclang-rt-14-dev)"
fi

if [[ -n $reuse ]]; then
    build="$(cd "$reuse" && pwd)"
    grep -q '^KV_BUILD_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
        { echo "fuzz: $reuse is not a build configured with KV_BUILD_FUZZ=ON" >&2; exit 1; }
else
    build="${KV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
    # Line tables are all a sanitizer report needs, and build much faster than
    # full debug information. Static libraries: clang leaves the sanitizers' and
    # the fuzzer's runtime to the program, and each target stays whole.
    cflags="-O2 -gline-tables-only -DNDEBUG"
    # The project is C++ alone: a C compiler or C flags given here would be
    # reported as unused on every run.
    CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$cflags" \
        -DKV_SANITIZE=ON -DKV_SHARED_LIBS=OFF -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_WERROR=OFF >/dev/null
fi
# Every target fuzz/CMakeLists.txt makes (one per fuzz/*.cpp), as it lists
# them in the build folder: a new target is run without an edit here. (The
# first build step configures the folder again when fuzz/ has a new file.)
cmake --build "$build" --target kvfuzzseed kvcfgtool -- -j"${KV_FUZZ_BUILD_JOBS:-3}"
mapfile -t all <"$build/fuzz/targets.txt"
((${#all[@]})) || { echo "fuzz: $build/fuzz/targets.txt lists no target" >&2; exit 1; }
if ((${#targets[@]} == 0)); then
    targets=("${all[@]}")
fi
for t in "${targets[@]}"; do
    [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz: unknown target $t (not in fuzz/)" >&2; exit 2; }
done
buildTargets=()
for t in "${targets[@]}"; do buildTargets+=("fuzz_$t"); done
cmake --build "$build" --target "${buildTargets[@]}" -- -j"${KV_FUZZ_BUILD_JOBS:-3}"

# ---- Seeds from the fixtures ------------------------------------------------
fixtures="$build/fixtures"
# make_seeds writes into seeds-raw/<target>; merge_seeds keeps in seeds/<target>
# what adds coverage.
seeds="$build/seeds-raw"
merged="$build/seeds"
seed="$build/fuzz/kvfuzzseed"
# Most of the seed making's time went to starting processes (a subshell per
# $(...), a basename, a mkdir per seed): the helpers below use the shell's own
# expansions and give their results in variables.
folder() { # makes a folder unless it is there
    [[ -d $1 ]] || mkdir -p "$1"
}
unpack() { # folder/name: fx is the path of the unpacked file (again where the fixture is newer)
    fx="$fixtures/$1"
    if [[ ! -f $fx || $root/tests/fixtures/$1.xz -nt $fx ]]; then
        folder "${fx%/*}"
        if xz -dc "$root/tests/fixtures/$1.xz" >"$fx.part"; then mv "$fx.part" "$fx"; fi
    fi
}
sparse() { # target fixture [blocksize [seed name (default: the fixture's) [kvfuzzseed options]]]
    local out="$seeds/$1/${4:-${2##*/}}"
    folder "$seeds/$1"
    [[ -f $out && ! $root/tests/fixtures/$2.xz -nt $out ]] ||
        { unpack "$2" && "$seed" sparse "$fx" "$out" "${3:-512}" "${@:5}"; }
}
# A mount target's seeds cut to the sectors the target reads while it mounts
# and lists each volume (fuzzdisk.h: KV_FUZZ_READ_TRACE): metadata only, so a
# fixture of megabytes becomes a seed of kilobytes. One run of the target
# reads all the whole volumes (a start of an instrumented target costs more
# than a small volume's listing); each disk traces into a file named by its
# input's size, so volumes of one size are traced alone.
trimmed() { # target blocksize fixture ...
    local t="$1" bs="$2" f name size
    shift 2
    local full="$seeds/$t.full" trace="$seeds/$t.trace"
    local -A fixtureOf=() sizeOf=() sizeCount=()
    rm -rf "$full" "$trace"
    mkdir -p "$seeds/$t" "$full" "$trace"
    for f; do
        name=${f//\//-}
        [[ -f $seeds/$t/$name ]] && continue
        unpack "$f"
        "$seed" sparse "$fx" "$full/$name" "$bs"
        fixtureOf[$name]=$f
        size=$(stat -c %s "$full/$name")
        sizeOf[$name]=$size
        sizeCount[$size]=$((${sizeCount[$size]:-0} + 1))
    done
    local together=()
    for name in "${!fixtureOf[@]}"; do
        if ((sizeCount[${sizeOf[$name]}] == 1)); then together+=("$full/$name"); fi
    done
    if ((${#together[@]})); then
        KV_FUZZ_READ_TRACE="$trace/" "$build/fuzz/fuzz_$t" "${together[@]}" >/dev/null 2>&1 || true
    fi
    for name in "${!fixtureOf[@]}"; do
        size=${sizeOf[$name]}
        # Alone: a size shared, or not traced in the common run (one before it
        # failed).
        if ((${sizeCount[$size]} > 1)) || [[ ! -s $trace/$size ]]; then
            rm -f "$trace/$size"
            KV_FUZZ_READ_TRACE="$trace/" "$build/fuzz/fuzz_$t" "$full/$name" >/dev/null 2>&1 || true
        fi
        if [[ -s $trace/$size ]]; then
            unpack "${fixtureOf[$name]}"
            "$seed" sparse "$fx" "$seeds/$t/$name" "$bs" --keep "$trace/$size"
        else
            mv "$full/$name" "$seeds/$t/$name"
        fi
        rm -f "$trace/$size"
    done
    rm -rf "$full" "$trace"
}

# The smallest volumes the tools make (tests/fixtures/fuzz/make.sh).
tiny() { # filesystem: the fixture names
    case "$1" in
    fat) echo fuzz/fat12.img fuzz/fat16.img fuzz/fat32.img ;;
    iso9660) echo fuzz/small.iso ;;
    *) echo "fuzz/$1.img" ;;
    esac
}
# A scan target's seeds: a window of the fixture (kvfuzzseed options), once
# for each of the target's scans (the first byte's bits 2-3).
# seedflags adds choices of its own (bit 4: block-offset detection).
window() { # target fixture name scans [kvfuzzseed options ...]
    local target="$1" fixture="$2" name="$3" scans="$4"
    shift 4
    folder "$seeds/$target"
    [[ -f $seeds/$target/$name.0 ]] || {
        unpack "$fixture"
        "$seed" sparse "$fx" "$seeds/$target/$name" \
            --size 262144 --flags "${seedflags:-0}" --scans "$scans" "$@" || true
    }
}
files() { # target seedname first [name=fixture ...]
    local target="$1" name="$2" first="$3"
    shift 3
    local out="$seeds/$target/$name" args=() f
    folder "$seeds/$target"
    [[ -f $out ]] && return
    for f in "$@"; do
        unpack "${f#*=}"
        args+=("${f%%=*}=$fx")
    done
    "$seed" files "$out" "$first" "${args[@]}" --cut 262144
}
make_seeds() {
    case "$1" in
    fat)
        # shellcheck disable=SC2046
        trimmed fat 512 $(tiny fat) fat/fat12.img fat/fat12root.img fat/fat16.img fat/fat32.img \
            fat/samesec32.img carving/fat_deleted.img ;;
    exfat)
        trimmed exfat 512 "$(tiny exfat)" fuzz/exfat_hugelength.img exfat/exfat.img exfat/deleted.img \
            exfat/small.img ;;
    iso9660)
        trimmed iso9660 2048 "$(tiny iso9660)" iso9660/joliet.iso iso9660/primary.iso iso9660/hybrid.iso
        # Whole: the compressed files' data, which a trimmed seed leaves out,
        # leads into the zisofs decoder.
        for f in iso9660/zisofs.iso iso9660/zisofs-rr.iso iso9660/zisofs-bare.iso \
            iso9660/zisofs-geniso.iso; do
            sparse iso9660 "$f" 2048
        done ;;
    ntfs)
        trimmed ntfs 512 "$(tiny ntfs)" ntfs/basic.img ntfs/c64k.img ntfs/r4k.img ntfs/deleted.img \
            ntfs/links.img ;;
    fat_scan)
        for f in $(tiny fat); do window fat_scan "$f" "tiny-${f##*/}" 3; done
        for f in fat/fat12.img fat/fat12root.img fat/fat16.img fat/fat32.img carving/fat_deleted.img \
            fatlost/lost32.img fatlost/mbr16.img fatlost/mbr32.img engine/fat32.img; do
            window fat_scan "$f" "${f##*/}" 3
        done
        # A volume shifted inside the disk's blocks: block-offset detection.
        seedflags=16 window fat_scan engine/fat32_shift200.img shift200 3 ;;
    exfat_scan)
        window exfat_scan "$(tiny exfat)" tiny-exfat 3
        window exfat_scan exfat/exfat.img exfat 3
        window exfat_scan exfat/exfat.img exfat-dir 3 --at 83
        window exfat_scan exfat/deleted.img deleted 3
        window exfat_scan exfat/small.img small 3 ;;
    iso9660_scan)
        window iso9660_scan "$(tiny iso9660)" tiny-small.iso 2
        for f in iso9660/joliet.iso iso9660/primary.iso iso9660/hybrid.iso iso_small/small.iso \
            wizard/cd.img iso9660/zisofs-rr.iso; do
            window iso9660_scan "$f" "${f##*/}" 2
        done ;;
    ntfs_scan)
        window ntfs_scan "$(tiny ntfs)" tiny-ntfs 3
        for f in ntfs/basic.img ntfs/deleted.img ntfs/lostboot.img ntfs/lostboth.img \
            ntfs/lostmbr.img ntfs/lostmft.img ntfs/reformat.img ntfs/r4k.img ntfs/c64k.img \
            ntfs/links.img; do
            window ntfs_scan "$f" "${f##*/}" 3
            window ntfs_scan "$f" "${f##*/}.mft" 3 --at 46494c45
            window ntfs_scan "$f" "${f##*/}.indx" 3 --at 494e4458
        done ;;
    hfsplus_scan)
        for f in hfsplus/extents.img hfsplus/hfsx.img hfsplus/wrapper.img hfsplus/main.iso \
            hfsplus/mbrlost.img hfsplus/althdr.img; do
            window hfsplus_scan "$f" "${f##*/}" 2
        done
        window hfsplus_scan hfsplus/althdr.img althdr.tail 2 --from 1718272 ;;
    ext2_scan)
        window ext2_scan "$(tiny ext2)" tiny-ext2 4
        for f in ext2/ext2-1k.img ext2/ext2-4k.img ext2/ext3-1k.img ext2/ext3-4k.img ext2/ext4.img \
            ext2/deleted-ext2.img ext2/deleted-ext3.img ext2/lost-4k.img ext2/mbr-ext2.img \
            engine/ext2_4k.img; do
            window ext2_scan "$f" "${f##*/}" 4
        done ;;
    deflatewalk)
        for f in carving/archives/named.gz; do
            [[ -f $seeds/deflatewalk/${f##*/} ]] || { folder "$seeds/deflatewalk" && unpack "$f" &&
                head -c 1048576 "$fx" > "$seeds/deflatewalk/${f##*/}"; }
        done ;;
    carving_one)
        # Each carving fixture with the analysers whose types have its
        # extension, its first MiB; the files no analyser names by extension
        # (small ones), each its first 256 KiB at a 4-KiB boundary of one
        # disk, with every analyser, so that each meets a disk not of its
        # types; a disk image of many files with the analysers of the types
        # its folder's MANIFEST lists (every one without), its first
        # 256 KiB. (Each image with every analyser made 722 of the 779
        # seeds, 19 CPU-seconds of loading in build-asan, of which
        # libFuzzer's merge kept a third; a seed for each of those files
        # and each analyser made 266 of 403 seeds, a third of their load,
        # for the coverage of their one disk an analyser.)
        local f name ext n rest count=0 list=() foreign=() dir every=""
        local -A table=() ofFolder=()
        local stamp="$seeds/carving_one.made" rule="images: the MANIFEST's types; every foreign file on one disk"
        # Seeds made by an earlier rule go (a build folder keeps its seeds),
        # and what was merged from them.
        [[ -f $stamp && $(<"$stamp") == "$rule" ]] ||
            { rm -rf "$seeds/carving_one" "$merged/carving_one" && rm -f "$stamp"; }
        folder "$seeds/carving_one"
        while read -r n rest; do
            for ext in $rest; do table[$ext]+=" $n"; done
            count=$((n + 1))
        done < <(KV_FUZZ_LIST_ANALYSERS=1 "$build/fuzz/fuzz_carving_one")
        one_seed() { # fixture size analysers
            read -ra list <<<"$3"
            local picks
            printf -v picks '%s,' "${list[@]}"
            picks=${picks%,}
            [[ -f $seeds/carving_one/${1##*/}.${picks%%,*} ]] || {
                unpack "$1"
                "$seed" sparse "$fx" "$seeds/carving_one/${1##*/}" --size "$2" --leads "$picks"
            }
        }
        manifest_analysers() { # folder: ofFolder[folder], its MANIFEST's types' analysers
            local line type n
            ofFolder[$1]=" "
            [[ -f $1/MANIFEST ]] || return 0
            while read -r line _; do
                type=${line##*.}
                [[ $line == *.* && $type != img ]] || continue
                for n in ${table[$type]:-}; do
                    [[ ${ofFolder[$1]} == *" $n "* ]] || ofFolder[$1]+="$n "
                done
            done <"$1/MANIFEST"
        }
        for f in "$root"/tests/fixtures/carving/{media,archives,audio,documents,ole2,jp2,pdfrevisions,pictures,tiff,fragmented,text,textinside,deviceboxes,textkinds,xmltoplevel,htmlends,tar,jars,debcut,debzstd,auquiet}/*.xz \
            "$root"/tests/fixtures/carving/*.xz; do
            name="${f#"$root"/tests/fixtures/}"
            name="${name%.xz}"
            ext="${name##*.}"
            if [[ $ext == img ]]; then
                dir=${f%/*}
                [[ -n ${ofFolder[$dir]+set} ]] || manifest_analysers "$dir"
                if [[ -n ${ofFolder[$dir]// /} ]]; then
                    one_seed "$name" 262144 "${ofFolder[$dir]}"
                else
                    foreign+=("$name")
                fi
            elif [[ -n ${table[$ext]:-} ]]; then
                one_seed "$name" 1048576 "${table[$ext]}"
            else
                foreign+=("$name")
            fi
        done
        for ((n = 0; n < count; n++)); do every+=" $n"; done
        local joined="$seeds/carving_one.foreign" sized=() size
        if [[ ! -f $seeds/carving_one/foreign.0 ]] && ((${#foreign[@]})); then
            # The smallest first. Each analyser's seed of the disk ends
            # with zero bytes to a size of a multiple of 16 (runs of no
            # sectors): after it the target frees the analyser's engine,
            # which each analyser's seeds must reach (a file of 16 KiB on a
            # disk of its own did so before: a seed an analyser more).
            for f in "${foreign[@]}"; do
                unpack "$f"
                size=$(stat -c %s "$fx")
                if ((size > 262144)); then size=262144; fi
                sized+=("$size $fx")
            done
            : >"$joined"
            while read -r _ f; do
                head -c 262144 "$f" >>"$joined"
                truncate -s %4096 "$joined"
            done < <(printf '%s\n' "${sized[@]}" | sort -n)
            read -ra list <<<"$every"
            printf -v every '%s,' "${list[@]}"
            "$seed" sparse "$joined" "$seeds/carving_one/foreign" --size 1048576 --leads "${every%,}"
            truncate -s %16 "$seeds/carving_one/foreign".*
            rm -f "$joined"
        fi
        echo "$rule" >"$stamp" ;;
    hfsplus)
        trimmed hfsplus 512 hfsplus/extents.img hfsplus/hfsx.img hfsplus/wrapper.img hfsplus/main.iso ;;
    ext2)
        # htree-ext2.img: a hashed folder of 3,000 files whose inodes lie in
        # turn in five groups.
        trimmed ext2 512 "$(tiny ext2)" ext2/ext2-1k.img ext2/ext2-4k.img ext2/ext3-1k.img \
            ext2/ext3-4k.img ext2/ext2-notype.img ext2/ext4.img ext2/blockmap-ext2.img \
            ext2/htree-ext2.img ;;
    save)
        # The smallest volumes mounted and saved (bits 2-3 of the first byte
        # 0), a FAT volume's three scans saved, an HFS+ folder whose resource
        # fork's side file has the name of a plain file beside it, and deleted
        # files of one name, the last of them not saved.
        local f
        for f in fuzz/fat12.img fuzz/fat16.img $(tiny exfat) $(tiny ext2) $(tiny ntfs) \
            fuzz/hfs_sidefile.img fuzz/samename.img; do
            sparse save "$f"
        done
        sparse save "$(tiny iso9660)" 2048
        window save fuzz/fat12.img fat12-scan 4 ;;
    partitions)
        for f in partitions/gpt.img partitions/mac.img partitions/mbr_basic.img partitions/mbr_chain.img \
            partitions/hfs.iso partitions/gpt_noprimary.img partitions/mbr_stalegpt.img engine/gaps.img \
            wizard/disk.img; do sparse partitions "$f"; done
        sparse partitions partitions/hfs2k.iso 2048 ;;
    foreignkinds)
        for f in ext4.img xfs.img btrfs.img luks.img lvm.img qcow.img vhd.img apfs.img \
            bitlocker.img evidence.E01 luks-part.img; do sparse foreignkinds "foreign/$f"; done ;;
    imagedisk) for f in iso_small/small.iso wizard/cd.img partitions/hfs.iso fat/fat12.img; do sparse imagedisk "$f"; done ;;
    vmdk)
        unpack vmdk/sparse.vmdk && files vmdk sparse "$fx"
        unpack vmdk/stream.vmdk && files vmdk stream "$fx"
        unpack vmdk/child.vmdk && files vmdk child "$fx" parent.vmdk=vmdk/parent.vmdk
        unpack vmdk/grandchild.vmdk &&
            files vmdk grandchild "$fx" child.vmdk=vmdk/child.vmdk parent.vmdk=vmdk/parent.vmdk
        unpack vmdk/twogb.vmdk &&
            files vmdk twogb "$fx" twogb-s001.vmdk=vmdk/twogb-s001.vmdk twogb-s002.vmdk=vmdk/twogb-s002.vmdk ;;
    carving)
        # Each disk ends 8 to 16 KiB after the sectors its files hold (of
        # the 4 MiB the target scans at most): a scan reads every sector, and
        # jpegs.img's 110 KiB of files made a disk of 4 MiB, scanned whole
        # (a tail of 64 to 128 KiB cost the seeds that try every analyser
        # at every block a third of a second, for no coverage).
        # The ext3 volumes' filler files (a letter repeated, placing the
        # files after them) read as zeros: 2,000 sectors of them cost a
        # seed a third of a second, and as a seed's room (1 MiB) ran out
        # before the files they place, no ext3 seed held those files.
        local d name trim=(--trim 8192 --reads 4194304) fill
        local -A named=()
        local stamp="$seeds/carving.made" rule="disks trimmed to 8 KiB, ext3 fillers left out"
        # Seeds made by an earlier rule go (a build folder keeps its seeds),
        # and what was merged from them.
        [[ -f $stamp && $(<"$stamp") == "$rule" ]] ||
            { rm -rf "$seeds/carving" "$merged/carving" && rm -f "$stamp"; }
        for f in carving/jpegs.img carving/fat_deleted.img carving/a.jpg carving/b.jpg carving/c.jpg \
            carving/pictures/pictures.img carving/tiff/tiffs.img carving/tiff/dng.tif carving/tiff/raws.img; do
            sparse carving "$f" 512 "${f##*/}" "${trim[@]}"
        done
        for d in media archives audio documents fragmented ext3archives ext3blockmaps ext3groups \
            ext3flex ext3meta ext3tailhole ext3zeroblock ext3kernel ext3super2 ext3sparsetar jars \
            deviceboxes; do
            for f in "$root"/tests/fixtures/carving/"$d"/*.xz; do
                f=${f##*/}
                f=${f%.xz}
                # The ext3 folders' volumes share their names: a later one
                # has its folder's in its seed's (only the first was made).
                name=$f
                [[ -z ${named[$f]:-} ]] || name="$d-$f"
                named[$f]=1
                fill=()
                [[ $d != ext3* ]] || fill=(--no-fill)
                sparse carving "carving/$d/$f" 512 "$name" "${trim[@]}" "${fill[@]}"
            done
        done
        echo "$rule" >"$stamp" ;;
    config)
        folder "$seeds/config"
        local sealed="$build/kestralvinox.ini"
        [[ -f $sealed ]] || "$build/tools/kvcfgtool" seal "$root/resources/kestralvinox.ini.in" "$sealed"
        [[ -f $seeds/config/default ]] || "$seed" files "$seeds/config/default" "$sealed"
        [[ -f $seeds/config/layers ]] || "$seed" files "$seeds/config/layers" "$sealed" \
            "setup.ini=$root/resources/setup.ini" "user.ini=$root/resources/setup.ini" ;;
    lang)
        # The shipped English file in pieces of 40 lines (a whole file per
        # input would spend each run on its hundreds of texts), alone and
        # with a second language.
        folder "$seeds/lang"
        if [[ ! -f $seeds/lang/en.00 ]]; then
            # The lines keep their line ends; the pieces are written by the
            # shell (a cat and a head per piece cost more than the rest).
            local lines piece i
            mapfile lines <"$root/resources/lang/en.lif"
            for ((i = 0; i < ${#lines[@]}; i += 40)); do
                printf -v piece '%02d' $((i / 40))
                { echo "[main]"; printf '%s' "${lines[@]:i:40}"; } >"$seeds/lang/en.$piece"
                { echo "[main]"; printf '%s' "${lines[@]:i:40}"; printf '\n--kvfile de.lif\n[main]\n'
                  printf '%s' "${lines[@]:i:5}"; } >"$seeds/lang/de.$piece"
            done
        fi ;;
    sigfile)
        # The shipped file, one record, and one record after garbage bytes.
        folder "$seeds/sigfile"
        cp "$root/resources/kvsig.dat" "$seeds/sigfile/shipped"
        local record='\xcc\x03\x00\x00\x00kvt\x14\x00\x00\x00application/x-kvtest'
        record+='\x06\x00\x00\x00KVTEST\x02\x00\x00\x00\x01\x02\x00\x00\x64\x00\x00\x00'
        printf "$record" >"$seeds/sigfile/one"
        printf "\x00\x41$record$record" >"$seeds/sigfile/garbage" ;;
    mdsuperblock)
        # Members of md sets made by mdadm, each member's first and last
        # 64 KiB: two with the superblock at 4 KiB (1.2), two at the end
        # (1.0), and three RAID 5 members with 0.90 superblocks at the end
        # (the first byte gives the member count and set type).
        folder "$seeds/mdsuperblock"
        local set m dir lead count last
        for set in mdmember/lin-12:00:2 mdmember/r0-10a:00:2 md/r5la-fat32:03:3; do
            IFS=: read -r dir lead count <<<"$set"
            [[ -f $seeds/mdsuperblock/${dir##*/} ]] || {
                printf "\\x$lead"
                for ((m = 0; m < count; m++)); do
                    unpack "raid/${dir}_$m.img"
                    last=$(($(stat -c %s "$fx") / 65536 - 1))
                    dd if="$fx" bs=65536 count=1 status=none
                    dd if="$fx" bs=65536 skip="$last" status=none
                done
            } >"$seeds/mdsuperblock/${dir##*/}"
        done ;;
    raiddisk)
        # RAID 5 left-symmetric (md) of three members, 128 sectors a stripe
        # unit, the first 192 KiB of each member's data area.
        folder "$seeds/raiddisk"
        [[ -f $seeds/raiddisk/md5 ]] || {
            printf '\x01\x03\x04\x00\x80\x00\x00\x00\x00\x00'
            for _ in {1..14}; do printf '\x00\x00'; done
            printf '\x05''1-2-3'
            for m in 0 1 2; do
                unpack "raid/r5_$m.img"
                dd if="$fx" bs=1024 skip=1024 count=192 status=none
            done
        } >"$seeds/raiddisk/md5" ;;
    reportfilter)
        # A log with report messages, continuation lines and other levels.
        folder "$seeds/reportfilter"
        [[ -f $seeds/reportfilter/log ]] || printf '%s\n' \
            'Scan report' '' '12:00:01  4711      INFO    :  disk info' '  model=X' \
            '12:00:02  4711      REPORT  :  ' '  ----------' '  Item properties of a' \
            '12:00:03  123456789012  REPORT  :  wide thread' 'short' 'end' \
            >"$seeds/reportfilter/log" ;;
    smart)
        # A data page (attributes 5 and 194), its threshold page, then the
        # shipped attribute database.
        folder "$seeds/smart"
        [[ -f $seeds/smart/pages ]] || {
            printf '\x10\x00\x05\x33\x00\x64\x64\x01\x00\x00\x00\x00\x00\x00'
            printf '\xc2\x22\x00\x28\x1e\x23\x00\x00\x00\x00\x00\x00'
            head -c 486 /dev/zero
            printf '\x10\x00\x05\x24'
            head -c 508 /dev/zero
            cat "$root/resources/smart/smart.db"
        } >"$seeds/smart/pages"
        [[ -f $seeds/smart/db ]] || cp "$root/resources/smart/smart.db" "$seeds/smart/db" ;;
    raidprobe)
        # RAID 5 of three members with its stripe unit (128 sectors) and first
        # sector (0) among the candidates, left-symmetric rotation, then the
        # same with every member order; then RAID 0 of two.
        folder "$seeds/raidprobe"
        local m
        for o in 0 1; do
            [[ -f $seeds/raidprobe/md5.$o ]] || {
                printf '\x01\x01\x08'
                printf "\\x0$o"
                printf '\x00\x00\x08\x00\x80\x00\x40\x00'
                for m in 0 1 2; do
                    unpack "raid/r5_$m.img"
                    dd if="$fx" bs=1024 skip=1024 count=64 status=none
                done
            } >"$seeds/raidprobe/md5.$o"
        done
        [[ -f $seeds/raidprobe/r0 ]] || {
            printf '\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x10\x00'
            for m in 0 1; do
                unpack "raid/r0_$m.img"
                dd if="$fx" bs=1024 count=64 status=none
            done
        } >"$seeds/raidprobe/r0"
        # The smallest FAT, NTFS and ext2 volumes striped as RAID 0 of two
        # members (16-sector units, the first 512 KiB), so that the probe
        # finds a file system and runs its content checks; candidates stripe
        # 16 and 32 from first sector 0.
        local v c piece units
        for v in fat16 ntfs ext2; do
            [[ -f $seeds/raidprobe/r0-$v ]] && continue
            # The volume's 8-KiB units (one split, not a dd per unit): the
            # even ones to member 0, the odd ones to member 1.
            unpack "fuzz/$v.img"
            head -c 524288 "$fx" | split -b 8192 -d -a 2 - "$seeds/raidprobe/r0-$v.unit."
            for m in 0 1; do
                units=()
                for ((c = m; c < 64; c += 2)); do
                    printf -v piece '%s/raidprobe/r0-%s.unit.%02d' "$seeds" "$v" "$c"
                    [[ -f $piece ]] && units+=("$piece")
                done
                if ((${#units[@]})); then cat "${units[@]}"; fi >"$seeds/raidprobe/r0-$v.$m"
                truncate -s 256K "$seeds/raidprobe/r0-$v.$m"
            done
            rm -f "$seeds/raidprobe/r0-$v.unit."*
            { printf '\x00\x00\x01\x00\x00\x00\x00\x00\x0f\x00\x1f\x00'
              cat "$seeds/raidprobe/r0-$v.0" "$seeds/raidprobe/r0-$v.1"; } >"$seeds/raidprobe/r0-$v"
            rm -f "$seeds/raidprobe/r0-$v.0" "$seeds/raidprobe/r0-$v.1"
        done
        # A FAT32 RAID 5 made by mdadm (left-asymmetric, 64 KiB chunks): the
        # first 192 KiB of each member's data, with stripe 128 among the
        # candidates and every member order.
        [[ -f $seeds/raidprobe/md-fat32 ]] || {
            printf '\x01\x01\x04\x01\x00\x00\x00\x00\x7f\x00\x3f\x00'
            for m in 0 1 2; do
                unpack "raid/md/r5la-fat32_$m.img"
                dd if="$fx" bs=1024 count=192 status=none
            done
        } >"$seeds/raidprobe/md-fat32" ;;
    raidproducts)
        folder "$seeds/raidproducts"
        [[ -f $seeds/raidproducts/shipped ]] || cp "$root/resources/raidproducts.ini" "$seeds/raidproducts/shipped" ;;
    thumbsearch)
        # The thumbnail fixtures: a camera picture with its preview, pictures
        # of each format.
        folder "$seeds/thumbsearch"
        for f in photo.jpg plain.jpg pic.gif pic.bmp pic.png pic.tif; do
            [[ -f $seeds/thumbsearch/$f ]] || { unpack "thumbnails/$f" && cp "$fx" "$seeds/thumbsearch/"; }
        done ;;
    picture_*)
        # Each picture fixture of the target's format, as it stands.
        local ext="${1#picture_}" f
        [[ $ext == jpeg ]] && ext=jpg
        [[ $ext == tiff ]] && ext=tif
        folder "$seeds/$1"
        for f in "$root"/tests/fixtures/pictures/*."$ext".xz; do
            f=${f##*/}
            f=${f%.xz}
            [[ -f $seeds/$1/$f ]] || { unpack "pictures/$f" && cp "$fx" "$seeds/$1/"; }
        done ;;
    *)
        # A target without seeds of its own starts from nothing: the fuzzer
        # still runs it, and CI says how far it got.
        folder "$seeds/$1" ;;
    esac
}

# The dictionary option of a target, if its format has one: dict (an array,
# empty without). These helpers give their results in variables too.
dict_option() {
    local name="${1%_scan}"
    [[ $name == carving_one ]] && name=carving
    dict=()
    if [[ -f $root/fuzz/dict/$name.dict ]]; then
        dict=("-dict=$root/fuzz/dict/$name.dict")
    fi
}

# The longest input a target's fuzzer makes. A disk target's inputs are
# sparse images whose size is what their sectors hold: the smallest power of
# two (from 64 KiB) that holds its largest seed keeps the seeds whole and the
# inputs as small as they are. The other targets (and hfsplus_scan, whose
# seeds are windows of whole fixtures): 1 MiB.
max_len() { # target: maxlen
    local size largest=0
    maxlen=65536
    case "$1" in
    fat | exfat | iso9660 | ntfs | hfsplus | ext2 | fat_scan | exfat_scan | iso9660_scan | ntfs_scan | ext2_scan)
        seed_dir "$1"
        while read -r size; do
            if ((size > largest)); then largest=$size; fi
        done < <(find "$sdir" -type f -printf '%s\n')
        while ((maxlen < largest && maxlen < 1048576)); do maxlen=$((maxlen * 2)); done ;;
    *) maxlen=1048576 ;;
    esac
}

# The merge goes on past a seed that crashes and leaves it out, so a seed
# that fails would never fail the run: each input the merge wrote as an
# artifact is run again alone, and one that still fails marks the target
# failed (a timeout that passes alone was a stall of a busy machine).
check_merge_artifacts() { # target artifacts merge-log
    local input
    sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$3" | sort -u | while read -r input; do
        [[ -f $input ]] || continue
        if ! "$build/fuzz/fuzz_$1" -timeout=10 -rss_limit_mb=2048 "$input" >"$input.log" 2>&1; then
            echo "fuzz: $1: FAILED on a seed (the merge left it out): $input, log $input.log"
            grep -m1 -A12 "ERROR: \|==ERROR\|runtime error\|deadly signal\|timeout\|out-of-memory" "$input.log" |
                sed 's/^/    /' || true
            echo 1 >"$build/logs/$1.seedrc"
        fi
    done
}

# Keeps of the raw seeds those that add coverage (once per build folder), for
# the next runs to load fewer. A short run (CI's 5 seconds) does not get past
# loading its seeds: its fuzzer runs each raw seed once and keeps those that
# add coverage, as the merge would, so merging first would only run every
# seed again (for most targets the merge keeps them all).
merge_seeds() {
    local t="$1" artifacts="$build/artifacts/$1/seeds/"
    if ((seconds < 20)); then
        # A seed that failed a merge is in the raw seeds: the run meets it.
        [[ -f $build/logs/$t.seedrc ]] && rm -rf "$merged/$t" "$build/logs/$t.seedrc"
        return 0
    fi
    # Merged once per build folder, again after a seed failed.
    [[ -d $merged/$t && ! -f $build/logs/$t.seedrc ]] && return
    rm -rf "$merged/$t" "$merged/$t.part" "$artifacts" "$build/logs/$t.seedrc"
    mkdir -p "$merged/$t.part" "$build/logs" "$artifacts"
    dict_option "$t"
    if "$build/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
        -artifact_prefix="$artifacts" "${dict[@]}" "$merged/$t.part" "$seeds/$t" \
        >"$build/logs/$t.merge.log" 2>&1; then
        check_merge_artifacts "$t" "$artifacts" "$build/logs/$t.merge.log"
        mv "$merged/$t.part" "$merged/$t"
    else
        # A seed that fails is found again by the run, which says so.
        echo "fuzz: $t: merging the seeds failed (log $build/logs/$t.merge.log); all seeds used"
        rm -rf "$merged/$t.part"
        cp -r "$seeds/$t" "$merged/$t"
    fi
}

# A seed of the same bytes as another goes: it would only run again. Windows
# of fixtures that differ outside them are alike (ntfs_scan's lost-volume
# fixtures: 27 of 93 seeds). Remade and dropped again by the next run, which
# costs less than a record of them.
drop_copies() { # target
    local sum path
    local -A seen=()
    [[ -d $seeds/$1 ]] || return 0
    while read -r sum path; do
        if [[ -n ${seen[$sum]:-} ]]; then rm -f "$path"; else seen[$sum]=1; fi
    done < <(find "$seeds/$1" -type f -exec sha1sum {} + | sort -k2)
}

# The seeds a run loads: the merged ones where they were made (sdir).
seed_dir() { # target
    if [[ -d $merged/$1 && ! -f $build/logs/$1.seedrc ]]; then
        sdir="$merged/$1"
    else
        sdir="$seeds/$1"
    fi
}

# ---- Runs -------------------------------------------------------------------
# The CPU time (user + system) of the children this shell has waited for, in
# milliseconds: cpu. ("times" must run in this shell, not in a subshell of a
# pipe.)
children_cpu() {
    local file="$build/logs/$1.times" user sys ms=0 v
    times >"$file" # second line: "0m1.250s 0m0.040s"
    { read -r _; read -r user sys; } <"$file"
    for v in "${user%s}" "${sys%s}"; do # "0m1.250"
        ms=$((ms + 10#${v%%m*} * 60000))
        v=${v#*m}
        ms=$((ms + 10#${v%.*} * 1000 + 10#${v#*.}))
    done
    cpu=$ms
}

# The 10-second limit is wall time: on a busy machine a starved fuzzer can
# pass it on a quick input. An input that timed out is run again alone; when
# it then finishes within the limit it was a stall, not a hang: the input is
# kept in artifacts/<target>/stalls/ and the run goes on (five at most).
stalled() { # target artifacts part-log
    local input
    input=$(sed -n 's/.*Test unit written to \(.*timeout-[0-9a-f]*\)$/\1/p' "$3" | tail -1)
    [[ -n $input && -f $input ]] || return 1
    "$build/fuzz/fuzz_$1" -timeout=10 -rss_limit_mb=2048 "$input" >/dev/null 2>&1 || return 1
    mkdir -p "$2/stalls"
    mv "$input" "$2/stalls/"
}

# Every seed runs within the seed limit (-s, seconds on one core) alone (a
# process of its own, as `fuzz_<target> <seed>` runs it) in the build the run
# uses: a slow seed costs every start of its target, and a machine slower or
# busier than the one it was made on turns it into a timeout. While the
# fuzzer loads its inputs, each one that takes half the limit or more of the
# process's processor time is written out (fuzz/unitcpu/): processor time,
# which a busy machine does not stretch as it does wall time (there
# libFuzzer's own report, in wall time, named every seed of half a second,
# and a check of them all alone cost carving 11-17 CPU-seconds). There a seed
# runs after others, which spare it work a run alone does (ntfs' basic.img
# 0.9 s there, 1.9 s alone): so each seed so reported then runs alone, and
# one whose wall and CPU time are both over the limit fails the run. A
# target whose seeds are quick pays nothing. Each seed over the limit gets
# a line with its times; $build/logs/<target>.slow marks them.
# The limit is on one run of the target, as libFuzzer's -timeout is: leak
# detection stays off here, since a first run leaves the process's
# once-made buffers and singletons allocated, and libFuzzer then runs the
# input a second time to trace its allocations (twice the time; the fuzzing
# runs still look for leaks). A seed over the limit runs once more and keeps
# the lesser times, so a moment's load on a shared machine fails nothing.
# A run alone stops at a second of processor time over the limit (a seed of
# 34 s is named as over it after 3, and not run again): the check costs at
# most that per seed.
# Its wall-time timeout is far above the limit: on a machine four times
# oversubscribed a seed of 1 CPU-second took over libFuzzer's 10 s; only a
# hang reaches it.
seedcheck_timeout=120
seed_alone() { # target maxlen log seed: ms (wall, libFuzzer's, empty when it did not end) and cpuMs
    local user sys v
    ms=""
    cpuMs=0
    ( ulimit -t $((seedlimit + 1))
      "$build/fuzz/fuzz_$1" -timeout="$seedcheck_timeout" -rss_limit_mb=2048 -detect_leaks=0 -max_len="$2" "$4" \
        >"$3" 2>&1 || true
      times >"$3.times" ) 2>/dev/null # (the shell's word of a fuzzer it stopped); times' second line: "0m1.250s 0m0.040s"
    { read -r _; read -r user sys; } <"$3.times"
    for v in "${user%s}" "${sys%s}"; do # "0m1.250"
        cpuMs=$((cpuMs + 10#${v%%m*} * 60000))
        v=${v#*m}
        cpuMs=$((cpuMs + 10#${v%.*} * 1000 + 10#${v#*.}))
    done
    local line executed_re='^Executed (.*) in ([0-9]+) ms$'
    while IFS= read -r line; do
        if [[ $line =~ $executed_re ]]; then ms=${BASH_REMATCH[2]}; fi
    done <"$3"
    rm -f "$3.times"
}
# Over the limit: both times, or no end (stopped at the processor-time
# bound, or the wall-time timeout).
over_limit() { # limit-ms
    [[ -z $ms ]] || ((ms > $1 && cpuMs > $1))
}
# The seeds (of sdir) among the inputs the fuzzer wrote out as slow: suspects.
slow_seeds() { # seed-folder slow-folder
    local sum path
    local -A slow=()
    suspects=()
    [[ -n $(find "$2" -type f -print -quit) ]] || return 0
    while read -r sum _; do slow[$sum]=1; done < <(find "$2" -type f -exec sha1sum {} +)
    while read -r sum path; do
        if [[ -n ${slow[$sum]:-} ]]; then
            suspects+=("$path")
            unset "slow[$sum]"
        fi
    done < <(find "$1" -type f -exec sha1sum {} + | sort -k2)
}
check_seed_times() { # target maxlen seed ...
    local t="$1" maxlen="$2" limit=$((seedlimit * 1000)) input ms cpuMs took
    local log="$build/logs/$t.seeds.log"
    shift 2
    : >"$log.all"
    for input; do
        seed_alone "$t" "$maxlen" "$log" "$input"
        cat "$log" >>"$log.all"
        # Stopped at the bound of processor time, which load does not
        # stretch: no second run.
        if [[ -n $ms ]] && over_limit "$limit"; then
            local firstMs=$ms firstCpuMs=$cpuMs
            seed_alone "$t" "$maxlen" "$log" "$input"
            cat "$log" >>"$log.all"
            if [[ -n $ms ]]; then
                ms=$((ms < firstMs ? ms : firstMs))
                cpuMs=$((cpuMs < firstCpuMs ? cpuMs : firstCpuMs))
            else
                ms=$firstMs cpuMs=$firstCpuMs
            fi
        fi
        over_limit "$limit" || continue
        if [[ -n $ms ]]; then
            printf -v took '%d.%d s alone (%d.%d CPU-seconds)' $((ms / 1000)) $((ms % 1000 / 100)) \
                $((cpuMs / 1000)) $((cpuMs % 1000 / 100))
        elif ((cpuMs >= limit)); then
            took="over $((seedlimit + 1)) CPU-seconds alone (stopped there)"
        else
            took="over $seedcheck_timeout s alone (timeout)"
        fi
        # A merged seed is named by its hash: the raw seed it came from.
        seed_of "$seeds/$t" "$input"
        input=${seedFile:-$input}
        echo "fuzz: $t: seed ${input#"$build"/} ran $took, over the ${seedlimit}-s limit of a seed (log $log.all)"
        : >"$build/logs/$t.slow"
    done
    rm -f "$log"
}

# The seed an artifact of libFuzzer or a merged seed was written from (its
# name ends in the input's SHA-1): seedFile, empty when it is no seed (an
# input the fuzzer made).
seed_of() { # seed-folder artifact
    local sum=${2##*/} line
    sum=${sum##*-}
    seedFile=""
    [[ $sum =~ ^[0-9a-f]{40}$ ]] || return 0
    while IFS= read -r line; do
        if [[ ${line%% *} == "$sum" ]]; then seedFile=${line#*  }; fi
    done < <(find "$1" -type f -exec sha1sum {} +)
}

# The CPU time (user and system, every thread) of a running fuzzer, in
# milliseconds, from /proc: fuzzerCpu, empty once it has ended. The shell's
# own reading, no process per look (ten looks a second).
clockTicks=$(getconf CLK_TCK 2>/dev/null || echo 100)
tenths() { # milliseconds: inTenths, the seconds with one decimal ("5.1")
    local t=$((($1 + 50) / 100))
    inTenths="$((t / 10)).$((t % 10))"
}
fuzzer_cpu() { # pid
    local stat fields
    fuzzerCpu=""
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    read -ra fields <<<"${stat##*) }" # after the name, which may hold spaces
    # An ended fuzzer stays a zombie until the shell waits for it.
    [[ ${fields[0]} != Z ]] || return 0
    fuzzerCpu=$(((fields[11] + fields[12]) * 1000 / clockTicks))
}

# Runs one target until it has had the given CPU time, its seeds' load
# included. libFuzzer's own limit (-max_total_time) is wall time in whole
# seconds, and a start ran past it by up to a second: on a busy machine a
# run of 5 seconds got 3 CPU-seconds, then a second start for the 2 missing
# ran its 2 seconds of wall time at least and the target had 6 or 7. So the
# shell watches the fuzzer's CPU time and, once the target has had its
# time, makes its stop file (-stop_file), which libFuzzer looks for before
# each sequence of up to five inputs it makes, and, once the seeds are
# loaded, the file that has the target skip the inputs of that sequence
# (fuzz/unitcpu): the fuzzer ends within a tenth of a second and an
# input of its time, the seeds' load always whole (a target whose seeds
# alone take longer than its time ends as they are loaded, and says so).
# The wall time stays a bound far above the CPU time a busy machine gives,
# so that a fuzzer that gets no processor ends all the same; one that ended
# there, short of its time, is started again (on the corpus it has grown) for
# what is missing, unless loading its inputs again would take longer. One
# fuzzer works on a corpus at a time: -reload=0 spares it reading the corpus
# folder again every second for what others added (the inputs it wrote
# itself, hashed anew: a tenth of the time of a target whose inputs are
# large). The shell's own reading stands in for the tools a start's log was
# read with (a process each, for 34 targets). A first start whose time went
# to loading its inputs alone (none fuzzed after them) and was more than the
# target's says so in the target's line: the run cost more than it asked,
# and its seeds are to be made fewer or smaller.
run_target() {
    local t="$1" corpus="$build/corpus/$1" artifacts="$build/artifacts/$1/"
    mkdir -p "$corpus" "$artifacts" "$build/logs"
    local log="$build/logs/$t.log" part="$build/logs/$t.part.log"
    : >"$log"
    local rc=0 cpu=0 execs=0 stalls=0 n line begin reach="" sdir maxlen dict
    local done_re='DONE *(cov: [0-9]* ft: [0-9]*)' inited_re='^#([0-9]+)[[:space:]]+INITED'
    local loaded failedOn="" seedsOnly="" starts=0 slowEnv=() schedule=()
    local before reload=0 limit
    rm -f "$build/logs/$t.slow"
    local slowUnits="$build/logs/$t.slowunits"
    rm -rf "$slowUnits"
    if ((seedlimit > 0)); then
        mkdir -p "$slowUnits"
        slowEnv=(KV_FUZZ_SLOW_UNITS="$slowUnits" KV_FUZZ_SLOW_UNIT_MS=$((seedlimit * 500)))
    fi
    # A short run is mostly its seeds' load; there libFuzzer's entropic
    # schedule cost twice the target's own time (each input's features
    # sought in the list of rare ones, which holds nearly all while every
    # feature is new: carving_one's 779 seeds 19 CPU-seconds, 7 without).
    # There too each input that leaves more blocks allocated than it freed
    # (a buffer an analyser keeps for the next scan, grown for the first
    # time) was run again under LeakSanitizer: a third of the carving
    # target's load. A leak still fails such a run, found when the fuzzer
    # exits, only without the input that made it (a longer run keeps it).
    ((seconds >= 20)) || schedule=(-entropic=0 -detect_leaks=0)
    printf -v begin '%(%s)T' -1
    seed_dir "$t"
    max_len "$t"
    dict_option "$t"
    local stop="$build/logs/$t.stop" skip="$build/logs/$t.skip" pid idle
    # A descriptor that never has data: read -t on it waits without a
    # process of its own.
    exec {idle}<> <(:)
    while ((rc == 0 && cpu < seconds * 900 && cpu + reload < seconds * 1000)); do
        before=$cpu
        rm -f "$stop" "$skip"
        env "${slowEnv[@]}" KV_FUZZ_SKIP_INPUTS="$skip" "$build/fuzz/fuzz_$t" -max_total_time=$((seconds * 10)) -stop_file="$stop" -timeout=10 \
            -rss_limit_mb=2048 -reload=0 -max_len="$maxlen" -print_final_stats=1 \
            "${schedule[@]}" -artifact_prefix="$artifacts" "${dict[@]}" "$corpus" "$sdir" >"$part" 2>&1 &
        pid=$!
        while fuzzer_cpu "$pid" && [[ -n $fuzzerCpu ]]; do
            if ((cpu + fuzzerCpu >= seconds * 1000)); then
                echo stop >"$stop" # libFuzzer takes an empty file for none
                # Past its seeds' load, which stays whole, the fuzzer runs
                # no more inputs (fuzz/unitcpu: it looks at the stop file
                # only after up to five).
                [[ $(<"$part") != *INITED* ]] || : >"$skip"
                break
            fi
            read -rt 0.1 -u "$idle" || true
        done
        wait "$pid" || rc=$?
        cat "$part" >>"$log"
        n=0
        loaded=""
        while IFS= read -r line; do
            if [[ $line == stat::number_of_executed_units:* ]]; then
                read -r _ n <<<"$line"
            elif [[ $line =~ $done_re ]]; then
                reach=${BASH_REMATCH[1]}
            elif [[ -z $loaded && $line =~ $inited_re ]]; then
                loaded=${BASH_REMATCH[1]}
            elif [[ -z $loaded && $line == *"Test unit written to "* ]]; then
                # Written while the inputs load: a slow one, or the one
                # that failed.
                line=${line##*Test unit written to }
                [[ ! -f $line ]] || failedOn=$line
            fi
        done <"$part"
        execs=$((execs + n))
        children_cpu "$t"
        starts=$((starts + 1))
        # A start again loads what this one loaded first: about the share of
        # its CPU time its loads had of its executions.
        ((n == 0)) || reload=$(((cpu - before) * ${loaded:-0} / n))
        if ((starts == 1 && rc == 0 && cpu > seconds * 1000)) && [[ $loaded == "$n" ]]; then
            tenths "$cpu"
            seedsOnly=", its seeds alone took $inTenths CPU-seconds (over its $seconds)"
        fi
        if ((rc != 0 && stalls < 5)) && grep -q "ERROR: libFuzzer: timeout" "$part" &&
            stalled "$t" "$artifacts" "$part"; then
            echo "fuzz: $t: an input passed the 10-s limit but ran within it alone (the machine stalled the fuzzer); kept in ${artifacts}stalls/, the run goes on"
            stalls=$((stalls + 1))
            rc=0
            # One of the inputs loaded first: the seeds' check looks at it.
            if [[ -n $failedOn && -d $slowUnits ]]; then cp "$failedOn" "$slowUnits/stalled-$stalls"; fi
            failedOn=""
        fi
    done
    exec {idle}<&-
    rm -f "$part" "$stop" "$skip" "$build/logs/$t.times"
    # Slow units the fuzzer met after its seeds were mutated inputs of no
    # account for the check (a hang is the timeout's).
    rm -f "$artifacts"slow-unit-*
    local wall now stalled="" fuzzCpu=$cpu checked="" checkCost="" fuzzSeconds
    printf -v now '%(%s)T' -1
    # The seeds' check, when it runs, is the target's cost too: counted in
    # its CPU and wall time (the line gives its share at the end), its
    # findings after the line.
    local suspects=()
    [[ ! -d $slowUnits ]] || slow_seeds "$sdir" "$slowUnits"
    rm -rf "$slowUnits"
    if ((${#suspects[@]})); then
        checked=$(check_seed_times "$t" "$maxlen" "${suspects[@]}")
        children_cpu "$t"
        rm -f "$build/logs/$t.times"
        local checked_at
        printf -v checked_at '%(%s)T' -1
        tenths $((cpu - fuzzCpu))
        checkCost=", of which the seeds' check $inTenths CPU-seconds ($((checked_at - now)) s)"
        now=$checked_at
    fi
    wall=$((now - begin))
    fuzzSeconds=$(((fuzzCpu + 500) / 1000))
    tenths "$cpu"
    cpu=$inTenths
    if ((rc == 0)); then
        ((stalls == 0)) || stalled=", $stalls stall(s)"
        echo "fuzz: $t: $execs executions in $cpu CPU-seconds ($wall s), $((execs / (fuzzSeconds > 0 ? fuzzSeconds : 1))) per CPU-second, ${reach:-no coverage line}, no crash$stalled$seedsOnly$checkCost"
    else
        echo "fuzz: $t: FAILED (exit $rc) after $execs executions in $cpu CPU-seconds ($wall s)$checkCost; log $log, inputs in $artifacts"
        if [[ -n $failedOn ]]; then
            seed_of "$seeds/$t" "$failedOn"
            [[ -z $seedFile ]] || echo "fuzz: $t: it failed on its seed ${seedFile#"$build"/}"
        fi
        grep -m1 -A12 "ERROR: \|==ERROR\|runtime error\|deadly signal\|timeout\|out-of-memory" "$log" | sed 's/^/    /' || true
    fi
    [[ -z $checked ]] || echo "$checked"
    echo "$rc" >"$build/logs/$t.rc"
}

for t in "${targets[@]}"; do
    make_seeds "$t"
    drop_copies "$t"
    merge_seeds "$t"
done

printf -v start '%(%s)T' -1
failed=()
mkdir -p "$build/logs"
rcs=()
for t in "${targets[@]}"; do rcs+=("$build/logs/$t.rc"); done
rm -f "${rcs[@]}"
for t in "${targets[@]}"; do
    while jobs -rp >"$build/logs/running" && mapfile -t running <"$build/logs/running" &&
        ((${#running[@]} >= jobs)); do
        wait -n || true
    done
    run_target "$t" &
done
wait
for t in "${targets[@]}"; do
    rc=""
    [[ -f $build/logs/$t.rc ]] && read -r rc <"$build/logs/$t.rc"
    [[ $rc == 0 && ! -f $build/logs/$t.seedrc && ! -f $build/logs/$t.slow ]] || failed+=("$t")
done
printf -v now '%(%s)T' -1
echo "fuzz: ${#targets[@]} target(s), $((now - start)) s"
if ((${#failed[@]})); then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
