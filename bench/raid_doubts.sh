#!/usr/bin/env bash
# RAID sets whose members do not all belong, saved by kvrecover: md sets made
# by mdadm 4.2 inside User-Mode Linux (FAT32, 30 files each), read with a
# member of another array of the same shape, a byte copy of a member, a
# member stale by one 50,000-byte file, and 4 x 4 damaged sectors. For each
# case it prints the warnings and how many files came back exact or wrong,
# and of those how many were named on "kvrecover: incomplete:" lines; then
# the save's time on a 4-member RAID 5 (a 20 KB file inside one chunk; a
# 200 MiB file over ~1070 rows) for the two kvrecover builds given.
#
# Usage: bench/raid_doubts.sh KVRECOVER [KVRECOVER_WITHOUT_CHECKS] [WORK_DIR]
# Needs: user-mode-linux, kmod, mdadm, dosfstools, mtools, python3.
set -euo pipefail
kv=$(realpath "${1:?usage: $0 KVRECOVER [KVRECOVER_WITHOUT_CHECKS] [WORK_DIR]}")
kv0=${2:+$(realpath "$2")}
work=${3:-${TMPDIR:-/tmp}/kv_bench_$(id -un)_raid_doubts}
mkdir -p "$work"
source "$(cd "$(dirname "$0")" && pwd)/../tests/fixtures/raid/umlmd.sh"
cd "$work"
uml_guest
md_files "$work/files" 71
# A late file (for the stale member), 30 files of another set and the
# timing files.
python3 - "$work/files" <<'PY'
import random, os, sys
out = sys.argv[1]
rnd = random.Random(72)
os.makedirs(f"{out}-late", exist_ok=True)
open(f"{out}-late/late.bin", "wb").write(bytes(rnd.randrange(256) for _ in range(50000)))
other = random.Random(99)
os.makedirs(f"{out}-other/docs", exist_ok=True)
for i in range(30):
    size = other.choice([700, 3000, 6000, 9000, 14000, 20000])
    sub = "docs/" if i % 4 == 3 else ""
    open(f"{out}-other/{sub}other{i:02d}.bin", "wb").write(bytes(other.randrange(256) for _ in range(size)))
os.makedirs(f"{out}-big", exist_ok=True)
r = random.Random(5)
open(f"{out}-big/small.bin", "wb").write(bytes(r.randrange(256) for _ in range(20000)))
with open(f"{out}-big/big.bin", "wb") as f:
    block = bytes(r.randrange(256) for _ in range(1 << 20))
    for k in range(200):
        f.write(bytes([k]) + block[1:])
PY
# run SET N MIB JOBTEXT (r5a keeps its members: it is written twice)
run() {
    local set=$1
    uml_members "$set" "$2" "$3" "$([[ $set == r5a ]] && echo keep)"
    DEVS="${devs[*]}"
    echo "set -e" >"$work/$set.job"
    eval "echo \"$4\"" >>"$work/$set.job"
    uml_run "$set"
}
fatjob() { # level layout n chunk files
    echo "mdadm --create /dev/md0 --run --force --level=$1 $2 --raid-devices=$3 --metadata=1.2 --chunk=$4 \$DEVS
mdadm --wait /dev/md0 || true
mkfs.fat -F 32 -s 1 -n KVRAID /dev/md0
MTOOLS_SKIP_CHECK=1 mcopy -s -i /dev/md0 $5/* ::
sync
mdadm --stop /dev/md0"
}
run r0a 5 16 "$(fatjob 0 '' 5 64 $work/files)"
run r0b 5 16 "$(fatjob 0 '' 5 64 $work/files-other)"
run r5a 4 24 "$(fatjob 5 --layout=left-symmetric 4 64 $work/files)"
run r5b 4 24 "$(fatjob 5 --layout=left-symmetric 4 64 $work/files-other)"
run r58 4 24 "$(fatjob 5 --layout=left-symmetric 4 8 $work/files)"
run r5w 8 8 "$(fatjob 5 --layout=left-symmetric 8 64 $work/files)"
run r5x 8 8 "$(fatjob 5 --layout=left-symmetric 8 64 $work/files-other)"
# The stale member: member 1 as it was before late.bin was written.
cp r5a_0.img r5a_0.stale.img
run r5a 4 24 "mdadm --assemble /dev/md0 \$DEVS
MTOOLS_SKIP_CHECK=1 mcopy -i /dev/md0 $work/files-late/late.bin ::
sync
mdadm --stop /dev/md0"
# Timing sets: 4 x 24 MiB with a 20 KB file; 4 x 96 MiB with a 200 MiB file.
mkdir -p "$work/files-small" && cp "$work/files-big/small.bin" "$work/files-small/"
run r5s 4 24 "mdadm --create /dev/md0 --run --force --level=5 --layout=left-symmetric --raid-devices=4 --metadata=1.2 --chunk=64 \$DEVS
mdadm --wait /dev/md0 || true
mkfs.fat -F 32 -s 1 -n KVRAID /dev/md0
MTOOLS_SKIP_CHECK=1 mcopy -i /dev/md0 $work/files-small/small.bin ::
sync
mdadm --stop /dev/md0"
run r5t 4 96 "mdadm --create /dev/md0 --run --force --level=5 --layout=left-symmetric --raid-devices=4 --metadata=1.2 --chunk=64 \$DEVS
mdadm --wait /dev/md0 || true
mkfs.fat -F 32 -n KVRAID /dev/md0
MTOOLS_SKIP_CHECK=1 mcopy -i /dev/md0 $work/files-big/big.bin ::
sync
mdadm --stop /dev/md0"

# ---- The counts --------------------------------------------------------------
python3 - "$kv" "$work" <<'PY'
import os, re, subprocess, sys, struct, random, shutil, filecmp
K = sys.argv[1]
W = sys.argv[2]
orig = {}
for base in ('files', 'files-late'):
    for root, _, fs in os.walk(f'{W}/{base}'):
        for f in fs:
            orig[os.path.relpath(os.path.join(root, f), f'{W}/{base}')] = open(os.path.join(root, f), 'rb').read()

def offset(m):
    d = open(m, 'rb').read(8192)
    return struct.unpack_from('<Q', d, 4096 + 128)[0]

def run(name, members, level, extra=()):
    out = f'{W}/out/{name}'
    shutil.rmtree(out, ignore_errors=True)
    args = [K]
    for m in members:
        args += ['--raid-member', m]
    args += ['--raid-preset', 'mdraid0' if level == 0 else 'mdraid5', '--raid-stripe', str(128 if 'r58' not in members[0] else 16),
             '--raid-first-sector', str(offset(members[0])), '--save', out] + list(extra)
    p = subprocess.run(args, capture_output=True, text=True)
    text = p.stdout + p.stderr
    warned = [l for l in text.splitlines() if l.startswith('kvrecover: warning:')]
    named = set()
    for l in text.splitlines():
        m = re.match(r'kvrecover: (incomplete|not saved): ' + re.escape(out) + r'/(.*?): ', l)
        if m:
            named.add(m.group(2))
    exact = wrong = wn = wu = en = 0
    for root, _, fs in os.walk(out):
        for f in fs:
            rel = os.path.relpath(os.path.join(root, f), out)
            good = orig.get(rel) == open(os.path.join(root, f), 'rb').read()
            if good:
                exact += 1
                en += rel in named
            else:
                wrong += 1
                if rel in named: wn += 1
                else: wu += 1
    summ = [l for l in text.splitlines() if l.startswith('kvrecover: items=')]
    print(f'{name:28s} rc={p.returncode} warnings={len(warned)} exact={exact} wrong={wrong} wrong_named={wn} wrong_unnamed={wu} exact_named={en}')
    for w in warned:
        print('    ' + w[:150])
    if summ: print('    ' + summ[0][:160])

M = lambda s, n: [f'{W}/{s}_{i}.img' for i in range(n)]
r0a, r0b = M('r0a', 5), M('r0b', 5)
r5a, r5b = M('r5a', 4), M('r5b', 4)
for c in ('copy_r0a_0', 'copy_r5a_0', 'copy_r58_0'):
    src = f'{W}/' + c[5:] + '.img'
    if not os.path.exists(f'{W}/{c}.img'):
        shutil.copy(src, f'{W}/{c}.img')
# damaged: 4 x 4 random sectors on member 2
dmg = f'{W}/r5a_1.damaged.img'
b = bytearray(open(f'{W}/r5a_1.img', 'rb').read())
rnd = random.Random(4)
off = offset(r5a[0])
# the data area holding files: the first 2 MiB of the member's data
blocks = set()
for data in orig.values():
    for i in range(0, len(data) - 511, 512):
        blocks.add(data[i:i + 512])
filesectors = [k for k in range(off, len(b) // 512) if bytes(b[k * 512:(k + 1) * 512]) in blocks]
for k in range(4):
    s = rnd.choice(filesectors)
    for j in range(4):
        b[(s + j) * 512:(s + j + 1) * 512] = bytes(rnd.randrange(256) for _ in range(512))
open(dmg, 'wb').write(b)
cases = [
 ('r0 as made', r0a, 0),
 ('r0 member5 foreign', r0a[:4] + [r0b[4]], 0),
 ('r0 copy of m1 as m2', [r0a[0], f'{W}/copy_r0a_0.img'] + r0a[2:], 0),
 ('r5 as made', r5a, 5),
 ('r5 member4 foreign', r5a[:3] + [r5b[3]], 5),
 ('r5 copy of m1 as m2', [r5a[0], f'{W}/copy_r5a_0.img'] + r5a[2:], 5),
 ('r5 stale member1', [f'{W}/r5a_0.stale.img'] + r5a[1:], 5),
 ('r5 4x4 damaged on m2', [r5a[0], dmg] + r5a[2:], 5),
 ('r5 8K copy of m1 as m2', [f'{W}/r58_0.img', f'{W}/copy_r58_0.img', f'{W}/r58_2.img', f'{W}/r58_3.img'], 5),
 ('r5 8K as made', M('r58', 4), 5),
 ('r5x8 as made', M('r5w', 8), 5),
 ('r5x8 member6 foreign', M('r5w', 8)[:5] + [M('r5x', 8)[5]] + M('r5w', 8)[6:], 5),
]
for name, members, level in cases:
    run(name.replace(' ', '_'), members, level)
PY

# ---- The save's time on a 4-member RAID 5, with and without the parity checks --
timed() { # KVRECOVER LABEL
    local set first start end
    for set in r5s r5t; do
        first=$(python3 -c "import struct;print(struct.unpack_from('<Q',open('${set}_0.img','rb').read(8192),4224)[0])")
        rm -rf "out/t-$2"
        start=$(date +%s.%N)
        "$1" --raid-member ${set}_0.img --raid-member ${set}_1.img --raid-member ${set}_2.img \
            --raid-member ${set}_3.img --raid-preset mdraid5 --raid-stripe 128 \
            --raid-first-sector "$first" --save "out/t-$2" > /dev/null 2>&1 || true
        end=$(date +%s.%N)
        printf '%-10s %s %.3f s\n' "$2" "$set" "$(echo "$end - $start" | bc)"
    done
}
timed "$kv" checked
[[ -n $kv0 ]] && timed "$kv0" unchecked
