#!/usr/bin/env bash
# Configures a sanitizer build in build-asan/, builds it and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
