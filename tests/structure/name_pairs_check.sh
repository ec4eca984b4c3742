#!/bin/sh
# The name-pairs script passes the server's own tree, and on a small tree with
# a header in one folder and its namesake source in another it fails naming them.
set -eu
script=$1
tree=$2

"$script" "$tree"

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/core" "$fixture/app" "$fixture/bench"
touch "$fixture/core/options.h" "$fixture/app/options.cpp" "$fixture/bench/main.cpp" "$fixture/app/main.cpp"
if out=$("$script" "$fixture"); then
  echo "name-pairs passed a header and source split over two folders"; exit 1
fi
case "$out" in
  "options: app/options.cpp core/options.h") ;;
  *) echo "name-pairs did not name exactly the split pair:"; echo "$out"; exit 1 ;;
esac
echo "name pairs: every header sits beside its namesake source"
