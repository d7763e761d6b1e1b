#!/usr/bin/env bash
# Checks the include order of the layers, configures a sanitizer build in
# build-asan/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer;
# warnings in our code are errors there), builds it and runs every test.
# The same build holds the fuzz targets (the libraries carry the fuzzer's
# coverage), so CI's fuzz step (scripts/fuzz.sh -b build-asan) builds nothing
# more. Line tables are the only debug information: the sanitizers' stack
# traces keep their files and lines, and the build stays light; the common
# headers are precompiled once for the libraries and once for the test
# programs (Qt ones once per folder), and the libraries' sources are compiled
# a batch at a time (KV_UNITY_BUILD). Each test folder is one program whose
# sources are compiled a batch at a time too (KV_TEST_BATCHES: the ~250 test
# programs were two thirds of the build's CPU, most of it the templates each
# source compiled again and the links). ctest runs
# each test program once with all its tests (KV_TEST_PROGRAMS_WHOLE); the
# count of the tests run is printed at the end.
# The precompiled headers and the batches hide a missing #include, which
# then stops the default build (GCC, neither of them): after the build the
# sources a change touches are compiled alone once more, with GCC and for
# their syntax only (scripts/check-includes.py --since), and a source that
# fails there fails the run. The change is what lies after KV_CHECK_SINCE
# (the commit CI last passed on, where the CI system tells it), else after
# where the branch leaves main, or on main itself its last commit; the
# working tree's changes always count. KV_CHECK_SINCE=all checks every
# source (about as much CPU as the build on a machine whose cache is empty).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache takes precompiled headers only with these
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
bash scripts/check-layers.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BUILD_FUZZ=ON \
    -DKV_TEST_PROGRAMS_WHOLE=ON -DKV_PRECOMPILED_HEADERS=ON -DKV_UNITY_BUILD=ON -DKV_TEST_BATCHES=ON
cmake --build build-asan
status=0
since=${KV_CHECK_SINCE:-}
if [[ -z $since ]]; then
    main=$(git rev-parse -q --verify origin/main || git rev-parse -q --verify main || true)
    [[ -n $main ]] && since=$(git merge-base HEAD "$main" || true)
    # On main: its last commit (a new clone of one commit checks everything).
    [[ -z $since || $since == $(git rev-parse HEAD) ]] && since=HEAD~1
fi
if [[ $since == all ]]; then
    python3 scripts/check-includes.py -j "$(nproc)" build-asan || status=$?
else
    python3 scripts/check-includes.py -j "$(nproc)" --since "$since" build-asan || status=$?
fi
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=$?
bash scripts/test-count.sh build-asan
exit "$status"
