#!/usr/bin/env bash
# bench_big_run.sh: a big run, 200,000 spectra x 1,000 peaks (processed, 64-bit m/z, 32-bit
# intensity: a 2.4 GB .ibd), written with the project's writer and binned by `kestrova-cli bin`
# to CSV. Prints the time, the stage times and the peak resident memory against the size of
# the arrays, to show that the job's memory stays bounded. Not part of CI: it needs about
# 2.4 GB for the run and as much again for the table in the work folder.
# Usage: bash bench/bench_big_run.sh [BUILD_DIR] [SPECTRA] [PEAKS] [BIN_WIDTH] [WORK_DIR]
set -euo pipefail
build=${1:-build}
spectra=${2:-200000}
peaks=${3:-1000}
bin=${4:-1}
if [[ -n "${5:-}" ]]; then
  work=$5
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

need_kib=$(( spectra * peaks * 12 * 2 / 1024 + 1048576 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if (( free_kib < need_kib )); then
  echo "bench_big_run: $work has $((free_kib / 1024)) MiB free, the run needs about $((need_kib / 1024)) MiB" >&2
  exit 1
fi

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

if [[ ! -f "$work/run.imzML" ]]; then
  echo "== writing the run ($spectra spectra x $peaks peaks)"
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss_write" "$build/bench/bench_make_run" "$work/run.imzML" "$spectra" "$peaks"
  end=$(date +%s.%N)
  printf 'written in %s s, peak resident memory %d MB\n' "$(calc "$end - $start")" $(( $(cat "$work/rss_write") / 1024 ))
fi
xml_bytes=$(stat -c %s "$work/run.imzML")
ibd_bytes=$(stat -c %s "$work/run.ibd")
echo "run: $((xml_bytes / 1000000)) MB of XML, $((ibd_bytes / 1000000)) MB of .ibd"

echo "== kestrova-cli bin --min 100 --max 1000 --bin $bin on $(nproc) CPUs"
start=$(date +%s.%N)
/usr/bin/time -v -o "$work/time_v" "$build/kestrova-cli" bin "$work/run.imzML" -o "$work/out.csv" \
  --class big --min 100 --max 1000 --bin "$bin" --timings 2>"$work/stderr"
end=$(date +%s.%N)
cat "$work/stderr"
rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time_v")
csv_bytes=$(stat -c %s "$work/out.csv")
printf 'job: %s s end to end, CSV %d MB\n' "$(calc "$end - $start")" $((csv_bytes / 1000000))
grep -E 'Elapsed|User time|System time|Percent of CPU' "$work/time_v" | sed 's/^\s*/time -v: /'
printf 'peak resident memory: %d MB for a run whose arrays hold %d MB (%s%%)\n' \
  $((rss_kib / 1024)) $((ibd_bytes / 1000000)) "$(calc "$rss_kib * 1024 * 100 / $ibd_bytes")"
