#!/usr/bin/env bash
# make deb: the Debian package tavrisk_VERSION_ARCH.deb, built with debhelper
# from a copy of the source tree, then checked with lintian.
#
#   tools/make_deb.sh BUILD
#
# The copy (BUILD/deb/tavrisk-VERSION) is tools/source_tree.sh's. The package
# lands in BUILD/; lintian's errors and warnings fail the target.
set -euo pipefail

me=make-deb
build=${1:?"usage: $0 BUILD"}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

version=$(sed -n 's/^project(tavrisk VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
changelog_version=$(sed -n '1s/^tavrisk (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
if [ "$version" != "$changelog_version" ]; then
    echo "$me: debian/changelog is at $changelog_version but CMakeLists.txt at $version: add a changelog entry (dch -v $version)" >&2
    exit 1
fi
if ! (cd "$source_dir" && dpkg-checkbuilddeps); then
    echo "$me: install what is missing (tools/install-deps.sh package installs all of it)" >&2
    exit 1
fi

work=$build/deb
tree=$work/tavrisk-$version
rm -rf "$work"
mkdir -p "$tree"
"$source_dir/tools/source_tree.sh" "$tree"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
jobs=${DEB_JOBS:-$(nproc)}
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs noddebs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc)

deb=tavrisk_${version}_${arch}.deb
changes=$work/tavrisk_${version}_${arch}.changes
lintian --fail-on error,warning --info "$changes"
cp "$work/$deb" "$build/$deb"
echo "$me: $build/$deb"
