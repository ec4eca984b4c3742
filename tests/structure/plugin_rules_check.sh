#!/bin/sh
# Every plugin the tree builds goes through zelkserver_add_plugin (the one
# rule the SDK ships), and the server's plugin directory in the build tree
# holds plugins only: no build directory of a plugin sits inside it.
set -eu
source=$1
binary=$2
status=0

# A module library made any other way than by the rule.
found=$(cd "$source" && grep -rnE --include=CMakeLists.txt --include='*.cmake' \
  'add_library\([^ )]+ +MODULE' . | grep -v '^./packaging/ZelkServerPlugin.cmake:' | grep -v '^./build' || true)
if [ -n "$found" ]; then
  echo "plugins built without zelkserver_add_plugin:"; echo "$found"; status=1
fi

if [ -d "$binary/plugins" ]; then
  strays=$(find "$binary/plugins" -mindepth 1 -maxdepth 1 ! -name '*.so')
  if [ -n "$strays" ]; then
    echo "not plugins, in the server's plugin directory:"; echo "$strays"; status=1
  fi
fi
[ $status -eq 0 ] && echo "every plugin goes through zelkserver_add_plugin; $binary/plugins holds plugins only"
exit $status
