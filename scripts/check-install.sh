#!/usr/bin/env bash
# Installs a build (build-asan, CI's, by default) into a scratch prefix and
# checks what a user's machine would get: both installed programs, run from
# another folder, answer --version, and kvrecover recovers the demonstration
# image's deleted photos with the installed resources; the menu entry, the
# AppStream file, the polkit action and both manual pages pass their
# validators.
#
#   bash scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
failed=0
fail() {
    echo "check-install: $*" >&2
    failed=1
}

# The installed programs find everything under the prefix: run them from the
# scratch folder, with the build and source trees out of their way.
cd "$scratch"
"$prefix/bin/kvrecover" --version
# The window program loads (its libraries found from where it is installed)
# and answers before it needs a display.
"$prefix/bin/kestralvinox" --version || fail "kestralvinox --version"
demo=$prefix/share/kestralvinox/demo/images/demo.img
[[ -f $demo ]] || fail "the demonstration image is not installed"
status=0
"$prefix/bin/kvrecover" "$demo" --scan deleted --save "$scratch/saved" --no-progress \
    >"$scratch/recover.out" 2>&1 || status=$?
tail -n 3 "$scratch/recover.out"
photos=$(find "$scratch/saved" -type f -iname '*.jpg' | wc -l)
((status == 0)) || fail "kvrecover on the demonstration image: status $status"
((photos > 0)) || fail "kvrecover saved no photo of the demonstration image"
if grep -q "Cannot find resource" "$scratch/recover.out"; then
    fail "an installed resource was not found"
fi
echo "check-install: kvrecover saved $photos photos of the demonstration image"
helper=$prefix/libexec/kestralvinox/kestralvinox-grant-read
[[ -x $helper ]] || fail "the read-access helper is not installed"

desktop-file-validate "$prefix/share/applications/kestralvinox.desktop" || fail "menu entry"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/org.kestralvinox.kestralvinox.metainfo.xml" ||
    fail "AppStream file"
policy=$prefix/share/polkit-1/actions/org.kestralvinox.grant-read-access.policy
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "polkit action"
# pkexec shows the action's message only for the program the action names.
if ! grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$helper</annotate>" "$policy"; then
    fail "the polkit action does not name the installed helper $helper"
fi
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    [[ -f $prefix/share/icons/hicolor/$size/apps/kestralvinox.png ]] || fail "no $size icon"
done
xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/kestralvinox.svg" || fail "SVG icon"
for page in kvrecover kestralvinox; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$page(1): $warnings"
done

for doc in copyright changelog.gz; do
    [[ -f $prefix/share/doc/kestralvinox/$doc ]] || fail "no $doc in share/doc/kestralvinox"
done

((failed == 0)) || exit 1
echo "check-install: installed files checked"
