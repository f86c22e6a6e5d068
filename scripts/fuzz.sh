#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each over its seed corpus for the given number of seconds (default 60).
#   bash scripts/fuzz.sh 900          # 15 minutes per target
#   bash scripts/fuzz.sh 60 fuzz_ini  # one target
# The targets work in a private temporary directory, so paths given to them are
# absolute. Crashes are written to build-fuzz/crashes/; add each as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
mkdir -p build-fuzz/crashes
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi
for t in "${targets[@]}"; do
  corpus=$PWD/build-fuzz/corpus/$t
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t ($seconds s)"
  build-fuzz/"$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$PWD"/build-fuzz/crashes/"$t"- \
    -max_len=65536 "$corpus" 2>&1 | grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|#[0-9]+ +DONE)" || true
  if ls build-fuzz/crashes/"$t"-* >/dev/null 2>&1; then
    echo "FAILED: $t found a crash:"; ls build-fuzz/crashes/"$t"-*; exit 1
  fi
done
echo "Fuzzing finished without findings."
