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
# sources that changed since they last passed are compiled alone once more,
# with GCC and for their syntax only (scripts/check-includes.py --auto), and
# a source that fails there fails the run. So a landing of many commits is
# checked for every source any of them touched, not only the last one's: on
# a machine whose include check passed every source before, its cache knows
# what passed and every other source is compiled; on a machine without that
# pass (a new CI runner), on a branch the sources a change since where it
# left main touches, on main those a change since the commit the tree names
# as checked touches (.ci/includes-checked, which a landing commits after
# scripts/check-includes.py --mark passed on it), and without that record
# every source, once (about as much CPU as the build). KV_CHECK_SINCE=REV (the commit CI last passed on, where the CI
# system tells it) checks those a change since REV touches; KV_CHECK_SINCE=all
# every source. The working tree's changes always count.
# At its end (also when a stage fails) the script prints each stage's wall and
# CPU time and the ten slowest test programs (scripts/stages.sh); under
# .ci/run that table is printed once, at the end of the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
kv_stages_begin
# ccache takes precompiled headers only with these
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
kv_stage "layer check" bash scripts/check-layers.sh
kv_stage configure cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BUILD_FUZZ=ON \
    -DKV_TEST_PROGRAMS_WHOLE=ON -DKV_PRECOMPILED_HEADERS=ON -DKV_UNITY_BUILD=ON -DKV_TEST_BATCHES=ON
kv_stage build cmake --build build-asan
status=0
case ${KV_CHECK_SINCE:-} in
"") scope=(--auto) ;;
all) scope=() ;;
*) scope=(--since "$KV_CHECK_SINCE") ;;
esac
kv_stage "include check" python3 scripts/check-includes.py -j "$(nproc)" "${scope[@]}" build-asan || status=$?
# Each test program notes its wall and CPU time here (cmake/kvtesttime.sh).
times_dir=build-asan/Testing/times
rm -rf "$times_dir"
mkdir -p "$times_dir"
kv_stage tests ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=$?
cat "$times_dir"/* >"$times_dir.all" 2>/dev/null || true
kv_stage_rows test "$times_dir.all"
bash scripts/test-count.sh build-asan
exit "$status"
