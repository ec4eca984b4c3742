#!/bin/sh
# systemd_test.sh CACHE DEB_DIR LOG_PLUGIN FIXTURE_PLUGIN BLOCKING_WRITER CRASHER - the
# server package under a real systemd: a Debian 12 tree (cached in CACHE)
# booted with systemd-nspawn, the .deb of DEB_DIR installed with dpkg -i, and
# the unit driven through start, status, the journal, statistics, stop, a
# killed and a stuck server, a plugin that crashes in Open, upgrade, remove
# and purge.
# Exits 77 (skipped) with the reason where no systemd can be booted here.
set -eu
here=$(dirname "$0")
. "$here/nspawn.sh"
cache=$(realpath -m "$1")
deb_dir=$2
log_plugin=$3
fixture_plugin=$4
blocking_writer=$5
crasher=$6
source_dir=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "=== $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

[ "$(id -u)" = 0 ] || skip "needs root (systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
deb=$(ls "$deb_dir"/zelkserver_*.deb)
[ -f "$deb" ] || fail "no server package in $deb_dir"

# --- the tree: systemd and the package's run-time dependencies, cached under
# a name that changes with the list, so a new dependency makes a new tree.
packages=systemd,systemd-sysv,dbus,$("$source_dir/scripts/deb-depends" "$deb")
# The media package, where it was built: its FFmpeg libraries in the tree too.
media_deb=$(ls "$deb_dir"/zelkserver-media_*.deb 2>/dev/null || true)
[ -z "$media_deb" ] || packages=$packages,$("$source_dir/scripts/deb-depends" "$media_deb" | sed 's/zelkserver[^,]*,\{0,1\}//g; s/,$//')
tree=$cache/systemd-tree-$(echo "$packages" | sha1sum | cut -c1-12)
mkdir -p "$cache"
step "tree $tree"
status=0
"$source_dir/scripts/debian-tree" "$tree" "$packages" || status=$?
[ $status -eq 0 ] || skip "no Debian tree (debian-tree exit $status)"

payload=$(mktemp -d "${TMPDIR:-/tmp}/zelk-systemd-payload.XXXXXX")
trap 'stop_container; rm -rf "$payload"' EXIT
trap 'exit 130' INT TERM
cp "$deb" "$payload/zelkserver.deb"
cp "$log_plugin" "$payload/log_plugin.so"
cp "$blocking_writer" "$payload/blocking_writer.so"
cp "$crasher" "$payload/crasher.so"
printf '[Service]\nEnvironment=ZELK_TEST_CRASH=open\n' >"$payload/crash-test.conf"
# A plugin whose Load takes 1.5 s: a start that returned before readiness
# would return before it is loaded.
cp "$fixture_plugin" "$payload/slow_load.so"
echo "loadSleepMs 1500" >"$payload/slow_load.so.cfg"
cp "$source_dir/packaging/camera-access.conf" "$payload/"
# The camera of the recording step: a file of H.264 as a camera sends it.
if [ -n "$media_deb" ]; then
    cp "$media_deb" "$payload/zelkserver-media.deb"
    ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 6 -c:v libx264 -g 25 -bf 0 \
        -pix_fmt yuv420p "$payload/clip.mp4" || fail "ffmpeg made no clip"
fi
cat >"$payload/watchdog-test.conf" <<'UNIT'
[Service]
WatchdogSec=2s
TimeoutStopSec=3s
UNIT

step "boot"
boot_container "$tree" "$payload" || {
    cat "$CT_WORK/console.log" 2>/dev/null | tail -20
    skip "systemd did not boot in the container"
}

unit=zelkserver.service
home=/usr/lib/zelkserver
prop() { in_ct systemctl show -P "$1" "$unit"; }
expect_prop() {
    _got=$(prop "$1")
    [ "$_got" = "$2" ] || { in_ct systemctl status --no-pager "$unit" || true; fail "$1=$_got, expected $2 ($3)"; }
}
# The journal of the unit (systemd's own lines about it too), or of one
# invocation of it.
journal() { in_ct journalctl --no-pager -o cat -u "$unit"; }
invocation_journal() { in_ct journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$1"; }
# wait_for SECONDS WHAT COMMAND...: polls the command every 0.2 s.
wait_for() {
    _seconds=$1
    _what=$2
    shift 2
    _tries=0
    until "$@" >/dev/null 2>&1; do
        _tries=$((_tries + 1))
        [ $_tries -lt $((_seconds * 5)) ] || { journal | tail -30; fail "no $_what within $_seconds s"; }
        sleep 0.2
    done
}
journal_has() { journal | grep -q -- "$1"; }
# A new invocation since the one given is up.
restarted_since() { [ "$(prop InvocationID)" != "$1" ] && [ "$(prop ActiveState)" = active ]; }
status_text_set() { [ -n "$(prop StatusText)" ]; }
status_says() { prop StatusText | grep -q -- "$1"; }
restarts_above() { [ "$(prop NRestarts)" -gt "$1" ]; }
invocation_has() { invocation_journal "$1" | grep -q -- "$2"; }
timed() { _t=$(now_ms); "$@"; elapsed_ms=$(($(now_ms) - _t)); }

step "install: dpkg -i starts the service as the user zelkserver"
in_ct dpkg -i /mnt/payload/zelkserver.deb >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -i"; }
if grep -q 'systemd is not running' "$payload/dpkg.log"; then fail "postinst did not see systemd"; fi
expect_prop ActiveState active "after install"
expect_prop UnitFileState enabled "after install"
expect_prop User zelkserver "the unit's user"
[ "$(in_ct stat -c %U "/proc/$(prop MainPID)")" = zelkserver ] || fail "the server does not run as zelkserver"
[ "$(in_ct stat -c '%U %a' /var/lib/zelkserver)" = "zelkserver 750" ] ||
    fail "state directory: $(in_ct stat -c '%U %a' /var/lib/zelkserver)"
[ "$(in_ct getent passwd zelkserver | cut -d: -f6)" = /var/lib/zelkserver ] || fail "the user's home"
for config in mqtt_bridge.conf status_http.conf; do
    [ "$(in_ct stat -c '%U:%G %a' /etc/zelkserver/$config)" = "root:zelkserver 640" ] ||
        fail "$config: $(in_ct stat -c '%U:%G %a' /etc/zelkserver/$config)"
done

step "the video source, the recorder and two test plugins enabled"
in_ct sh -c "ln -s ../plugins-available/videosource.so ../plugins-available/recorder.so $home/plugins/ &&
             cp /mnt/payload/log_plugin.so /mnt/payload/slow_load.so /mnt/payload/slow_load.so.cfg $home/plugins/"
# Written through the home's plugins/, as before: they land in
# /etc/zelkserver/plugins-enabled, where the README puts them.
in_ct test -L /etc/zelkserver/plugins-enabled/recorder.so || fail "the enable link is not in /etc/zelkserver/plugins-enabled"
in_ct systemctl stop "$unit"
timed in_ct systemctl start "$unit"
start_ms=$elapsed_ms
invocation=$(prop InvocationID)
# start returns only after READY=1: by then Load and Open of every plugin
# have run, the slow one too, and the unit is active, not activating.
expect_prop ActiveState active "right after start"
expect_prop SubState running "right after start"
invocation_has "$invocation" 'plugin slow_load.so ID .* loaded' || fail "start returned before the plugins were loaded"
invocation_has "$invocation" 'Successfully started' || fail "start returned before the core had started"
# The status line comes with or just after READY=1.
wait_for 10 "STATUS= text" status_text_set
in_ct systemctl status --no-pager "$unit" >"$cache/systemctl-status.txt" 2>&1 || true
grep -q 'Active: active (running)' "$cache/systemctl-status.txt" || fail "status: $(cat "$cache/systemctl-status.txt")"
grep -q "Status: \"$(prop StatusText)\"" "$cache/systemctl-status.txt" || fail "status lacks the STATUS= line"
cat "$cache/systemctl-status.txt"

step "the journal: start-up lines and a plugin's zelkserver_log line"
for line in 'plugin videosource.so ID 0x00080000 loaded' 'plugin recorder.so ID 0x00090000 loaded' \
    'log_plugin.so: log plugin says hello at 100%' 'recorder.so: recording to recordings/'; do
    wait_for 10 "\"$line\" in the journal" invocation_has "$invocation" "$line"
done

step "reload: systemctl reload, a new token in status_http.conf works, the old is refused, recording goes on"
old_token=old-token-0123456789abcdef
new_token=new-token-0123456789abcdef
# The status of GET /metrics with the token, over bash's /dev/tcp (the tree
# has no HTTP client).
http_status() {
    in_ct bash -c "exec 3<>/dev/tcp/127.0.0.1/9781 && printf 'GET /metrics HTTP/1.0\r\nAuthorization: Bearer %s\r\n\r\n' '$1' >&3 && head -1 <&3" |
        tr -d '\r' | cut -d' ' -f2
}
token_answers() { [ "$(http_status "$1")" = "$2" ]; }
status_has() { prop StatusText | grep -q -- "$1"; }
segment_bytes() { in_ct sh -c 'stat -c %s $(ls -t /var/lib/zelkserver/recordings/segment-* | head -1)'; }
in_ct sh -c "ln -s ../plugins-available/status_http.so $home/plugins/ && echo 'token $old_token' >/etc/zelkserver/status_http.conf"
in_ct systemctl restart "$unit" || { journal | tail -20; fail "restart with the status endpoint"; }
invocation=$(prop InvocationID)
wait_for 10 "the old token answered" token_answers "$old_token" 200
in_ct sh -c "echo 'token $new_token' >/etc/zelkserver/status_http.conf"
in_ct systemctl reload "$unit"
# The status line names what the reload applied; the scheduler's next change
# of the ordinary line may already have replaced it, and then the server's
# own line of the same text (logged as it is sent) is the witness.
reload_reported() { status_has "$1" || journal_has "$1"; }
wait_for 10 "the reload's status line" reload_reported 'reloaded: status_http.so: applied status_http.conf'
echo "after the reload: STATUS=$(prop StatusText)"
token_answers "$new_token" 200 || fail "the new token is refused after the reload"
token_answers "$old_token" 401 || fail "the old token still works after the reload"
[ "$(prop InvocationID)" = "$invocation" ] || fail "the reload restarted the service"
expect_prop ActiveState active "after the reload"
if invocation_has "$invocation" 'recorder.so: stopped after'; then fail "the reload stopped the recording"; fi
bytes=$(segment_bytes)
segment_grew() { [ "$(segment_bytes)" -gt "$bytes" ]; }
wait_for 10 "the recording going on after the reload" segment_grew
in_ct rm "$home/plugins/status_http.so"

step "SIGUSR1: the statistics block in the journal"
in_ct systemctl kill -s USR1 "$unit"
wait_for 10 "statistics block" invocation_has "$invocation" 'statistics: '

step "stop"
sleep 1 # a segment or two on disk
timed in_ct systemctl stop "$unit"
stop_ms=$elapsed_ms
expect_prop ActiveState inactive "after stop"
expect_prop Result success "after stop"
expect_prop ExecMainStatus 0 "after stop"
invocation_has "$invocation" 'recorder.so: stopped after' || fail "the recorder was not closed"
[ -n "$(in_ct find /var/lib/zelkserver/recordings -name 'segment-*' -size +0 -user zelkserver)" ] ||
    fail "no recordings of the user zelkserver in /var/lib/zelkserver/recordings"
[ "$(in_ct stat -c %U /var/lib/zelkserver/core.xml)" = zelkserver ] || fail "core.xml not written by the server"

step "a file the loading refuses: the status line says the server is not ready, and why"
in_ct sh -c "echo 'not a library' >$home/plugins/broken.so"
in_ct systemctl start "$unit"
wait_for 10 "STATUS= naming the refusal" status_says 'not ready: plugin broken.so refused at Load: skipped: '
echo "Status: $(prop StatusText)"
in_ct sh -c "rm $home/plugins/broken.so"
in_ct systemctl stop "$unit"

step "kill -9 of the main process: systemd restarts it"
in_ct systemctl start "$unit"
before=$(prop InvocationID)
in_ct sh -c "kill -9 $(prop MainPID)"
wait_for 20 "restart after kill -9" restarted_since "$before"
[ "$(prop NRestarts)" -ge 1 ] || fail "NRestarts=$(prop NRestarts) after kill -9"

step "a Write stuck past WatchdogSec=2s: killed by the watchdog, restarted"
# The blocking writer posts to itself once "block" is in the working
# directory; its Write then waits for "release".
in_ct sh -c "mkdir -p /etc/systemd/system/$unit.d && cp /mnt/payload/watchdog-test.conf /etc/systemd/system/$unit.d/ &&
             cp /mnt/payload/blocking_writer.so $home/plugins/ && touch $home/block && systemctl daemon-reload"
in_ct systemctl restart "$unit"
restarts=$(prop NRestarts)
wait_for 30 "watchdog kill" journal_has "Failed with result 'watchdog'"
wait_for 20 "restart after the watchdog" restarts_above "$restarts"
journal_has 'Watchdog timeout' || fail "no watchdog timeout in the journal"
# The journal knows each line's priority: the warning about the test plugin
# with ID 0 (the server's) and the log plugin's warning-level line
# (zelkserver_log) are there at warning, the start-up lines are not; no line
# carries a time stamp of the server's own.
in_ct journalctl --no-pager -o cat -p warning -u "$unit" >"$cache/journal-warning.txt"
for line in 'plugin slow_load.so has ID 0' 'log_plugin.so: log plugin says hello'; do
    grep -q -- "$line" "$cache/journal-warning.txt" ||
        fail "\"$line\" not at priority warning: $(cat "$cache/journal-warning.txt")"
done
if grep -q 'Successfully started' "$cache/journal-warning.txt"; then fail "an info line at priority warning"; fi
head -3 "$cache/journal-warning.txt"
if journal | grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2}: '; then fail "a line with a time stamp of its own"; fi
in_ct sh -c "touch $home/release && rm -r $home/plugins/blocking_writer.so $home/block $home/release /etc/systemd/system/$unit.d &&
             systemctl daemon-reload"
in_ct systemctl stop "$unit"
in_ct systemctl reset-failed "$unit" 2>/dev/null || true

step "the camera drop-in the package ships"
in_ct sh -c "mkdir -p /etc/systemd/system/$unit.d && cp /mnt/payload/camera-access.conf /etc/systemd/system/$unit.d/ &&
             systemctl daemon-reload"
in_ct systemctl start "$unit"
expect_prop ActiveState active "with the camera drop-in"
expect_prop SupplementaryGroups video "with the camera drop-in"
expect_prop PrivateDevices no "with the camera drop-in"
in_ct sh -c "rm -r /etc/systemd/system/$unit.d && systemctl daemon-reload"
in_ct systemctl restart "$unit"

if [ -n "$media_deb" ]; then
    step "record a camera: the media package, a file as the camera, 2 s segments"
    in_ct dpkg -i /mnt/payload/zelkserver-media.deb >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -i media"; }
    [ "$(in_ct stat -c '%U:%G %a' /etc/zelkserver/cameras.conf)" = "root:zelkserver 640" ] ||
        fail "camera list: $(in_ct stat -c '%U:%G %a' /etc/zelkserver/cameras.conf)"
    # The payload is root's only: the camera's file goes where the server's user reads.
    in_ct sh -c "install -o zelkserver -g zelkserver -m 640 /mnt/payload/clip.mp4 /var/lib/zelkserver/clip.mp4 &&
                 printf '[clip]\nurl /var/lib/zelkserver/clip.mp4\n' >>/etc/zelkserver/cameras.conf &&
                 printf 'segment_seconds 2\n' >>/etc/zelkserver/segment_recorder.conf &&
                 ln -s ../plugins-available/camera.so ../plugins-available/segment_recorder.so $home/plugins/"
    in_ct systemctl restart "$unit"
    wait_for 60 "a segment closed" journal_has 'segment closed camera=clip'
    segment=$(in_ct sh -c 'ls /var/lib/zelkserver/recordings/clip-*.mp4 | head -n1')
    [ "$(in_ct stat -c %U "$segment")" = zelkserver ] || fail "$segment is not the server user's"
    in_ct cat "$segment" >"$payload/segment.mp4"
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
        "$payload/segment.mp4")
    [ "${frames:-0}" -gt 0 ] || fail "segment $segment: no frames"
    decoded=$(ffmpeg -nostdin -v error -i "$payload/segment.mp4" -f null - 2>&1)
    [ -z "$decoded" ] || fail "segment $segment does not decode: $decoded"
    echo "$segment: $frames frames"
    # The server's package cannot go while the media package needs it.
    in_ct sh -c "rm $home/plugins/camera.so $home/plugins/segment_recorder.so && dpkg -r zelkserver-media" \
        >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -r media"; }
    in_ct systemctl restart "$unit"
fi

step "a plugin that crashes in Open: the start fails, the restart runs without it"
in_ct sh -c "mkdir -p /etc/systemd/system/$unit.d && cp /mnt/payload/crash-test.conf /etc/systemd/system/$unit.d/ &&
             cp /mnt/payload/crasher.so $home/plugins/ && systemctl daemon-reload"
restarts=$(prop NRestarts)
before=$(prop InvocationID)
if in_ct systemctl restart "$unit"; then fail "the start with a plugin that crashes in Open succeeded"; fi
wait_for 30 "a restart without the crashing plugin" restarted_since "$before"
[ "$(prop NRestarts)" -gt "$restarts" ] || fail "NRestarts=$(prop NRestarts): no restart after the crash"
expect_prop ActiveState active "after the crash and restart"
journal_has 'crash: SIGSEGV in plugin crasher.so (Open, main thread), address 0x0' || fail "no crash line"
# Standard error is the journal's stream: the line's "<2>" makes it critical.
in_ct journalctl --no-pager -o cat -p crit -u "$unit" | grep -q '^crash: SIGSEGV in plugin crasher.so' ||
    fail "the crash line is not of priority critical"
journal_has 'plugin crasher.so quarantined: it crashed the server in Open (SIGSEGV) at ' || fail "no quarantine line"
# The quarantine keeps the server from being ready, and the status line says why.
wait_for 10 "STATUS= naming the quarantine" status_says 'not ready: plugin crasher.so refused at Load: quarantined: it crashed the server in Open'
echo "Status: $(prop StatusText)"
in_ct journalctl --no-pager -u "$unit" | grep -E 'crasher|Main process exited|Failed with result|Scheduled restart|Started|Starting' |
    tail -16 >"$cache/crash-restart-journal.txt"
in_ct systemctl status --no-pager "$unit" >"$cache/crash-restart-status.txt" 2>&1 || true
grep -q 'Active: active (running)' "$cache/crash-restart-status.txt" || fail "status: $(cat "$cache/crash-restart-status.txt")"
cat "$cache/crash-restart-journal.txt" "$cache/crash-restart-status.txt"
in_ct sh -c "rm -r $home/plugins/crasher.so /etc/systemd/system/$unit.d && systemctl daemon-reload &&
             runuser -u zelkserver -- $home/zelkserver --clear-quarantine"
in_ct systemctl restart "$unit"

step "exposure"
in_ct systemd-analyze security --no-pager "$unit" | tail -1

step "upgrade from the old layout: the links in /usr/lib/zelkserver/plugins move over and keep working"
# As an older package left it: the enabled plugins in a directory of the home.
in_ct sh -c "rm $home/plugins && mkdir $home/plugins && mv /etc/zelkserver/plugins-enabled/* $home/plugins/"
before=$(prop InvocationID)
in_ct dpkg -i /mnt/payload/zelkserver.deb >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -i again"; }
grep -q 'the enabled plugins now live in /etc/zelkserver/plugins-enabled' "$payload/dpkg.log" ||
    fail "the upgrade did not say where the links went: $(cat "$payload/dpkg.log")"
expect_prop ActiveState active "after the upgrade"
upgraded=$(prop InvocationID)
[ "$upgraded" != "$before" ] || fail "the upgrade did not restart the service"
[ "$(in_ct readlink $home/plugins)" = /etc/zelkserver/plugins-enabled ] || fail "the home's plugins/ is not the link"
wait_for 10 "the moved recorder link loaded" invocation_has "$upgraded" 'plugin recorder.so ID 0x00090000 loaded'

step "remove: stops it, keeps the state"
in_ct dpkg -r zelkserver >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -r"; }
expect_prop ActiveState inactive "after remove"
in_ct test -f /var/lib/zelkserver/core.xml || fail "remove deleted the state"
in_ct test -f /etc/zelkserver/mqtt_bridge.conf || fail "remove deleted the conffile"

step "purge: removes the state and the configuration, keeps the recordings and says where"
in_ct dpkg -P zelkserver >"$payload/dpkg.log" 2>&1 || { cat "$payload/dpkg.log"; fail "dpkg -P"; }
for gone in /var/lib/zelkserver/core.xml /etc/zelkserver/mqtt_bridge.conf /etc/zelkserver/plugins-enabled; do
    if in_ct test -e "$gone"; then fail "purge left $gone"; fi
done
[ -n "$(in_ct find /var/lib/zelkserver/recordings -name 'segment-*' -size +0)" ] || fail "purge deleted the recordings"
grep -q 'purge kept the recordings in /var/lib/zelkserver/recordings' "$payload/dpkg.log" ||
    fail "purge did not say where the recordings are: $(cat "$payload/dpkg.log")"
if in_ct dpkg-statoverride --list /etc/zelkserver/mqtt_bridge.conf; then fail "purge left the stat override"; fi

echo "start (with a 1.5 s Load) took $start_ms ms, stop took $stop_ms ms"
echo "systemd ok"
