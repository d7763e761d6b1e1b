#!/usr/bin/env bash
# Saves every damaged volume of e2fsprogs' own test suite (tests/f_*/image.gz
# and tests/j_*/image.gz of its source) with kvrecover and with The Sleuth
# Kit (tsk_recover -a), and compares both with what debugfs reads on the same
# image (rdump of the root, symbolic links as their target text). One line per
# image:
#   <test> kv_exit=N exact=N named=N wrong=N missing=N extra=N tsk_exact=N
#   tsk_wrong=N tsk_missing=N debugfs=N
# exact: saved with debugfs's bytes and not named; named: on an incomplete or
# not saved line; wrong: saved unnamed with other bytes; missing: debugfs has
# it, the save neither has it nor names it; extra: saved, not in debugfs's
# listing (the files debugfs cannot read, or that lie under no folder). A
# totals line ends the run. Images debugfs cannot read in 20 s (a folder loop)
# count only kvrecover's and TSK's files.
#
# Usage: bench/e2fsprogs_suite.sh KVRECOVER TESTS_DIR [WORK_DIR] [PATTERN]
#   KVRECOVER  the kvrecover binary
#   TESTS_DIR  e2fsprogs' tests folder (apt-get source e2fsprogs, with a
#              deb-src line for Debian's main archive)
#   PATTERN    a glob of test names (default "[fj]_*")
# Needs debugfs (e2fsprogs), python3, timeout; TSK's tsk_recover when installed.
set -euo pipefail
kv=$(realpath "${1:?usage: $0 KVRECOVER TESTS_DIR [WORK_DIR] [PATTERN]}")
tests=$(realpath "${2:?usage: $0 KVRECOVER TESTS_DIR [WORK_DIR] [PATTERN]}")
work=${3:-${TMPDIR:-/tmp}/kv_bench_$(id -un)_e2fsprogs}
pattern=${4:-[fj]_*}
mkdir -p "$work"
work=$(realpath "$work")

compare() { # reference-dir saved-dir kvrecover-output
    python3 - "$@" <<'EOF'
import hashlib, os, sys
ref, saved, out = sys.argv[1], sys.argv[2], sys.argv[3]

def files(root):
    found = {}
    if not os.path.isdir(root):
        return found
    for folder, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                data = os.readlink(path).encode("utf-8", "surrogateescape")
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
            else:
                continue
            found[rel] = hashlib.md5(data).hexdigest()
    return found

named = set()
for line in open(out, errors="replace"):
    for tag in ("kvrecover: incomplete: ", "kvrecover: not saved: "):
        if line.startswith(tag):
            rest = line[len(tag):]
            prefix = saved + "/"
            if rest.startswith(prefix):
                rest = rest[len(prefix):]
            # the path ends before the reason's ": "
            named.add(rest.split(": ")[0].strip())
want, got = files(ref), files(saved)
# kvrecover writes blanks as "_" and some characters as others: match by the
# name made valid where the plain name is not there.
def valid(rel):
    return rel.replace(" ", "_").replace("(", "[").replace(")", "]")
exact = named_n = wrong = missing = 0
for rel, md5 in want.items():
    key = rel if rel in got or rel in named else valid(rel)
    if key in named:
        named_n += 1
    elif key not in got:
        missing += 1
    elif got[key] == md5:
        exact += 1
    else:
        wrong += 1
keys = set(want) | {valid(r) for r in want}
extra = sum(1 for rel in got if rel not in keys and rel not in named)
print(f"exact={exact} named={named_n} wrong={wrong} missing={missing} extra={extra}")
EOF
}

tsk_compare() { # reference-dir tsk-dir
    python3 - "$@" <<'EOF'
import hashlib, os, sys
ref, tsk = sys.argv[1], sys.argv[2]
def files(root):
    found = {}
    for folder, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                data = os.readlink(path).encode("utf-8", "surrogateescape")
            elif os.path.isfile(path):
                data = open(path, "rb").read()
            else:
                continue
            found[rel] = hashlib.md5(data).hexdigest()
    return found
want, got = files(ref), files(tsk) if os.path.isdir(tsk) else {}
exact = sum(1 for r, m in want.items() if got.get(r) == m)
wrong = sum(1 for r, m in want.items() if r in got and got[r] != m)
missing = sum(1 for r in want if r not in got)
print(f"tsk_exact={exact} tsk_wrong={wrong} tsk_missing={missing} debugfs={len(want)}")
EOF
}

totals=$work/totals.txt
: >"$totals"
for dir in "$tests"/$pattern; do
    [[ -f $dir/image.gz ]] || continue
    name=$(basename "$dir")
    case_dir=$work/$name
    rm -rf "$case_dir"
    mkdir -p "$case_dir"
    gzip -dc "$dir/image.gz" >"$case_dir/image.img"
    # debugfs reads the raw image; a folder loop keeps it busy for ever.
    mkdir -p "$case_dir/ref"
    timeout 20 debugfs -R "rdump / $case_dir/ref" "$case_dir/image.img" >/dev/null 2>&1 || true
    set +e
    timeout 120 "$kv" "$case_dir/image.img" --save "$case_dir/kv" --no-progress \
        >"$case_dir/kv.out" 2>&1
    kv_exit=$?
    set -e
    if command -v tsk_recover >/dev/null; then
        timeout 120 tsk_recover -a "$case_dir/image.img" "$case_dir/tsk" >/dev/null 2>&1 || true
    fi
    line="$name kv_exit=$kv_exit $(compare "$case_dir/ref" "$case_dir/kv" "$case_dir/kv.out")"
    line+=" $(tsk_compare "$case_dir/ref" "$case_dir/tsk")"
    echo "$line"
    echo "$line" >>"$totals"
    rm -f "$case_dir/image.img"
done
awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "kv_exit") { exits[kv[2]]++ } else { sum[kv[1]] += kv[2] } } }
     END { printf "total images=%d", NR; for (k in exits) printf " exit%s=%d", k, exits[k];
           n = split("exact named wrong missing extra tsk_exact tsk_wrong tsk_missing debugfs", keys, " ");
           for (i = 1; i <= n; i++) printf " %s=%d", keys[i], sum[keys[i]]; printf "\n" }' "$totals"
