#!/bin/sh
# packages.sh BUILD VERSION - builds the Debian packages from the build tree
# with cpack into a temporary directory and checks them with dpkg-deb: file
# lists, Depends, maintainer scripts (run against stub commands), the server
# extracted and run, and lintian where it is installed.
. "$(dirname "$0")/lib.sh"
build=$1
version=$2
sanitize=${3:-}
# A sanitizer build is not what gets packaged (no tcmalloc, other Depends).
[ -z "$sanitize" ] || { echo "sanitizer build ($sanitize): packages not checked"; exit 77; }
make_scratch
arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
server=$scratch/out/zelkserver_${version}_$arch.deb
dev=$scratch/out/zelkserver-dev_${version}_$arch.deb
expect_file "$server"
expect_file "$dev"

# File lists.
dpkg-deb -c "$server" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}' >"$scratch/server.list"
dpkg-deb -c "$dev" | awk '{print $6}' >"$scratch/dev.list"
for entry in ./usr/lib/zelkserver/zelkserver ./usr/lib/zelkserver/plugins/ \
    ./usr/lib/zelkserver/plugins-available/busmonitor.so \
    ./usr/lib/zelkserver/plugins-available/videosource.so \
    ./usr/lib/zelkserver/plugins-available/recorder.so \
    ./usr/lib/zelkserver/plugins-available/status_http.so \
    "./usr/lib/zelkserver/core.xml -> /var/lib/zelkserver/core.xml" \
    "./usr/lib/zelkserver/quarantine.state -> /var/lib/zelkserver/quarantine.state" \
    "./usr/lib/zelkserver/status_http.conf -> /etc/zelkserver/status_http.conf" \
    ./etc/zelkserver/status_http.conf \
    ./var/lib/zelkserver/ ./lib/systemd/system/zelkserver.service \
    ./usr/share/doc/zelkserver/copyright ./usr/share/doc/zelkserver/plugin-guide.md \
    ./usr/share/doc/zelkserver/camera-access.conf ./etc/zelkserver/mqtt_bridge.conf \
    ./usr/share/man/man8/zelkserver.8.gz ./usr/share/man/man1/zelkserver-inspect.1.gz; do
    grep -qxF "$entry" "$scratch/server.list" || fail "server package lacks $entry"
done
for entry in ./usr/include/zelkserver/plugin_api.h ./usr/include/zelkserver/message.h \
    ./usr/include/zelkserver/plugin_log.h ./usr/include/zelkserver/plugin_statistics.h \
    ./usr/include/zelkserver/plugin_description.h ./usr/include/zelkserver/plugin_health.h \
    ./usr/share/doc/zelkserver/examples/busmonitor.c \
    ./usr/share/doc/zelkserver-dev/copyright; do
    grep -qxF "$entry" "$scratch/dev.list" || fail "dev package lacks $entry"
done
grep -q '^\./usr/lib/[^/]*/pkgconfig/zelkserver-plugin\.pc$' "$scratch/dev.list" || fail "dev package lacks the .pc file"
grep -q '^\./usr/lib/[^/]*/cmake/ZelkServer/ZelkServerConfig\.cmake$' "$scratch/dev.list" || fail "dev package lacks the CMake package"
if [ -x "$build/zelkserver-inspect" ]; then
    grep -qxF ./usr/bin/zelkserver-inspect "$scratch/server.list" || fail "server package lacks zelkserver-inspect"
fi
if grep -q '^\./usr/include/' "$scratch/server.list"; then fail "headers in the server package"; fi
if grep -q '^\./usr/lib/zelkserver/' "$scratch/dev.list"; then fail "server files in the dev package"; fi

# Depends, computed from the binaries' libraries.
depends=$(dpkg-deb -f "$server" Depends)
# useradd and the status page's chart library are named by hand.
for library in libc6 libdaemon0 libwxbase3.2 libtinyxml libmicrohttpd12 libsodium23 passwd libjs-chart.js; do
    case "$depends" in *"$library"*) ;; *) fail "server Depends lacks $library: $depends" ;; esac
done
[ "$(dpkg-deb -f "$dev" Depends)" = "zelkserver (= $version)" ] || fail "dev Depends: $(dpkg-deb -f "$dev" Depends)"

# The media plugins: a package of their own, the only one that needs FFmpeg.
media=$scratch/out/zelkserver-media_${version}_$arch.deb
if [ -f "$build/plugins-available/camera.so" ]; then
    expect_file "$media"
    dpkg-deb -c "$media" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}' >"$scratch/media.list"
    for entry in ./usr/lib/zelkserver/plugins-available/camera.so \
        ./usr/lib/zelkserver/plugins-available/segment_recorder.so \
        ./etc/zelkserver/cameras.conf ./etc/zelkserver/segment_recorder.conf \
        "./usr/lib/zelkserver/cameras.conf -> /etc/zelkserver/cameras.conf" \
        "./usr/lib/zelkserver/segment_recorder.conf -> /etc/zelkserver/segment_recorder.conf" \
        ./usr/share/doc/zelkserver-media/copyright; do
        grep -qxF "$entry" "$scratch/media.list" || fail "media package lacks $entry"
    done
    if grep -qE 'camera\.so|segment_recorder' "$scratch/server.list"; then fail "media plugins in the server package"; fi
    media_depends=$(dpkg-deb -f "$media" Depends)
    for library in "zelkserver (= $version)" libavformat libavcodec libavutil; do
        case "$media_depends" in *"$library"*) ;; *) fail "media Depends lacks $library: $media_depends" ;; esac
    done
    case "$depends" in *libav*) fail "the server package depends on FFmpeg: $depends" ;; esac
    [ "$(dpkg-deb -I "$media" conffiles)" = "/etc/zelkserver/cameras.conf
/etc/zelkserver/segment_recorder.conf" ] || fail "media conffiles: $(dpkg-deb -I "$media" conffiles 2>&1)"
    # Every key of the shipped files is commented out: they read as no camera
    # and the defaults.
    dpkg-deb --fsys-tarfile "$media" | tar -xO ./etc/zelkserver/cameras.conf >"$scratch/cameras.conf"
    if grep -qvE '^(#|$)' "$scratch/cameras.conf"; then fail "cameras.conf has a line that is not a comment"; fi
fi

# The plugins' configuration files are the operator's: dpkg keeps their changes.
[ "$(dpkg-deb -I "$server" conffiles)" = "/etc/zelkserver/mqtt_bridge.conf
/etc/zelkserver/status_http.conf" ] ||
    fail "conffiles: $(dpkg-deb -I "$server" conffiles 2>&1)"
# The licence, named in the machine-readable copyright file.
dpkg-deb --fsys-tarfile "$server" | tar -xO ./usr/share/doc/zelkserver/copyright >"$scratch/copyright"
expect_in "$scratch/copyright" '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
expect_in "$scratch/copyright" '^License: Expat$'
# The manual pages read as manual pages.
dpkg-deb --fsys-tarfile "$server" | tar -xO ./usr/share/man/man8/zelkserver.8.gz | gzip -dc >"$scratch/zelkserver.8"
expect_in "$scratch/zelkserver.8" '^\.TH "zelkserver" "8"'
expect_in "$scratch/zelkserver.8" 'foreground'

# Maintainer scripts: checked for this machine's systemd state, and where
# systemd does not run here, also as if it did (a private /run holding
# /run/systemd/system, in a mount namespace of our own, where one can be made).
dpkg-deb -e "$server" "$scratch/control"
checks=$(dirname "$0")/maintainer_scripts.sh
if [ -d /run/systemd/system ]; then
    /bin/sh "$checks" "$scratch/control" with
else
    /bin/sh "$checks" "$scratch/control" without
    if unshare -m /bin/sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
        unshare -m /bin/sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
            exec /bin/sh "$0" "$1" with' "$checks" "$scratch/control" ||
            fail "maintainer scripts where systemd runs"
    else
        echo "no mount namespace here: maintainer scripts checked without systemd only"
    fi
fi

# The server package, extracted and run from there.
dpkg-deb -x "$server" "$scratch/root"
home=$scratch/root/usr/lib/zelkserver
relink_state "$home" "$scratch/root/var/lib/zelkserver"
enable_plugin "$home" busmonitor.so
run_server "$home" "$scratch/server.log" 'Plugin Filename="busmonitor.so" Opened="1" OpenCode="0"' 'busmonitor: IOCTL operation 2'

if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$server" "$dev" $([ -f "$media" ] && echo "$media") >"$scratch/lintian.log" 2>&1 ||
        { cat "$scratch/lintian.log" >&2; fail "lintian errors"; }
    cat "$scratch/lintian.log"
else
    echo "lintian not installed: not run"
fi
echo "packages ok"
