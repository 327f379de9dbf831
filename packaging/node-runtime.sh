#!/bin/sh
# The application bundle's Node runtime in an installation: the system's own
# node, which the package depends on. Never this script itself, which may be
# on PATH under the same name.
for node in /usr/bin/node /usr/local/bin/node "$(command -v node 2>/dev/null)" "$(command -v nodejs 2>/dev/null)"; do
  if [ -n "$node" ] && [ -x "$node" ] && ! [ "$node" -ef "$0" ]; then
    exec "$node" "$@"
  fi
done
echo "Ombrel: no Node runtime found; install nodejs" >&2
exit 127
