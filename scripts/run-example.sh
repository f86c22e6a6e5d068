#!/usr/bin/env bash
# Builds kestro and runs its main job (ScanMode) on a copy of the bundled example
# node directory, with a local SMTP server on 127.0.0.1:2525... see README.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DKESTRO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
work=$(mktemp -d /tmp/kestro-example-XXXXXX)
cp -r examples/node/. "$work/"
echo "Example node directory: $work"
cd "$work"
"$OLDPWD/build/kestro" || true
echo "--- KESTRO.LOG"
cat KESTRO.LOG 2>/dev/null || true
