#!/bin/sh
# sdk_build.sh BUILD PREFIX LIBDIR - builds plugins out of tree against the SDK
# installed into a temporary DESTDIR, once with pkg-config and once with
# find_package(ZelkServer) + zelkserver_add_plugin, and loads each result
# into the installed server.
. "$(dirname "$0")/lib.sh"
build=$1
prefix=$2
libdir=$3
install_to_scratch "$build"
home=$root$prefix/lib/zelkserver
examples=$root$prefix/share/doc/zelkserver/examples
relink_state "$home" "$root/var/lib/zelkserver"
# Only the plugins built here are loaded: the packaged ones are set aside.
mv "$home/plugins-available" "$scratch/shipped"
mkdir "$home/plugins-available"

# 1. pkg-config: the compile line of the guide.
export PKG_CONFIG_LIBDIR="$root$prefix/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root"
mkdir "$scratch/pc"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden \
    $(pkg-config --cflags zelkserver-plugin) -o "$scratch/pc/busmonitor.so" "$examples/busmonitor.c" ||
    fail "pkg-config build of busmonitor.c"
cp "$scratch/pc/busmonitor.so" "$home/plugins-available/"
enable_plugin "$home" busmonitor.so
run_server "$home" "$scratch/pc.log" 'Plugin Filename="busmonitor.so" Opened="1" OpenCode="0"' 'busmonitor: IOCTL operation 2'

# 2. CMake: the shipped examples project, plus a plugin with a helper that
# must stay hidden.
mkdir "$scratch/probe"
cat >"$scratch/probe/probe.c" <<'SOURCE'
#include <zelkserver/plugin_api.h>
int probeHelper(void) { return 7; }
ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = 0x00050000u + (uint32_t)probeHelper();
    return 0;
}
SOURCE
cat >"$scratch/probe/CMakeLists.txt" <<SOURCE
cmake_minimum_required(VERSION 3.16)
project(probe C)
find_package(ZelkServer REQUIRED)
zelkserver_add_plugin(probe probe.c)
add_subdirectory("$examples" examples)
SOURCE
cmake -S "$scratch/probe" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$scratch/cmake.log" 2>&1 &&
    cmake --build "$scratch/cmake" -j 4 >>"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log" >&2; fail "find_package build"; }
expect_file "$scratch/cmake/probe.so"
for plugin in busmonitor videosource recorder; do
    expect_file "$scratch/cmake/examples/$plugin.so"
done
exports=$(nm -D --defined-only "$scratch/cmake/probe.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "Load " ] || fail "probe.so exports \"$exports\", not only Load"

rm -f "$home/plugins/busmonitor.so" "$home/plugins-available/busmonitor.so"
cp "$scratch/cmake/probe.so" "$scratch/cmake/examples/"*.so "$home/plugins-available/"
for plugin in probe.so busmonitor.so videosource.so recorder.so; do
    enable_plugin "$home" "$plugin"
done
# A frame of the video source delivered, and the recorder's status reply.
run_server "$home" "$scratch/cmake-run.log" 'Plugin Filename="probe.so" Opened="1" OpenCode="0"' \
    'busmonitor: Write source 0x00080000' 'videosource.so: recorder status: frames'
ls "$root/var/lib/zelkserver/recordings/"segment-*.raw >/dev/null 2>&1 || fail "no segment recorded"
echo "sdk builds ok"
