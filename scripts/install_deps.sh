#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; with "editor", also those of
# the editor (the "bad" GStreamer plugins hold the MPEG program- and transport-stream
# demultiplexers and the MPEG video parser); with "fuzz", clang with the run-time libraries of
# its fuzzer and sanitizers. Groups may be combined ("editor fuzz"). Packages already present
# are not asked for again. The test streams also come from the DVD authoring tools and
# GStreamer's command line (its MP4 demultiplexer in "good", its program-stream multiplexer in
# "bad").
set -euo pipefail
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev ffmpeg mjpegtools python3
      dvdauthor gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)
for group in "$@"; do
  case $group in
    editor)
      pkgs+=(qt6-base-dev libgl-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
             gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
             gstreamer1.0-plugins-bad) ;;
    fuzz)
      pkgs+=(clang libclang-rt-14-dev) ;;
    *)
      echo "install_deps.sh: unknown group $group" >&2
      exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
