#!/usr/bin/env bash
# workflow_test.sh: runs workflow/Snakefile on the demo runs and checks its tables against the
# ones kestrova-cli gives by hand, its order of classes and runs, and its stop on a failed run.
# Usage: workflow_test.sh KESTROVA_CLI SNAKEFILE
set -euo pipefail
cli=$1
snakefile=$2
command -v snakemake >/dev/null || { echo "FAIL: snakemake is needed (scripts/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# Two classes; the class and run names are chosen so that neither creation order nor a
# case-blind sort gives the order by name (healthy before tumor; B2 before a1 in tumor).
"$cli" demo "$work/demo" >/dev/null
mkdir -p "$work/runs/tumor" "$work/runs/healthy" "$work/runs/notes"
# The two tumor runs differ, so their order shows in the combined table.
for pair in a1:tissue_b B2:tissue_a; do
  cp "$work/demo/${pair#*:}.imzML" "$work/runs/tumor/${pair%%:*}.imzML"
  cp "$work/demo/${pair#*:}.ibd" "$work/runs/tumor/${pair%%:*}.ibd"
done
cp "$work/demo/tissue_b.imzML" "$work/runs/healthy/h.imzML"
cp "$work/demo/tissue_b.ibd" "$work/runs/healthy/h.ibd"
echo "not a run" >"$work/runs/notes/readme.txt"

grid=(--min 600 --max 1000 --bin 0.5 --normalize)
snake() { (cd "$work" && snakemake -s "$snakefile" --cores 2 --quiet "$@" >"$work/snake.log" 2>&1); }

snake -p --config runs="$work/runs" out="$work/out" min=600 max=1000 bin=0.5 normalize=true cli="$cli" \
  || { cat "$work/snake.log"; fail "the workflow failed"; }
# Each of the five jobs asks for 4 threads, is given the 2 cores there are, and says so.
[ "$(grep -c -- "kestrova-cli .* --threads 2$" "$work/snake.log")" = 5 ] \
  || { cat "$work/snake.log"; fail "not every job was given --threads 2"; }

# By hand, in the order the workflow promises: healthy/h, tumor/B2, tumor/a1.
"$cli" bin "$work/runs/healthy/h.imzML" -o "$work/h.csv" --class healthy "${grid[@]}"
"$cli" bin "$work/runs/tumor/B2.imzML" -o "$work/B2.csv" --class tumor "${grid[@]}"
"$cli" bin "$work/runs/tumor/a1.imzML" -o "$work/a1.csv" --class tumor "${grid[@]}"
"$cli" concat "$work/h.csv" "$work/B2.csv" "$work/a1.csv" -o "$work/hand.csv"
cmp "$work/out/all.csv" "$work/hand.csv" || fail "all.csv differs from the tables made by hand"
cmp "$work/out/tumor/B2.csv" "$work/B2.csv" || fail "the table of tumor/B2 differs"
[ "$(cut -d, -f1 "$work/out/all.csv" | uniq | tr '\n' ' ')" = "Class healthy tumor " ] \
  || fail "classes are not in the order of their names"
grep -q '"name":"Class healthy"' "$work/out/all.html" || fail "all.html has no healthy trace"

# A changed .ibd is binned again, and only that run.
touch -d '+1 minute' "$work/runs/healthy/h.ibd"
snake -p --config runs="$work/runs" out="$work/out" min=600 max=1000 bin=0.5 normalize=true cli="$cli" \
  || { cat "$work/snake.log"; fail "the second run failed"; }
[ "$(grep -c -- "kestrova-cli bin " "$work/snake.log")" = 1 ] && grep -q -- "bin .*/h.imzML" "$work/snake.log" \
  || { cat "$work/snake.log"; fail "a changed .ibd did not bin its run again, or others were"; }
cmp "$work/out/all.csv" "$work/hand.csv" || fail "all.csv changed on the second run"

# The same keys from a config file give the same table.
cat >"$work/config.yaml" <<YAML
runs: "$work/runs"
out: "$work/out_file"
min: 600
max: 1000
bin: 0.5
normalize: true
cli: "$cli"
YAML
snake --configfile "$work/config.yaml" || { cat "$work/snake.log"; fail "the workflow failed with --configfile"; }
cmp "$work/out_file/all.csv" "$work/hand.csv" || fail "--configfile gives another all.csv"

# A damaged run stops the workflow: exit status not 0, and no combined table.
mkdir "$work/runs/zz"
echo "<mzML" >"$work/runs/zz/broken.imzML"
echo "x" >"$work/runs/zz/broken.ibd"
if snake --config runs="$work/runs" out="$work/out_bad" min=600 max=1000 bin=0.5 cli="$cli"; then
  fail "the workflow succeeded with a damaged run"
fi
grep -q "broken.imzML" "$work/snake.log" || { cat "$work/snake.log"; fail "the log does not name the damaged run"; }
[ ! -e "$work/out_bad/all.csv" ] || fail "all.csv was written although a run failed"

echo "1 passed, 0 failed"
