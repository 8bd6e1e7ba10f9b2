#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UBSan, runs every test, then builds
# the fuzz targets and runs each for a fixed time from its seeds (FUZZ_SECONDS, FUZZ_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh editor fuzz
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON -DTARVO_BUILD_BENCH=ON -DTARVO_BUILD_UI=ON
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# The fuzz targets, built with clang, each run for a fixed time from its seeds.
bash scripts/run_fuzz.sh "$build/fixtures"
