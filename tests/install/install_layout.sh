#!/bin/sh
# install_layout.sh BUILD PREFIX LIBDIR - installs into a temporary DESTDIR,
# checks the layout, and runs the installed server with a plugin enabled by
# a symlink (plus a dangling one) and core.xml linked to a missing file.
. "$(dirname "$0")/lib.sh"
build=$1
prefix=$2
libdir=$3
install_to_scratch "$build"

home=$root$prefix/lib/zelkserver
expect_file "$home/zelkserver"
[ -x "$home/zelkserver" ] || fail "server not executable"
expect_dir "$home/plugins"
[ -z "$(ls -A "$home/plugins")" ] || fail "plugins/ is not empty"
for plugin in busmonitor.so videosource.so recorder.so status_http.so; do
    expect_file "$home/plugins-available/$plugin"
done
expect_link "$home/core.xml" /var/lib/zelkserver/core.xml
expect_dir "$root/var/lib/zelkserver"
expect_link "$home/mqtt_bridge.conf" /etc/zelkserver/mqtt_bridge.conf
expect_link "$home/status_http.conf" /etc/zelkserver/status_http.conf
# Shipped all commented: the plugin reads it as its defaults.
expect_file "$root/etc/zelkserver/status_http.conf"
if grep -v '^#' "$root/etc/zelkserver/status_http.conf" | grep -q '[^[:space:]]'; then
    fail "status_http.conf sets something"
fi
expect_dir "$root/etc/zelkserver"
expect_file "$root/etc/zelkserver/mqtt_bridge.conf"
expect_file "$root$prefix/share/man/man8/zelkserver.8.gz"
expect_file "$root$prefix/share/man/man1/zelkserver-inspect.1.gz"
expect_file "$root/lib/systemd/system/zelkserver.service"
for header in plugin_api.h message.h notices.h plugin_log.h plugin_statistics.h plugin_description.h \
    plugin_health.h; do
    expect_file "$root$prefix/include/zelkserver/$header"
done
expect_file "$root$prefix/$libdir/pkgconfig/zelkserver-plugin.pc"
for file in ZelkServerConfig.cmake ZelkServerConfigVersion.cmake ZelkServerPlugin.cmake; do
    expect_file "$root$prefix/$libdir/cmake/ZelkServer/$file"
done
for file in README.md plugin-guide.md copyright changelog.gz examples/busmonitor.c \
    examples/videosource.c examples/recorder.c examples/example_video.h examples/example_log.h \
    examples/CMakeLists.txt; do
    expect_file "$root$prefix/share/doc/zelkserver/$file"
done
# Nothing in PATH but the inspection tool.
if [ -d "$root$prefix/bin" ]; then
    others=$(ls -A "$root$prefix/bin" | grep -vx zelkserver-inspect || true)
    [ -z "$others" ] || fail "unexpected programs in bin/: $others"
fi

# The pkg-config file is relocatable: read from the staging root as it is
# (no sysroot), with and without --define-prefix, it names the staged
# headers, and a plugin source builds with either spelling of the include.
pcdir="$root$prefix/$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$pcdir"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH
for define in "" --define-prefix; do
    set -- $(pkg-config $define --cflags zelkserver-plugin)
    [ $# -eq 2 ] || fail "Cflags ($define): $*"
    [ "$(realpath -m "${1#-I}")" = "$(realpath "$root$prefix/include")" ] || fail "Cflags ($define): $*"
    [ "$(realpath -m "${2#-I}")" = "$(realpath "$root$prefix/include/zelkserver")" ] || fail "Cflags ($define): $*"
    dir=$(pkg-config $define --variable=pluginsdir zelkserver-plugin)
    [ "$(realpath -m "$dir")" = "$(realpath "$root$prefix/lib/zelkserver/plugins-available")" ] ||
        fail "pluginsdir ($define): $dir"
done
for spelling in '<zelkserver/plugin_api.h>' '<plugin_api.h>'; do
    printf '#include %s\nint zelk_probe(void) { return (int)sizeof(Message); }\n' "$spelling" > "$scratch/probe.c"
    cc -c -Wall -Werror $(pkg-config --cflags zelkserver-plugin) "$scratch/probe.c" -o "$scratch/probe.o" ||
        fail "a plugin including $spelling does not build against the staged SDK"
done

# The installed server, with one plugin enabled and one dangling link.
relink_state "$home" "$root/var/lib/zelkserver"
enable_plugin "$home" busmonitor.so
ln -s ../plugins-available/removed.so "$home/plugins/removed.so"
# The setting document is posted after core.xml is saved.
run_server "$home" "$scratch/server.log" 'Plugin Filename="busmonitor.so"' '<Memory ID="-2147483648" Throttling="1" /></Zelk>'
# The dangling link is skipped with the loader's reason, nothing more.
expect_in "$scratch/server.log" 'plugin removed.so skipped: '
expect_not_in "$scratch/server.log" 'plugin removed.so ID'
# core.xml: the link survives and its missing target was created.
[ -L "$home/core.xml" ] || fail "core.xml link replaced by a file"
expect_file "$root/var/lib/zelkserver/core.xml"
expect_in "$root/var/lib/zelkserver/core.xml" '<Memory ID="-2147483648" Throttling="1" />'
# The quarantine's state, likewise written through its link.
[ -L "$home/quarantine.state" ] || fail "quarantine.state link replaced by a file"
expect_file "$root/var/lib/zelkserver/quarantine.state"
echo "install layout ok"
