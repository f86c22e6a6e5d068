#!/usr/bin/env bash
# Every side-by-side benchmark in one command: builds an optimised kestro and the
# benchmark programs in build-release/, unpacks Postfix's smtp-sink and
# smtp-source there (never installed), then runs each pair alternately and
# prints medians and ratios. Run as root (servers on ports 25 and 110 of
# 127.0.0.211, 127.0.0.212 and 127.0.0.213).
#
#   bash bench/run-all.sh [--windows] [--reps N]
#       [--only outbound,pop3,imap,mailbox,mime,codecs,tls,sessions,bounds]
#
# With --windows the Windows build (cross-built with MinGW-w64 in
# build-win-release/, when missing or out of date) runs each pair too, under
# wine64 in a private prefix, and its figures are printed beside the Linux ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
windows=()
args=()
for arg in "$@"; do
  if [ "$arg" = --windows ]; then
    windows=(--windows-exe "$root/build-win-release/kestro.exe")
  else
    args+=("$arg")
  fi
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON \
  >/dev/null
cmake --build "$build" -j2 --target kestro CodecBench >/dev/null
if [ ${#windows[@]} -gt 0 ]; then
  cmake -S "$root" -B "$root/build-win-release" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
  cmake --build "$root/build-win-release" -j2 --target kestro >/dev/null
fi
sink=$(bash "$root/scripts/fetch-smtp-sink.sh" "$build/postfix-sink")
[ -x "$sink" ] || { echo "smtp-sink could not be unpacked" >&2; exit 1; }
exec /usr/bin/python3 "$root/bench/side_by_side.py" --kestro "$build/kestro" \
  --postfix "$build/postfix-sink" --codec-bench "$build/bench/CodecBench" \
  ${windows[@]+"${windows[@]}"} ${args[@]+"${args[@]}"}
