#!/usr/bin/env bash
# The main job: installs, builds, and runs the engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
./build/engine/orvane-audio-engine list-devices
