#!/usr/bin/env bash
# Installs what the build needs, builds the program (Release, in
# build-release/) and starts it. Without KVTESTROOT the disk list also offers
# the demonstration medium of resources/demo (a small memory card image with
# deleted photos). Arguments are passed on to the program, for example
# "-lang en" or "-logfile /tmp/kv.log".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF
cmake --build build-release --target kestralvinox
export KVTESTROOT="${KVTESTROOT:-$root/resources/demo}"
exec build-release/src/app/kestralvinox "$@"
