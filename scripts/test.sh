#!/usr/bin/env bash
# Builds and runs the whole test suite: once as a normal build, once as the
# Windows build under Wine, once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
# The Windows build, cross-built with MinGW-w64: its unit tests under Wine and
# its zip. Built before the Linux tests run, which run it end to end too.
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TESTS=ON >/dev/null
cmake --build build-win -j "$jobs"
(cd build-win && ctest --output-on-failure --no-tests=error -j "$jobs" && cpack -G ZIP >/dev/null)
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_TESTS=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs")
# Every fuzz target for a short while over its seed corpus (longer runs: README).
bash scripts/fuzz.sh 10
echo "All tests passed."
