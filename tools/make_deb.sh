#!/usr/bin/env bash
# make deb: the Debian package tavrisk_VERSION_ARCH.deb, built with debhelper
# from a copy of the source tree, then checked with lintian.
#
#   tools/make_deb.sh BUILD
#
# The copy (BUILD/deb/tavrisk-VERSION) holds the files git tracks plus those it
# would track (untracked, not ignored), so no build directory or node_modules
# goes in; outside a git checkout it is the tree less its build directories.
# The package lands in BUILD/; lintian's errors and warnings fail the target.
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
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 -r stat --printf='%n\0' 2>/dev/null |
        tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$source_dir" --exclude='./build*' --exclude=node_modules -cf - . | tar -xf - -C "$tree"
fi

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
jobs=${DEB_JOBS:-$(nproc)}
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs noddebs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc)

deb=tavrisk_${version}_${arch}.deb
changes=$work/tavrisk_${version}_${arch}.changes
lintian --fail-on error,warning --info "$changes"
cp "$work/$deb" "$build/$deb"
echo "$me: $build/$deb"
