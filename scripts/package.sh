#!/usr/bin/env bash
# Makes the Debian package build-release/kestralvinox_VERSION_ARCH.deb from
# the Release build (installs what the build needs, configures build-release/
# for /usr, builds it and runs CPack's DEB generator; see cmake/Package.cmake
# for what the package holds and depends on; cmake/debian/ for its copyright,
# changelog and postrm) and checks it with lintian when that is installed.
# Install it with
#
#   sudo apt-get install ./build-release/kestralvinox_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
# Only what the package holds: the two programs, the read-access helper,
# the resources and the manual pages (no tests; installing does not build
# the rest of the tree first).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build-release --target kvrecover kestralvinox kestralvinox-grant-read kv_resources \
    kv_manpages
rm -f build-release/kestralvinox_*.deb
(cd build-release && cpack -G DEB)
deb=$(ls build-release/kestralvinox_*.deb)
echo "package.sh: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
# Debian's checks of a package, where lintian is installed (errors fail).
if command -v lintian >/dev/null; then
    lintian "$deb"
fi
