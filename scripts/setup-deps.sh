#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
set -euo pipefail
PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libfmt-dev zlib1g-dev libdeflate-dev libzstd-dev libjpeg-dev libssl-dev
    libudev-dev libmagic-dev
    libsystemd-dev libpulse-dev
    qt6-base-dev
    xz-utils ccache
    # scripts/check-includes.py: every source compiled alone with GCC
    python3
    # the sanitizer build of the tests is made with clang, whose libFuzzer
    # runtime builds the fuzz targets in the same tree
    clang libclang-rt-14-dev
    # links the ~280 sanitized programs and libraries in a third of the time
    lld
    # the imaging test over a loop device whose reads fail (a FUSE file),
    # compared with GNU ddrescue's image
    fuse3 libfuse3-dev gddrescue
    # the save's check of whether a destination keeps holes, on an exFAT
    # volume mounted through FUSE
    exfat-fuse
    # the read-access tests (getfacl: nothing is left on the disk); the checks of the
    # installed files (scripts/check-install.sh): the menu entry, AppStream
    # and polkit validators (polkitd has the policy DTD) and man
    acl desktop-file-utils appstream libxml2-utils polkitd man-db groff-base
)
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
