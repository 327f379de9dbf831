#!/usr/bin/env bash
# Starts the audio server stand-in for this user with the default world (when
# none answers on its socket yet) and shows the engine's device list.
# Usage: scripts/start-audio.sh [BUILD_DIR]
# The server keeps running in the background; its socket path is printed.
#
# The socket's folder is made private (mode 0700) here, or must already be a
# real folder of this user with that mode: anything else (another user's
# folder, a symbolic link, a folder others may enter) ends the script with
# exit code 1 before it writes anything. Its log and the readiness fifo are
# made fresh inside that folder, never through a link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
server=$build/platform/audio/audio-server
ctl=$build/platform/audio/audio-ctl
socket=${AUDIO_SERVER_SOCKET:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/orvane-audio/server.sock}}
socket=${socket:-/tmp/orvane-audio-$(id -u)/server.sock}
export AUDIO_SERVER_SOCKET=$socket

refuse() {
  echo "start-audio: $*" >&2
  exit 1
}

# Makes the folder (only its last part: the parent must exist) or checks the
# one that is there.
private_folder() {
  local dir=$1
  [[ $dir == */* ]] || dir=./$dir
  mkdir -m 700 "$dir" 2>/dev/null || true
  [[ ! -L $dir ]] || refuse "$dir is a symbolic link; refusing to use it"
  [[ -d $dir ]] || refuse "$dir is not a folder and cannot be made"
  local owner mode
  owner=$(stat -c %u "$dir")
  mode=$(stat -c %a "$dir")
  [[ $owner == "$(id -u)" ]] || refuse "$dir belongs to another user (uid $owner); refusing to use it"
  [[ $mode == 700 ]] || refuse "$dir has mode $mode, not 700; refusing to use it"
}

if ! "$ctl" list >/dev/null 2>&1; then
  dir=${socket%/*}
  [[ $socket == */* ]] || dir=.
  private_folder "$dir"
  log=$dir/server.log
  ready=$dir/ready.$$
  # Fresh files only: noclobber refuses to open anything already there, and
  # in a folder only this user may write nothing appears between rm and open.
  rm -f -- "$log" "$ready"
  mkfifo -m 600 "$ready"
  set -o noclobber
  "$server" --socket "$socket" --world "$root/platform/audio/worlds/default.json" --ready-fd 3 3>"$ready" \
    </dev/null >/dev/null 2>"$log" &
  set +o noclobber
  # The fifo opens once the server holds its end; the line comes when the socket accepts.
  if ! timeout 10 head -n1 "$ready" >/dev/null; then
    rm -f -- "$ready"
    echo "start-audio: the audio server did not start (see $log)" >&2
    exit 1
  fi
  rm -f -- "$ready"
  echo "start-audio: audio server running (pid $!) on $socket" >&2
else
  echo "start-audio: audio server already running on $socket" >&2
fi
"$build/engine/orvane-audio-engine" list-devices
