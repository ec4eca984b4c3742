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
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$script missing or not executable"
done
make_scratch
for command in mkdir chmod rm; do
    printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$command" >"$scratch/$command"
done
# `systemctl is-enabled` answers as STUB_ENABLED says.
printf '#!/bin/sh\necho "systemctl $*" >>"$STUB_LOG"\n[ "$1" != is-enabled ] || [ "$STUB_ENABLED" = yes ]\n' \
    >"$scratch/systemctl"
chmod +x "$scratch/mkdir" "$scratch/chmod" "$scratch/rm" "$scratch/systemctl"

# run SCRIPT ARGS... -> the commands it ran, one a line
run() {
    : >"$scratch/calls.log"
    STUB_LOG="$scratch/calls.log" STUB_ENABLED=${enabled:-yes} PATH="$scratch" \
        /bin/sh -e "$control/$1" "$2" "${3:-}" || fail "$1 $2 $3 failed"
    cat "$scratch/calls.log"
}
install=$(run postinst configure "")
upgrade=$(run postinst configure 0.0.1)
disabled=$(enabled=no run postinst configure 0.0.1)
stop=$(run prerm remove)
keep=$(run prerm upgrade 0.2.0)
remove=$(run postrm remove)
purge=$(run postrm purge)

echo "$install" | grep -qx 'mkdir -p /var/lib/zelkserver/recordings' ||
    fail "postinst does not create the state directory: $install"
case "$remove" in *"rm "*) fail "postrm remove deletes: $remove" ;; esac
echo "$purge" | grep -qx 'rm -rf /var/lib/zelkserver' || fail "postrm purge keeps the state: $purge"
case "$keep" in *stop*) fail "prerm upgrade stops the service: $keep" ;; esac
if [ "$systemd" = without ]; then
    for calls in "$install" "$upgrade" "$stop" "$remove" "$purge"; do
        case "$calls" in *systemctl*) fail "systemctl called without systemd: $calls" ;; esac
    done
else
    echo "$install" | grep -qx 'systemctl enable --now zelkserver.service' || fail "install does not start: $install"
    echo "$upgrade" | grep -qx 'systemctl restart zelkserver.service' || fail "upgrade does not restart: $upgrade"
    case "$disabled" in *restart*) fail "upgrade restarts a disabled service: $disabled" ;; esac
    echo "$stop" | grep -qx 'systemctl stop zelkserver.service' || fail "prerm does not stop: $stop"
    echo "$remove" | grep -qx 'systemctl daemon-reload' || fail "postrm remove does not reload: $remove"
fi
echo "maintainer scripts ok ($systemd systemd)"
