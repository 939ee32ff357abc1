#!/usr/bin/env bash
# run.sh: sets up what is missing, builds Kestrova and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kestrova kestrova-cli
exec ./build/kestrova
