# nspawn.sh - boots a real systemd in a container and drives it (sourced).
#
# boot_container TREE PAYLOAD: systemd-nspawn --boot of TREE (a Debian tree
# with systemd), read-only PAYLOAD at /mnt/payload, no network but loopback.
# It runs in a mount namespace of its own with a private /run (nspawn keeps
# its state there) and a cgroup of its own; --volatile=overlay leaves TREE
# untouched. Sets CT_LEADER (the container's init, for nsenter). Returns 1
# with the console in $CT_WORK/console.log when it does not come up.
# in_ct COMMAND...: runs a command inside the container.
# stop_container: powers it off (or kills its init), removes the cgroup.
CT_WORK= CT_NSPAWN= CT_LEADER= CT_CGROUP=

# The cgroup hierarchies a container needs one of its own in: the named
# systemd one and the unified one on a hybrid layout, else the unified root.
ct_cgroup_roots() {
    if [ -d /sys/fs/cgroup/unified ]; then
        echo /sys/fs/cgroup/systemd /sys/fs/cgroup/unified
    else
        echo /sys/fs/cgroup
    fi
}
ct_unified_root() { [ -d /sys/fs/cgroup/unified ] && echo /sys/fs/cgroup/unified || echo /sys/fs/cgroup; }

boot_container() {
    _tree=$1
    _payload=$2
    CT_WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelk-nspawn.XXXXXX")
    CT_CGROUP=zelk-nspawn-$$
    for _root in $(ct_cgroup_roots); do mkdir "$_root/$CT_CGROUP" || return 1; done
    unshare --mount --propagation private sh -c '
        for root in $3; do echo $$ >"$root/$4/cgroup.procs" || exit 1; done
        mount -t tmpfs -o mode=755 tmpfs /run || exit 1
        exec systemd-nspawn --quiet --boot --directory="$1" --volatile=overlay \
            --machine=zelktest --register=no --keep-unit --private-network \
            --console=read-only --bind-ro="$2":/mnt/payload
    ' sh "$_tree" "$_payload" "$(ct_cgroup_roots)" "$CT_CGROUP" </dev/null >"$CT_WORK/console.log" 2>&1 &
    CT_NSPAWN=$!
    _procs=$(ct_unified_root)/$CT_CGROUP/payload/init.scope/cgroup.procs
    _tries=0
    while [ $_tries -lt 300 ]; do
        CT_LEADER=$(head -n1 "$_procs" 2>/dev/null || true)
        [ -n "$CT_LEADER" ] && [ -S "/proc/$CT_LEADER/root/run/systemd/private" ] && break
        kill -0 "$CT_NSPAWN" 2>/dev/null || return 1
        _tries=$((_tries + 1))
        sleep 0.1
    done
    [ -n "$CT_LEADER" ] || return 1
    _state=$(timeout 60 nsenter -t "$CT_LEADER" -a systemctl is-system-running --wait || true)
    case $_state in running | degraded) return 0 ;; esac
    echo "container state: $_state" >>"$CT_WORK/console.log"
    return 1
}

in_ct() { nsenter -t "$CT_LEADER" -a "$@"; }

stop_container() {
    if [ -n "$CT_NSPAWN" ] && kill -0 "$CT_NSPAWN" 2>/dev/null; then
        [ -z "$CT_LEADER" ] || timeout 20 nsenter -t "$CT_LEADER" -a systemctl poweroff 2>/dev/null || true
        _tries=0
        while kill -0 "$CT_NSPAWN" 2>/dev/null && [ $_tries -lt 150 ]; do _tries=$((_tries + 1)); sleep 0.1; done
        # Still up: end the container's init (its whole pid namespace), never
        # nspawn alone, which would orphan the container.
        if kill -0 "$CT_NSPAWN" 2>/dev/null; then
            [ -z "$CT_LEADER" ] || kill -KILL "$CT_LEADER" 2>/dev/null || true
            _tries=0
            while kill -0 "$CT_NSPAWN" 2>/dev/null && [ $_tries -lt 100 ]; do _tries=$((_tries + 1)); sleep 0.1; done
            kill -KILL "$CT_NSPAWN" 2>/dev/null || true
        fi
    fi
    [ -z "$CT_NSPAWN" ] || wait "$CT_NSPAWN" 2>/dev/null || true
    if [ -n "$CT_CGROUP" ]; then
        for _root in $(ct_cgroup_roots); do
            [ -d "$_root/$CT_CGROUP" ] && find "$_root/$CT_CGROUP" -depth -type d -exec rmdir {} \; 2>/dev/null
        done
    fi
    [ -z "$CT_WORK" ] || rm -rf "$CT_WORK"
    CT_NSPAWN= CT_LEADER= CT_CGROUP= CT_WORK=
}
