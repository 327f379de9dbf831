#!/usr/bin/env bash
# Starts the audio server stand-in for this user with the default world (when
# none answers on its socket yet) and shows the engine's device list.
# Usage: scripts/start-audio.sh [BUILD_DIR]
# The server keeps running in the background; its socket path is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
server=$build/platform/audio/audio-server
ctl=$build/platform/audio/audio-ctl
socket=${AUDIO_SERVER_SOCKET:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/orvane-audio/server.sock}}
socket=${socket:-/tmp/orvane-audio-$(id -u)/server.sock}
export AUDIO_SERVER_SOCKET=$socket

if ! "$ctl" list >/dev/null 2>&1; then
  mkdir -p -m 700 "${socket%/*}"
  log=${socket%/*}/server.log
  ready=$(mktemp -u)
  mkfifo -m 600 "$ready"
  "$server" --socket "$socket" --world "$root/platform/audio/worlds/default.json" --ready-fd 3 3>"$ready" \
    </dev/null >/dev/null 2>"$log" &
  # The fifo opens once the server holds its end; the line comes when the socket accepts.
  if ! timeout 10 head -n1 "$ready" >/dev/null; then
    rm -f "$ready"
    echo "start-audio: the audio server did not start (see $log)" >&2
    exit 1
  fi
  rm -f "$ready"
  echo "start-audio: audio server running (pid $!) on $socket" >&2
else
  echo "start-audio: audio server already running on $socket" >&2
fi
"$build/engine/orvane-audio-engine" list-devices
