#!/bin/sh
# container_test.sh CACHE DEB_DIR - the server image under podman: built
# from the Containerfile against a Debian 12 base made here (the base and
# podman's image store are cached in CACHE), run with the video source and
# recorder enabled, stopped, its recordings read from the state volume; then
# the Kubernetes manifest played with `podman kube play`.
# Exits 77 (skipped) with the reason where podman cannot run here.
set -eu
here=$(dirname "$0")
cache=$(realpath -m "$1")
deb_dir=$2
source_dir=$(cd "$here/../.." && pwd)
manifest=$source_dir/packaging/container/kubernetes.yaml

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "=== $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

[ "$(id -u)" = 0 ] || skip "needs root (podman with its own store)"
command -v podman >/dev/null || skip "podman is not installed"
[ -x /usr/sbin/runc ] || skip "runc is not installed (podman runs with runc here)"
deb=$(ls "$deb_dir"/zelkserver_*.deb)
[ -f "$deb" ] || fail "no server package in $deb_dir"
version=$(dpkg-deb -f "$deb" Version)

# podman's state stays in directories of its own: the image store in the
# cache, the run-time state (sockets, locks) in a short path of its own under
# /tmp (the store records that path, so it is the same on every run).
mkdir -p "$cache/podman-root"
runtime_dir=/tmp/zelk-podman-$(echo "$cache" | sha1sum | cut -c1-12)
mkdir -p "$runtime_dir"
# podman's default limits on open files and processes are above what this
# machine grants a process: containers (kube play's too) get smaller ones.
cat >"$runtime_dir/containers.conf" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
CONF
export CONTAINERS_CONF="$runtime_dir/containers.conf"
podman="podman --runtime /usr/sbin/runc --root $cache/podman-root --runroot $runtime_dir/run
    --tmpdir $runtime_dir/tmp --cgroup-manager=cgroupfs --events-backend=file"
container=zelk-test
plugins_volume=zelk-test-plugins
state_volume=zelk-test-state
media_plugins_volume=zelk-test-media-plugins
config_volume=zelk-test-config
media_deb=$(ls "$deb_dir"/zelkserver-media_*.deb 2>/dev/null || true)
# The test's containers, pod and volumes, also those a killed run left.
remove_leftovers() {
    $podman kube down "$manifest" >/dev/null 2>&1 || true
    $podman rm -f -t 0 "$container" "$container-camera" >/dev/null 2>&1 || true
    $podman volume rm -f "$plugins_volume" "$state_volume" "$media_plugins_volume" "$config_volume" \
        zelkserver-plugins zelkserver-recordings >/dev/null 2>&1 || true
}
# The run-time directory stays: the store expects it from run to run.
cleanup() { remove_leftovers; }
trap cleanup EXIT
trap 'exit 130' INT TERM
$podman info >"$runtime_dir/info.log" 2>&1 || { cat "$runtime_dir/info.log"; skip "podman cannot run here"; }
remove_leftovers

step "image localhost/zelkserver:$version against a base made here"
CACHE=$cache PODMAN=$podman "$source_dir/packaging/container/build-image.sh" "$deb" >"$runtime_dir/build.log" 2>&1 ||
    { cat "$runtime_dir/build.log"; fail "the image build"; }
tail -n1 "$runtime_dir/build.log"
# No systemd in an image build: the postinst says how to start by hand.
grep -q 'zelkserver: systemd is not running; start the server by hand' "$runtime_dir/build.log" ||
    fail "the postinst said nothing without systemd"
$podman run --rm --network=none "localhost/zelkserver:$version" grep -qx 'listen 0.0.0.0' /etc/zelkserver/status_http.conf ||
    fail "the image's status endpoint does not listen on every address"
[ "$($podman image inspect --format '{{.Config.User}}' "localhost/zelkserver:$version")" = zelkserver ] ||
    fail "the image does not run as zelkserver"

# enable_plugins VOLUME: a volume whose symlinks enable the video source and
# the recorder, as an operator enables them.
enable_plugins() {
    $podman volume exists "$1" || $podman volume create "$1" >/dev/null
    _dir=$($podman volume inspect --format '{{.Mountpoint}}' "$1")
    ln -s ../plugins-available/videosource.so ../plugins-available/recorder.so "$_dir/"
}
# wait_for_logs CONTAINER PATTERN...: each pattern in its logs, 30 s at most.
wait_for_logs() {
    _name=$1
    shift
    for _pattern in "$@"; do
        _tries=0
        until $podman logs "$_name" 2>&1 | grep -q -- "$_pattern"; do
            _tries=$((_tries + 1))
            [ $_tries -lt 150 ] || { $podman logs "$_name" 2>&1 | tail -30; fail "no \"$_pattern\" in the logs of $_name"; }
            sleep 0.2
        done
    done
}
# The start-up lines of the core and the two plugins.
wait_for_startup() {
    wait_for_logs "$1" 'plugin videosource.so ID 0x00080000 loaded' 'plugin recorder.so ID 0x00090000 loaded' \
        'recorder.so: recording to recordings/'
}

step "podman run with the video source and the recorder"
enable_plugins "$plugins_volume"
$podman run -d --name "$container" --network=none \
    -v "$plugins_volume:/usr/lib/zelkserver/plugins:ro" -v "$state_volume:/var/lib/zelkserver" \
    "localhost/zelkserver:$version" >/dev/null
wait_for_startup "$container"
[ "$($podman top "$container" pid user args | awk '$3 ~ /zelkserver/ {print $2}')" = zelkserver ] ||
    fail "the server does not run as zelkserver: $($podman top "$container" pid user args)"
sleep 1 # a segment or two on disk

step "podman stop: status 0 within its 10 s"
started=$(now_ms)
$podman stop -t 10 "$container" >/dev/null
stop_ms=$(($(now_ms) - started))
status=$($podman inspect --format '{{.State.ExitCode}}' "$container")
[ "$status" = 0 ] || { $podman logs "$container" 2>&1 | tail -20; fail "exit status $status after podman stop"; }
$podman logs "$container" 2>&1 | grep -q 'recorder.so: stopped after' || fail "the recorder was not closed"
state_dir=$($podman volume inspect --format '{{.Mountpoint}}' "$state_volume")
[ -n "$(find "$state_dir/recordings" -name 'segment-*' -size +0)" ] || fail "no recordings in the state volume"
$podman logs "$container" >"$cache/podman-logs.txt" 2>&1

if [ -n "$media_deb" ]; then
    step "a camera recorded in the image: cameras.conf in /etc/zelkserver, recordings in the state volume"
    $podman volume create "$media_plugins_volume" >/dev/null
    ln -s ../plugins-available/camera.so ../plugins-available/segment_recorder.so \
        "$($podman volume inspect --format '{{.Mountpoint}}' "$media_plugins_volume")/"
    # A new volume at /etc/zelkserver starts as the image's files; the
    # camera is a file of H.264 in the state volume, as a camera sends it.
    $podman volume create "$config_volume" >/dev/null
    $podman run --rm --network=none -v "$config_volume:/etc/zelkserver" "localhost/zelkserver:$version" true
    config_dir=$($podman volume inspect --format '{{.Mountpoint}}' "$config_volume")
    ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 6 -c:v libx264 -g 25 -bf 0 \
        -pix_fmt yuv420p -y "$state_dir/clip.mp4" || fail "ffmpeg made no clip"
    chmod 644 "$state_dir/clip.mp4"
    printf '[clip]\nurl /var/lib/zelkserver/clip.mp4\n' >>"$config_dir/cameras.conf"
    printf 'segment_seconds 2\n' >>"$config_dir/segment_recorder.conf"
    $podman run -d --name "$container-camera" --network=none \
        -v "$media_plugins_volume:/usr/lib/zelkserver/plugins:ro" -v "$state_volume:/var/lib/zelkserver" \
        -v "$config_volume:/etc/zelkserver" "localhost/zelkserver:$version" >/dev/null
    wait_for_logs "$container-camera" 'segment closed camera=clip'
    $podman stop -t 10 "$container-camera" >/dev/null
    $podman rm "$container-camera" >/dev/null
    segment=$(find "$state_dir/recordings" -name 'clip-*.mp4' -size +0 | sort | head -n1)
    [ -n "$segment" ] || fail "no camera segment in the state volume"
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$segment")
    [ "${frames:-0}" -gt 0 ] || fail "$segment: no frames"
    decoded=$(ffmpeg -nostdin -v error -i "$segment" -f null - 2>&1)
    [ -z "$decoded" ] || fail "$segment does not decode: $decoded"
    echo "$segment: $frames frames"
fi

step "podman kube play of the Kubernetes manifest"
# kube play makes the claimed volumes itself (it refuses ones that exist):
# the plugins are enabled in the new volume, then the server restarted.
$podman kube play --network none "$manifest" >"$runtime_dir/play.log" 2>&1 || { cat "$runtime_dir/play.log"; fail "kube play"; }
pod_container=$($podman ps -a --format '{{.Names}}' | grep -x 'zelkserver-pod-.*zelkserver' | head -n1)
[ -n "$pod_container" ] || { $podman ps -a; fail "no server container in the pod"; }
wait_for_logs "$pod_container" 'Successfully started'
enable_plugins zelkserver-plugins
# The pod is stopped and started whole: kube play's pods stop when their
# last container exits, so a lone container cannot rejoin its pod, and a
# `pod restart` races that exit policy (the new start is stopped again).
pod=$($podman inspect --format '{{.Pod}}' "$pod_container")
$podman pod stop -t 10 "$pod" >/dev/null
$podman pod start "$pod" >/dev/null
wait_for_startup "$pod_container"
sleep 1
$podman kube down "$manifest" >/dev/null
recordings=$($podman volume inspect --format '{{.Mountpoint}}' zelkserver-recordings)/recordings
[ -n "$(find "$recordings" -name 'segment-*' -size +0)" ] || fail "no recordings in the claimed volume"

echo "podman stop took $stop_ms ms"
echo "container ok"
