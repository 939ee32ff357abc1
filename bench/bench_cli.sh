#!/usr/bin/env bash
# bench_cli.sh: the headline job, `kestrova-cli bin` of 20,000 spectra x 5,000 peaks (processed,
# 64-bit m/z, 32-bit intensity) over 100 to 1000 with bin width 0.1, written as CSV; timed end
# to end and per stage, next to the floors of its stages measured in the same run.
# The files go to KESTROVA_BENCH_DIR, by default the RAM disk /dev/shm where there is one, so the
# disk does not hide the program's own time. Run it under `taskset -c 0-7` or `taskset -c 0,1`
# for a given core count. The machine may be shared: each figure is the best of a few runs.
# Usage: bash bench/bench_cli.sh [BUILD_DIR] [SPECTRA] [PEAKS]
set -euo pipefail
build=${1:-build}
spectra=${2:-20000}
peaks=${3:-5000}
repeat=${KESTROVA_BENCH_REPEAT:-3}   # the job and the read are timed this many times; the best counts
bench_dir=${KESTROVA_BENCH_DIR:-$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")}
work=$(mktemp -d "$bench_dir/kestrova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

echo "== writing the run ($spectra spectra x $peaks peaks)"
"$build/bench/bench_make_run" "$work/run.imzML" "$spectra" "$peaks"
ibd_bytes=$(stat -c %s "$work/run.ibd")
echo "run: $(stat -c %s "$work/run.imzML") bytes of XML, $ibd_bytes bytes of .ibd (the arrays)"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); calc "$e - $s"; }

echo "== the job (best of $repeat)"
cat "$work/run.ibd" >/dev/null   # into the page cache, as the job's floor assumes
total= worst=
for ((i = 0; i < repeat; ++i)); do
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$build/kestrova-cli" bin "$work/run.imzML" -o "$work/out.csv" \
    --class tumor --min 100 --max 1000 --bin 0.1 --timings 2>"$work/stderr"
  end=$(date +%s.%N)
  t=$(calc "$end - $start")
  printf 'run %d: %.2f s, %s' $((i + 1)) "$t" "$(cat "$work/stderr")"
  echo
  total=$(calc "${total:-$t} < $t ? ${total:-$t} : $t")
  worst=$(calc "(${worst:-$t} > $t) ? ${worst:-$t} : $t")
done
csv_bytes=$(stat -c %s "$work/out.csv")
rss_kib=$(cat "$work/rss")

echo "== floors"
read_floor=
for ((i = 0; i < repeat; ++i)); do
  t=$(seconds cat "$work/run.ibd")
  read_floor=$(calc "${read_floor:-$t} < $t ? ${read_floor:-$t} : $t")
done
points=$((spectra * peaks))
bin_rate=$("$build/bench/bench_binning" --benchmark_filter="bm_baseline/$threads/" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/bm_baseline/ {print $7}' | tail -1)
# The bare to_chars loop over the cells the job wrote (the run binned again in memory), and the
# writer's formatting stage over the same cells, into memory.
KESTROVA_BENCH_RUN="$work/run.imzML" "$build/bench/bench_files" \
  --benchmark_filter='bm_csv_format' --benchmark_format=csv 2>/dev/null >"$work/format.csv"
format_rate=$(awk -F, '/bm_csv_format_baseline/ {print $7}' "$work/format.csv")
format_ratio=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i ~ /vs_baseline/) c = i }
  /"bm_csv_format\// { print $c }' "$work/format.csv")
bins=$(head -1 "$work/out.csv" | tr -cd , | wc -c)
cells=$((spectra * bins))
bin_floor=$(calc "$points / $bin_rate")
format_floor=$(calc "$cells / $format_rate")
floors=$(calc "$read_floor + $bin_floor + $format_floor")

printf 'job: %.2f s end to end (worst of %d runs %.2f s), CSV %d MB\n' "$total" "$repeat" "$worst" \
  $((csv_bytes / 1000000))
printf 'floors: read .ibd %.2f s + binning baseline %.2f s (%s points/s on %d threads) + formatting baseline %.2f s (%s cells/s) = %.2f s\n' \
  "$read_floor" "$bin_floor" "$bin_rate" "$threads" "$format_floor" "$format_rate" "$floors"
printf 'formatting stage / bare to_chars loop: %.2f (goal <= 1.1)\n' "$format_ratio"
printf 'job / floors: %.2f on %d CPUs (goal <= 1.2)\n' "$(calc "$total / $floors")" "$threads"
printf 'peak resident memory: %d MB for a run whose arrays hold %d MB\n' $((rss_kib / 1024)) $((ibd_bytes / 1000000))
