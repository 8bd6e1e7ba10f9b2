#!/usr/bin/env bash
# Installs what is needed, builds the editor and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh editor
if [ ! -f ui/CMakeLists.txt ]; then
  echo "The editor is not built yet; only the media library and its tests exist." >&2
  exit 1
fi
cmake -S . -B build-editor -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_UI=ON -DTARVO_BUILD_TESTS=OFF
cmake --build build-editor
exec ./build-editor/ui/tarvo_editor "$@"
