#!/bin/sh
# maintainer_scripts.sh CONTROL with|without - runs the server package's
# postinst, prerm and postrm (extracted into CONTROL) for each case dpkg calls
# them in, with every command they may call stubbed out (a call to anything
# else fails the script), and checks what they did where systemd runs (with)
# or does not (without).
. "$(dirname "$0")/lib.sh"
control=$1
systemd=$2
case $systemd in
with) [ -d /run/systemd/system ] || fail "systemd's /run/systemd/system missing" ;;
without) [ ! -d /run/systemd/system ] || fail "systemd runs here" ;;
*) fail "usage: $0 CONTROL with|without" ;;
esac
for script in preinst postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$script missing or not executable"
done
make_scratch
# stub NAME [SHELL LINE]: logs its call, then runs the line (its answer).
stub() {
    printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n%s\n' "$1" "${2:-}" >"$scratch/$1"
    chmod +x "$scratch/$1"
}
for command in mkdir chmod chown rm useradd; do stub "$command"; done
# The machine as each case sets it: whether the unit is enabled, the user
# exists, who owns the state directory, whether the bridge file's owner and
# mode are already overridden.
stub systemctl '[ "$1" != is-enabled ] || [ "$STUB_ENABLED" = yes ]'
stub getent '[ "$STUB_USER" = yes ]'
stub stat 'echo "$STUB_OWNER"'
stub dpkg-statoverride '[ "$1" != --list ] || [ "$STUB_OVERRIDE" = yes ]'

# run SCRIPT ARGS... -> the commands it ran, one a line; what it printed goes
# to $scratch/said.log
run() {
    : >"$scratch/calls.log"
    STUB_LOG="$scratch/calls.log" STUB_ENABLED=${enabled:-yes} STUB_USER=${user:-no} \
        STUB_OWNER=${owner:-root} STUB_OVERRIDE=${override:-no} PATH="$scratch" \
        /bin/sh -e "$control/$1" "$2" "${3:-}" >"$scratch/said.log" || fail "$1 $2 $3 failed"
    cat "$scratch/calls.log"
}
said() { cat "$scratch/said.log"; }
install=$(run postinst configure "")
install_said=$(said)
upgrade=$(user=yes owner=zelkserver override=yes run postinst configure 0.0.1)
disabled=$(user=yes owner=zelkserver override=yes enabled=no run postinst configure 0.0.1)
stop=$(run prerm remove)
stop_said=$(said)
keep=$(run prerm upgrade 0.2.0)
remove=$(run postrm remove)
purge=$(override=yes run postrm purge)
purge_unset=$(run postrm purge)

# The user, its state directory and the bridge file's permissions.
echo "$install" | grep -qx 'mkdir -p /var/lib/zelkserver/recordings' ||
    fail "postinst does not create the state directory: $install"
echo "$install" | grep -q '^useradd --system .*--home-dir /var/lib/zelkserver .* zelkserver$' ||
    fail "postinst does not create the system user: $install"
case "$upgrade" in *useradd*) fail "postinst creates an existing user again: $upgrade" ;; esac
echo "$install" | grep -qx 'chown -R zelkserver:zelkserver /var/lib/zelkserver' ||
    fail "postinst does not hand a root-owned state directory to the user: $install"
case "$upgrade" in *"chown -R"*) fail "postinst walks the user's own state directory again: $upgrade" ;; esac
echo "$upgrade" | grep -qx 'chown zelkserver:zelkserver /var/lib/zelkserver /var/lib/zelkserver/recordings' ||
    fail "postinst does not own the state directories: $upgrade"
for config in mqtt_bridge.conf status_http.conf; do
    echo "$install" | grep -qx "dpkg-statoverride --update --add root zelkserver 0640 /etc/zelkserver/$config" ||
        fail "postinst leaves $config readable by all: $install"
    echo "$purge" | grep -qx "dpkg-statoverride --remove /etc/zelkserver/$config" ||
        fail "postrm purge keeps the override of $config: $purge"
done
case "$upgrade" in *"--add"*) fail "postinst replaces an existing override: $upgrade" ;; esac
case "$purge_unset" in *"--remove"*) fail "postrm purge removes a missing override: $purge_unset" ;; esac

case "$remove" in *"rm "*) fail "postrm remove deletes: $remove" ;; esac
# Purge keeps the recordings (the real purge, under systemd, shows the rest
# of the state going); the enabled plugins' links go with the configuration.
echo "$purge" | grep -qx 'rm -rf /var/lib/zelkserver' && fail "postrm purge deletes the recordings: $purge"
echo "$purge" | grep -qx 'rm -rf /etc/zelkserver/plugins-enabled' || fail "postrm purge keeps the enabled links: $purge"
case "$keep" in *stop*) fail "prerm upgrade stops the service: $keep" ;; esac
if [ "$systemd" = without ]; then
    for calls in "$install" "$upgrade" "$stop" "$remove" "$purge"; do
        case "$calls" in *systemctl*) fail "systemctl called without systemd: $calls" ;; esac
    done
    # One line each, saying how to start (and stop) the server by hand.
    [ "$(echo "$install_said" | wc -l)" -eq 1 ] && echo "$install_said" |
        grep -q 'systemd is not running.*/usr/lib/zelkserver/zelkserver --foreground' ||
        fail "postinst without systemd says: $install_said"
    [ "$(echo "$stop_said" | wc -l)" -eq 1 ] && echo "$stop_said" | grep -q 'systemd is not running' ||
        fail "prerm without systemd says: $stop_said"
else
    echo "$install" | grep -qx 'systemctl enable --now zelkserver.service' || fail "install does not start: $install"
    echo "$upgrade" | grep -qx 'systemctl restart zelkserver.service' || fail "upgrade does not restart: $upgrade"
    case "$disabled" in *restart*) fail "upgrade restarts a disabled service: $disabled" ;; esac
    echo "$stop" | grep -qx 'systemctl stop zelkserver.service' || fail "prerm does not stop: $stop"
    echo "$remove" | grep -qx 'systemctl daemon-reload' || fail "postrm remove does not reload: $remove"
    [ -z "$install_said$stop_said" ] || fail "the scripts talk where systemd runs: $install_said $stop_said"
fi
echo "maintainer scripts ok ($systemd systemd)"
