#!/usr/bin/env bash
# Checks the include order of the layers, configures a sanitizer build in
# build-asan/ (warnings in our code are errors there), builds it and runs
# every test. Line tables are the only debug information there: the
# sanitizers' stack traces keep their files and lines, and the build gets
# much lighter than with full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-layers.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKV_SANITIZE=ON -DKV_WERROR=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
