#!/usr/bin/env bash
# Folder walk against `find TREE -printf '%s %T@ %p\n'` on a generated tree (200,000 small
# files in about 10,000 folders plus 2,000 large ones). Generates the tree once, warms the
# cache, then times five runs of each, interleaved so that both see the same machine load,
# and prints the medians and their ratio.
#
#   bench/run-walk.sh [TREE=/tmp/qm-walk-tree]
#   BUILD=dir   a build folder configured with -DQM_BENCH=ON (made when missing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-walk-tree}
build=${BUILD:-$here/../build-bench}
runs=5

if [ ! -x "$build/bench/walk_bench" ] || [ ! -x "$build/bench/gen_tree" ]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" gen_tree walk_bench >/dev/null

# The marker lies beside the tree, so that it is neither walked nor listed by find.
if [ ! -e "$tree.complete" ]; then
  rm -rf "$tree"
  echo "generating $tree ..."
  "$build/bench/gen_tree" "$tree"
  touch "$tree.complete"
fi

now_ns() { date +%s%N; }
median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }

# Warm the cache: both listers read every folder and every inode once.
find "$tree" -printf '%s %T@ %p\n' >/dev/null
"$build/bench/walk_bench" "$tree" 1 >/dev/null

find_times=()
walk_times=()
for ((i = 1; i <= runs; i++)); do
  t0=$(now_ns)
  find "$tree" -printf '%s %T@ %p\n' >/dev/null
  t1=$(now_ns)
  find_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')")
  walk_times+=("$("$build/bench/walk_bench" "$tree" 1 | sed -n 's/^median_seconds=//p')")
done

find_median=$(printf '%s\n' "${find_times[@]}" | median)
walk_median=$(printf '%s\n' "${walk_times[@]}" | median)
echo "find runs: ${find_times[*]}"
echo "walk runs: ${walk_times[*]}"
awk -v w="$walk_median" -v f="$find_median" \
  'BEGIN { printf "walk %.3f s, find %.3f s, walk/find = %.2f (target <= 0.80)\n", w, f, w / f }'
