# lib.sh - helpers shared by the install and package tests (sourced).
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A fresh temporary directory, removed when the test ends.
make_scratch() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelk-install.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
}

# install_to_scratch BUILD [cmake --install options]: a fresh scratch
# directory with BUILD installed into $scratch/root (set as root).
install_to_scratch() {
    _build=$1
    shift
    make_scratch
    root=$scratch/root
    DESTDIR=$root cmake --install "$_build" "$@" >"$scratch/install.log" ||
        { cat "$scratch/install.log" >&2; fail "cmake --install"; }
}

expect_file() { [ -f "$1" ] && [ ! -L "$1" ] || fail "missing file $1"; }
expect_dir() { [ -d "$1" ] && [ ! -L "$1" ] || fail "missing directory $1"; }
expect_link() {
    [ -L "$1" ] || fail "$1 is not a symlink"
    [ "$(readlink "$1")" = "$2" ] || fail "$1 points to $(readlink "$1"), not $2"
}
expect_in() { grep -q -- "$2" "$1" || fail "$1 lacks \"$2\""; }
expect_not_in() { if grep -q -- "$2" "$1"; then fail "$1 holds \"$2\""; fi; }

# Points the home's state links (core.xml, quarantine.state, recordings), which name the
# system's /var/lib/zelkserver, at a state directory inside root instead, so
# a test run never touches the machine's own state. The core.xml link is left
# dangling: the first start must create its target.
relink_state() {
    _home=$1
    _state=$2
    expect_link "$_home/core.xml" /var/lib/zelkserver/core.xml
    expect_link "$_home/quarantine.state" /var/lib/zelkserver/quarantine.state
    expect_link "$_home/recordings" /var/lib/zelkserver/recordings
    mkdir -p "$_state/recordings"
    rm -f "$_state/core.xml" "$_home/core.xml" "$_home/quarantine.state" "$_home/recordings"
    ln -s "$_state/core.xml" "$_home/core.xml"
    ln -s "$_state/quarantine.state" "$_home/quarantine.state"
    ln -s "$_state/recordings" "$_home/recordings"
}

# run_server HOME LOG PATTERN...: runs HOME/zelkserver in the foreground until
# every PATTERN has appeared in its output (30 s at most), then ends its
# standard input, which stops it; the exit status must be 0.
run_server() {
    _home=$1
    _log=$2
    shift 2
    fifo="$_log.stdin"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$_home/zelkserver" -d <"$fifo" >"$_log" 2>&1 &
    server_pid=$!
    exec 9>"$fifo"
    deadline=$(($(date +%s) + 30))
    for pattern in "$@"; do
        until grep -q -- "$pattern" "$_log"; do
            kill -0 "$server_pid" 2>/dev/null || { cat "$_log" >&2; fail "server ended before \"$pattern\""; }
            [ "$(date +%s)" -lt "$deadline" ] || { exec 9>&-; cat "$_log" >&2; fail "no \"$pattern\" within 30 s"; }
            sleep 0.1
        done
    done
    exec 9>&-
    status=0
    wait "$server_pid" || status=$?
    rm -f "$fifo"
    [ "$status" -eq 0 ] || { cat "$_log" >&2; fail "server exited with $status"; }
}

# Enables a plugin the way an operator does: a symlink into plugins/.
enable_plugin() {
    ln -s "../plugins-available/$2" "$1/plugins/$2"
}
