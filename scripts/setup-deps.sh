#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
set -euo pipefail
PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libfmt-dev zlib1g-dev libjpeg-dev libssl-dev
    libudev-dev libmagic-dev
    libsystemd-dev libpulse-dev
    qt6-base-dev
    xz-utils ccache
)
# clang and its libFuzzer runtime for scripts/fuzz.sh, only when asked
# (KV_FUZZ_DEPS=1): CI runs the fuzz targets where clang is installed and
# skips them, saying so, where it is not; installing it and building the
# targets adds about ten minutes to a run on two cores.
if [[ ${KV_FUZZ_DEPS:-0} == 1 ]]; then
    PACKAGES+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
