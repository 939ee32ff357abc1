#!/usr/bin/env bash
# bench_cli.sh: the headline job, `kestrova-cli bin` of 20,000 spectra x 5,000 peaks (processed,
# 64-bit m/z, 32-bit intensity) over 100 to 1000 with bin width 0.1, written as CSV; timed end
# to end and per stage, next to the floors of its stages measured in the same run.
# Usage: bash bench/bench_cli.sh [BUILD_DIR] [SPECTRA] [PEAKS]
set -euo pipefail
build=${1:-build}
spectra=${2:-20000}
peaks=${3:-5000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

echo "== writing the run ($spectra spectra x $peaks peaks)"
"$build/bench/bench_make_run" "$work/run.imzML" "$spectra" "$peaks"
ibd_bytes=$(stat -c %s "$work/run.ibd")
echo "run: $(stat -c %s "$work/run.imzML") bytes of XML, $ibd_bytes bytes of .ibd (the arrays)"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); calc "$e - $s"; }

echo "== the job"
cat "$work/run.ibd" >/dev/null   # into the page cache, as the job's floor assumes
start=$(date +%s.%N)
/usr/bin/time -f "%M" -o "$work/rss" "$build/kestrova-cli" bin "$work/run.imzML" -o "$work/out.csv" \
  --class tumor --min 100 --max 1000 --bin 0.1 --timings 2>"$work/stderr"
end=$(date +%s.%N)
total=$(calc "$end - $start")
cat "$work/stderr"
csv_bytes=$(stat -c %s "$work/out.csv")
rss_kib=$(cat "$work/rss")

echo "== floors"
read_floor=$(seconds cat "$work/run.ibd")
points=$((spectra * peaks))
bin_rate=$("$build/bench/bench_binning" --benchmark_filter="bm_baseline/$threads/" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/bm_baseline/ {print $7}' | tail -1)
format_rate=$(KESTROVA_BENCH_SCALE=0.25 "$build/bench/bench_files" \
  --benchmark_filter=bm_csv_format_baseline --benchmark_format=csv 2>/dev/null |
  awk -F, '/bm_csv_format_baseline/ {print $6}' | tail -1)
bin_floor=$(calc "$points / $bin_rate")
format_floor=$(calc "$csv_bytes / $format_rate")
floors=$(calc "$read_floor + $bin_floor + $format_floor")

printf 'job: %.2f s end to end, CSV %d MB\n' "$total" $((csv_bytes / 1000000))
printf 'floors: read .ibd %.2f s + binning baseline %.2f s (%s points/s on %d threads) + formatting baseline %.2f s (%s bytes/s) = %.2f s\n' \
  "$read_floor" "$bin_floor" "$bin_rate" "$threads" "$format_floor" "$format_rate" "$floors"
printf 'job / floors: %.2f (goal <= 1.5)\n' "$(calc "$total / $floors")"
printf 'peak resident memory: %d MB for a run whose arrays hold %d MB\n' $((rss_kib / 1024)) $((ibd_bytes / 1000000))
