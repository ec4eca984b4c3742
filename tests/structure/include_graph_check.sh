#!/bin/sh
# The include-graph script on the server's own tree passes, and on a small tree
# with every kind of circle it fails and names each one.
set -eu
script=$1
tree=$2
fixture=$(dirname "$0")/circle_tree

"$script" "$tree"

if out=$("$script" "$fixture"); then
  echo "include-graph passed a tree with circles:"; echo "$out"; exit 1
fi
for expected in "core <-> pluginhost" "supervision/clock <-> supervision/scheduler" "include/zelkserver/api.h -> core/core.h"; do
  case "$out" in
    *"$expected"*) ;;
    *) echo "include-graph did not name: $expected"; echo "$out"; exit 1 ;;
  esac
done
echo "include graph: no circle in the tree; the fixture's circles are found"
