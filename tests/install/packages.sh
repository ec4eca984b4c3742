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
    "./usr/lib/zelkserver/core.xml -> /var/lib/zelkserver/core.xml" \
    ./var/lib/zelkserver/ ./lib/systemd/system/zelkserver.service \
    ./usr/share/doc/zelkserver/copyright ./usr/share/doc/zelkserver/plugin-guide.md; do
    grep -qxF "$entry" "$scratch/server.list" || fail "server package lacks $entry"
done
for entry in ./usr/include/zelkserver/plugin_api.h ./usr/include/zelkserver/message.h \
    ./usr/include/zelkserver/plugin_log.h ./usr/share/doc/zelkserver/examples/busmonitor.c \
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
for library in libc6 libdaemon0 libwxbase3.2 libtinyxml; do
    case "$depends" in *"$library"*) ;; *) fail "server Depends lacks $library: $depends" ;; esac
done
[ "$(dpkg-deb -f "$dev" Depends)" = "zelkserver (= $version)" ] || fail "dev Depends: $(dpkg-deb -f "$dev" Depends)"

# Maintainer scripts, run with every command they may call stubbed out (a
# call to anything else fails the script), for the machine's own systemd
# state: they touch systemd only where it runs.
dpkg-deb -e "$server" "$scratch/control"
mkdir "$scratch/stubs"
for command in systemctl mkdir chmod rm; do
    printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$command" >"$scratch/stubs/$command"
    chmod +x "$scratch/stubs/$command"
done
run_script() { # SCRIPT ARGS... -> the commands it ran, one a line
    : >"$scratch/calls"
    STUB_LOG="$scratch/calls" PATH="$scratch/stubs" /bin/sh -e "$scratch/control/$1" "$2" "${3:-}" ||
        fail "$1 $2 failed"
    cat "$scratch/calls"
}
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
done
if [ -d /run/systemd/system ]; then systemd=yes; else systemd=no; fi
install=$(run_script postinst configure "")
upgrade=$(run_script postinst configure 0.0.1)
stop=$(run_script prerm remove)
remove=$(run_script postrm remove)
purge=$(run_script postrm purge)
echo "$install" | grep -qx 'mkdir -p /var/lib/zelkserver/recordings' || fail "postinst does not create the state directory: $install"
case "$remove" in *rm*) fail "postrm remove deletes: $remove" ;; esac
echo "$purge" | grep -qx 'rm -rf /var/lib/zelkserver' || fail "postrm purge keeps the state: $purge"
if [ $systemd = no ]; then
    for calls in "$install" "$upgrade" "$stop" "$remove" "$purge"; do
        case "$calls" in *systemctl*) fail "systemctl called without systemd: $calls" ;; esac
    done
else
    echo "$install" | grep -qx 'systemctl enable --now zelkserver.service' || fail "install does not start: $install"
    echo "$upgrade" | grep -q 'systemctl is-enabled' || fail "upgrade does not restart: $upgrade"
    echo "$stop" | grep -qx 'systemctl stop zelkserver.service' || fail "prerm does not stop: $stop"
fi

# The server package, extracted and run from there.
dpkg-deb -x "$server" "$scratch/root"
home=$scratch/root/usr/lib/zelkserver
relink_state "$home" "$scratch/root/var/lib/zelkserver"
enable_plugin "$home" busmonitor.so
run_server "$home" "$scratch/server.log" 'Plugin Filename="busmonitor.so" Opened="1" OpenCode="0"' 'busmonitor: IOCTL operation 2'

if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$server" "$dev" >"$scratch/lintian.log" 2>&1 ||
        { cat "$scratch/lintian.log" >&2; fail "lintian errors"; }
    cat "$scratch/lintian.log"
else
    echo "lintian not installed: not run"
fi
echo "packages ok"
