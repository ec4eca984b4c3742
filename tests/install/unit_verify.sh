#!/bin/sh
# unit_verify.sh BUILD - systemd-analyze verify on the installed unit, inside
# a temporary root holding the installed server and the machine's own units.
# Exits 77 (skipped) where systemd-analyze is missing.
. "$(dirname "$0")/lib.sh"
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed"; exit 77; }
[ -d /lib/systemd/system ] || { echo "no systemd units on this machine"; exit 77; }
install_to_scratch "$build" --component server
units=$root/lib/systemd/system
cp -rn /lib/systemd/system/. "$units/"
# ExecReload= runs the system's shell, which a real root has.
mkdir -p "$root/bin" && cp /bin/sh "$root/bin/sh"
status=0
# Documentation= names the manual page: man finds it in the installed tree.
MANPATH="$root/usr/share/man" systemd-analyze --root="$root" verify "$units/zelkserver.service" >"$scratch/verify.log" 2>&1 || status=$?
# verify reports bad settings on its output, some of them without failing.
if [ $status -ne 0 ] || grep -q zelkserver "$scratch/verify.log"; then
    cat "$scratch/verify.log" >&2
    fail "systemd-analyze verify rejects the unit"
fi
echo "unit ok"
