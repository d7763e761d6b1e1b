#!/usr/bin/env bash
# Installs what the build needs, builds the program (Release, in
# build-release/) and starts it. The demonstration medium
# resources/demo/images/demo.img (a small memory card image with deleted
# photos) is opened with "Open image", as any disk image is. Arguments
# are passed on to the program, for example "-lang en" or "-logfile /tmp/kv.log".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF
cmake --build build-release --target kestralvinox
exec build-release/src/app/kestralvinox "$@"
