#!/usr/bin/env bash
# make image: the container image IMAGE:VERSION (and IMAGE:latest) from the
# Containerfile, with podman, or buildah where there is no podman.
#
#   tools/make_image.sh IMAGE [--local-base] [BUILD-OPTION...]
#
# --local-base makes the two Debian base images here, with mmdebstrap from the
# Debian archive and podman import (or buildah), for a machine that reaches no
# image registry: localhost/tavrisk-base:bookworm and :bookworm-slim (the slim
# one of the essential packages and apt alone, without documentation, manual
# pages and locales). They are made once and
# kept. Every other option goes to the build, e.g. --isolation chroot.
set -euo pipefail

me=make-image
image=${1:?"usage: $0 IMAGE [--local-base] [BUILD-OPTION...]"}
shift
source_dir=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(tavrisk VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

if command -v podman >/dev/null 2>&1; then
    build=(podman build)
    exists=(podman image exists)
elif command -v buildah >/dev/null 2>&1; then
    build=(buildah build)
    exists=(buildah inspect --type image)
else
    echo "$me: needs podman or buildah (tools/install-deps.sh package installs both)" >&2
    exit 1
fi

local_base=0
options=()
for arg in "$@"; do
    case $arg in
        --local-base) local_base=1 ;;
        *) options+=("$arg") ;;
    esac
done

# base NAME MMDEBSTRAP-OPTION...: a bookworm root made by mmdebstrap, imported as NAME.
base() {
    local name=$1
    shift
    if "${exists[@]}" "$name" >/dev/null 2>&1; then
        return 0
    fi
    command -v mmdebstrap >/dev/null 2>&1 || { echo "$me: --local-base needs mmdebstrap" >&2; exit 1; }
    local tar
    tar=$(mktemp --suffix=.tar)
    echo "$me: making $name with mmdebstrap"
    # /usr merged by mmdebstrap itself, as Debian's images are: no usrmerge package (nor its perl).
    if ! mmdebstrap --quiet --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr "$@" bookworm "$tar"; then
        rm -f "$tar"
        echo "$me: mmdebstrap could not make $name: is the Debian archive reachable?" >&2
        exit 1
    fi
    if [ "${build[0]}" = podman ]; then
        podman import --quiet "$tar" "$name" >/dev/null
    else
        local container
        container=$(buildah from scratch)
        buildah add --quiet "$container" "$tar" / >/dev/null
        buildah commit --quiet "$container" "$name" >/dev/null
        buildah rm "$container" >/dev/null
    fi
    rm -f "$tar"
}

if [ "$local_base" = 1 ]; then
    base localhost/tavrisk-base:bookworm --variant=minbase
    # Only the essential packages and apt, as Debian's slim image has them.
    base localhost/tavrisk-base:bookworm-slim --variant=apt \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
        --dpkgopt='path-exclude=/usr/share/info/*'
    options+=(--pull=never --build-arg BUILD_BASE=localhost/tavrisk-base:bookworm
              --build-arg RUN_BASE=localhost/tavrisk-base:bookworm-slim)
fi

"${build[@]}" -f "$source_dir/Containerfile" -t "$image:$version" -t "$image:latest" "${options[@]}" "$source_dir"
echo "$me: $image:$version"
