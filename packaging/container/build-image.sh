#!/bin/sh
# build-image.sh DEB [BASE] - builds the OCI image zelkserver:<version> (also
# tagged zelkserver:latest) from the Containerfile beside this script, with
# the server package DEB, and the media package (zelkserver-media) of the
# same version when it lies beside DEB.
#
# Without BASE a Debian 12 base is made first: a minbase tree with the
# package's run-time dependencies and tini (scripts/debian-tree, from the
# Debian mirror of this machine's apt sources), imported as
# localhost/zelkserver-base:bookworm-<hash of the package list>.
#
# Env: PODMAN  the podman command with its options (default: podman)
#      CACHE   where the base's tarball is kept (default: beside DEB)
set -eu
deb=$(realpath "$1")
base=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
podman=${PODMAN:-podman}
cache=${CACHE:-$(dirname "$deb")}
version=$(dpkg-deb -f "$deb" Version)
# The media package of the same build, when it is beside the server's: the
# camera source and segment recorder go into the image too.
media=$(ls "$(dirname "$deb")/zelkserver-media_${version}_"*.deb 2>/dev/null | head -n1 || true)

# A base made here holds everything: the build needs no network.
network=
if [ -z "$base" ]; then
    network=--network=none
    packages=$("$scripts/deb-depends" "$deb"),tini
    [ -z "$media" ] || packages=$packages,$("$scripts/deb-depends" "$media" | sed 's/zelkserver[^,]*,\{0,1\}//g; s/,$//')
    key=$(echo "$packages" | sha1sum | cut -c1-12)
    base=localhost/zelkserver-base:bookworm-$key
    if ! $podman image exists "$base"; then
        tarball=$cache/zelkserver-base-$key.tar
        "$scripts/debian-tree" "$tarball" "$packages"
        $podman import "$tarball" "$base" >/dev/null
    fi
fi

context=$(mktemp -d "${TMPDIR:-/tmp}/zelk-image.XXXXXX")
trap 'rm -rf "$context"' EXIT
cp "$deb" "$context/zelkserver.deb"
[ -z "$media" ] || cp "$media" "$context/zelkserver-media.deb"
$podman build --pull=never $network -f "$here/Containerfile" \
    --build-arg BASE="$base" --build-arg VERSION="$version" \
    -t "localhost/zelkserver:$version" -t localhost/zelkserver:latest "$context"
echo "image localhost/zelkserver:$version (base $base)"
