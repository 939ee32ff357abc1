#!/usr/bin/env bash
# run_fuzz.sh: builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS,
# all at once. Inputs that crash, hang or exceed the memory limit are kept in
# fuzz/findings/<target>/; copy each into fuzz/regressions/<target>/ once it is fixed.
# Usage: bash fuzz/run_fuzz.sh [SECONDS] [TARGET ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(imzml_xml ibd_decode csv xlsx_zip xlsx_sheet xlsx_write); fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_FUZZ=ON -DKESTROVA_BUILD_APP=OFF -DKESTROVA_BUILD_TESTS=OFF \
  -DKESTROVA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz

pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "fuzz/findings/$t"
  # The working corpus grows in the build folder; the seeds in the repository stay as they are.
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix="fuzz/findings/$t/" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=clean; else result=FINDING; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/fuzz-$t.log" | grep -o '[0-9]*$' || echo 0)
  corpus=$(find "build-fuzz/corpus/$t" -type f | wc -l)
  echo "$t: $result after ${seconds} s, $runs runs, working corpus $corpus inputs (log build-fuzz/fuzz-$t.log)"
done
exit $status
