#!/usr/bin/env bash
# The main job: installs, builds, and runs the desktop application OrvaneAudio
# from its bundle, on a private audio server (the session's PipeWire graph when
# one answers, else a default world; with the virtual microphone plug-in when
# it has been built) and private desktop services (the X11 backend on the
# display, so type-text pastes into the real desktop).
#
# With a display (DISPLAY set) the application keeps running until it is quit.
# Without one it runs on a virtual display (Xvfb), saves a screenshot of its
# window once the hub's page has loaded, prints where, quits and ends.
# ORVANE_BUILD_DIR picks another build tree (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
app=$build/bundle/apps/OrvaneAudio.app/Contents/MacOS/OrvaneAudio
hub_log=${XDG_STATE_HOME:-$HOME/.local/state}/Kalvun/hub.log
screenshot=${ORVANE_SCREENSHOT:-$build/ombrel-window.png}

say() { echo "run: $*" >&2; }

# Polls a command every 0.2 s for at most $1 seconds.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# ---- inside the audio server's and the session bus's environment ----------
# Processes of the session (the virtual display, the application); global, as
# the EXIT trap runs after run_session has returned.
pids=()
cleanup_session() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

run_session() {
  trap cleanup_session EXIT

  # The devices that the private audio server offers, as the hub will see them.
  if [[ -n ${AUDIO_SERVER_SOCKET:-} ]]; then
    say "audio devices:"
    "$build/engine/orvane-audio-engine" list-devices >&2 || true
  fi

  local headless=0
  if [[ -z ${DISPLAY:-} ]]; then
    headless=1
    # The fifo lives in a folder of its own (mktemp -d makes it 0700), never
    # at a guessable name in /tmp.
    local fifo_dir fifo
    fifo_dir=$(mktemp -d)
    fifo=$fifo_dir/display
    mkfifo -m 600 "$fifo"
    Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
    pids+=($!)
    local number
    read -r -t 15 number <"$fifo" || true
    rm -rf "$fifo_dir"
    [[ -n $number ]] || { say "the virtual display did not start"; return 1; }
    export DISPLAY=:$number
    say "no display: running on the virtual display $DISPLAY"
  fi

  # Desktop services for type-text and check-accessibility: the daemon picks
  # the backend for this session (the compositor's route in a Wayland
  # session, X11 on this display otherwise), the stand-in when none answers.
  local desktop_services=$build/platform/desktop/desktop-services
  if [[ -x $desktop_services && -n ${ORVANE_RUN_WORK:-} ]]; then
    local desktop_dir=$ORVANE_RUN_WORK/desktop
    mkdir -m 700 "$desktop_dir"
    export DESKTOP_SERVICES_SOCKET=$desktop_dir/socket
    "$desktop_services" --socket "$DESKTOP_SERVICES_SOCKET" >"$desktop_dir/out" 2>"$desktop_dir/err" &
    pids+=($!)
    if wait_until 10 grep -q '^READY' "$desktop_dir/out"; then
      say "desktop services: $(sed -n 's/^desktop-services: serving //p' "$desktop_dir/err" | head -n 1)"
    else
      say "desktop services did not start: $(head -n 1 "$desktop_dir/err")"
    fi
  fi

  local log_lines=0
  [[ -f $hub_log ]] && log_lines=$(wc -l <"$hub_log")
  "$app" &
  local app_pid=$!
  if ((headless == 0)); then
    say "OrvaneAudio is running (pid $app_pid); quit it from its menu or with Ctrl+Q"
    wait "$app_pid"
    return
  fi
  pids=("$app_pid" "${pids[@]}")

  window_shown() { xdotool search --onlyvisible --name '^Ombrel$' >/dev/null 2>&1; }
  page_requested() { tail -n +"$((log_lines + 1))" "$hub_log" 2>/dev/null | grep -q 'request GET /$'; }
  if ! wait_until 60 window_shown; then
    say "the window did not appear within 60 s"
    return 1
  fi
  # The page request shows in the hub's log when the application started the
  # hub itself; a hub that was already running keeps its own log.
  wait_until 20 page_requested || say "no page request seen in $hub_log (a hub may already have been running)"
  sleep 3  # the page's first requests and its rendering
  local window
  window=$(xdotool search --onlyvisible --name '^Ombrel$' | head -n 1)
  import -window "$window" "$screenshot"
  echo "Screenshot of the OrvaneAudio window: $screenshot"

  # Quit as the Quit item does; the application stops the hub it started.
  kill -TERM "$app_pid"
  local status=0
  wait "$app_pid" || status=$?
  pids=("${pids[@]:1}")
  say "OrvaneAudio ended with status $status"
  return "$status"
}

if [[ ${1:-} == --session ]]; then
  run_session
  exit
fi

# ---- main -----------------------------------------------------------------
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh "$build"

work=$(mktemp -d /tmp/ombrel-run-XXXXXX)
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT

# Desktop services start inside the session, once its display is known.
export ORVANE_RUN_WORK=$work

session=(bash "$root/scripts/run.sh" --session)
# A session bus for the application's single-instance activation.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  session=(dbus-run-session -- "${session[@]}")
fi
# The audio server, with the virtual microphone: on the desktop's PipeWire
# when one answers in this session, else on the default simulated world.
# ORVANE_AUDIO=pipewire or ORVANE_AUDIO=simulated forces either.
audio_run=$build/platform/audio/audio-run
if [[ -x $audio_run ]]; then
  audio_choice=${ORVANE_AUDIO:-auto}
  if [[ $audio_choice == auto ]]; then
    audio_choice=simulated
    timeout 5 pw-cli info 0 >/dev/null 2>&1 && audio_choice=pipewire
  fi
  case $audio_choice in
    pipewire)
      say "audio: the PipeWire graph of this session (audio-server --pipewire)"
      audio_args=(--pipewire) ;;
    simulated)
      say "audio: the simulated world of platform/audio/worlds/default.json (no PipeWire answered, or ORVANE_AUDIO=simulated)"
      audio_args=(--world "$root/platform/audio/worlds/default.json") ;;
    *)
      say "ORVANE_AUDIO must be pipewire or simulated, not '$audio_choice'"
      exit 2 ;;
  esac
  [[ -d $build/bundle/plugins ]] && audio_args+=(--plugins "$build/bundle/plugins")
  session=("$audio_run" "${audio_args[@]}" -- "${session[@]}")
else
  say "no audio server stand-in in this build; the engine will report every device call as failed"
fi
"${session[@]}"
