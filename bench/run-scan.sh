#!/usr/bin/env bash
# Whole scans against `find TREE -printf '%s %T@ %p\n'` on the generated 200,000-file tree:
# first scan into an empty store (walk + synchronisation + fingerprints) and a rescan with
# nothing changed, each the median of three fresh processes, printed with their ratio to
# find's median in the same run; and the peak memory of one scan process.
#
#   bench/run-scan.sh [TREE=/tmp/qm-walk-tree]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-walk-tree}
build=${BUILD:-$here/../build-bench}
runs=3
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" gen_tree scan_bench >/dev/null
if [ ! -e "$tree.complete" ]; then
  rm -rf "$tree"; "$build/bench/gen_tree" "$tree"; touch "$tree.complete"
fi
median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }
find "$tree" -printf '%s %T@ %p\n' >/dev/null
f=(); s=(); r=(); m=0
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s%N); find "$tree" -printf '%s %T@ %p\n' >/dev/null; t1=$(date +%s%N)
  f+=("$(echo "($t1 - $t0) / 1000000000" | bc -l)")
  out=$("$build/bench/scan_bench" "$tree" 2>/dev/null)
  s+=("$(awk '/^first_scan/ {print $2}' <<<"$out")")
  r+=("$(awk '/^rescan/ {print $2}' <<<"$out")")
  m=$(awk '/^max_rss_mb/ {print $2}' <<<"$out")
done
fm=$(printf '%s\n' "${f[@]}" | median); sm=$(printf '%s\n' "${s[@]}" | median); rm_=$(printf '%s\n' "${r[@]}" | median)
printf 'find         %.3f s\n' "$fm"
printf 'first scan   %.3f s   ratio %.2f (target <= 2.0)\n' "$sm" "$(echo "$sm / $fm" | bc -l)"
printf 'rescan       %.3f s   ratio %.2f (target <= 1.3)\n' "$rm_" "$(echo "$rm_ / $fm" | bc -l)"
printf 'peak memory  %s MB (one process, two scans)\n' "$m"
