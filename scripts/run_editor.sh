#!/usr/bin/env bash
# Installs what is needed, builds the editor and starts it. Arguments are passed on: the first
# one names a file to open at start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh editor
cmake -S . -B build-editor -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_UI=ON -DTARVO_BUILD_TESTS=OFF
cmake --build build-editor
exec ./build-editor/ui/tarvo_editor "$@"
