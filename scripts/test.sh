#!/usr/bin/env bash
# test.sh: sets up what is missing, builds everything and runs every test: once in the Release
# build, once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# tests that run threads once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE=ON \
  -DKESTROVA_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build of the tests that run threads"
thread_tests=(core_tests files_tests main_window_test load_test stress_test commands_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TSAN=ON \
  -DKESTROVA_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target "${thread_tests[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(Binning|GridRules|MatrixClassBinned|FeatureTable|ConcatRows|CsvWrite|CsvRead|RoundTrip|AtomicReplace|.*/CsvFailures|edge_cases/GridRules|main_window_test|load_test|stress_test|commands_test)'
