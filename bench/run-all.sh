#!/usr/bin/env bash
# Every side-by-side benchmark in one command: builds an optimised kestro and the
# benchmark programs in build-release/, unpacks Postfix's smtp-sink and
# smtp-source there (never installed), then runs each pair alternately and
# prints medians and ratios. Run as root (servers on ports 25 and 110 of
# 127.0.0.211, 127.0.0.212 and 127.0.0.213).
#
#   bash bench/run-all.sh [--reps N] [--only outbound,pop3,mailbox,mime,codecs,tls]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON \
  >/dev/null
cmake --build "$build" -j2 --target kestro CodecBench >/dev/null
sink=$(bash "$root/scripts/fetch-smtp-sink.sh" "$build/postfix-sink")
[ -x "$sink" ] || { echo "smtp-sink could not be unpacked" >&2; exit 1; }
exec /usr/bin/python3 "$root/bench/side_by_side.py" --kestro "$build/kestro" \
  --postfix "$build/postfix-sink" --codec-bench "$build/bench/CodecBench" "$@"
