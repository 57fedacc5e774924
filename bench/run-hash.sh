#!/usr/bin/env bash
# Duplicate fingerprinting against `jdupes -r` on the generated tree's 2,000 large files
# (64 KiB-2 MiB, a fifth of them exact copies), gathered as hard links into a tree of their
# own. Warms the cache, then times three runs of each, interleaved, and prints the medians
# and their ratio.
#
#   bench/run-hash.sh [TREE=/tmp/qm-walk-tree]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-walk-tree}
copies=$tree-copies
build=${BUILD:-$here/../build-bench}
runs=3
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" gen_tree hash_bench >/dev/null
if [ ! -e "$tree.complete" ]; then
  rm -rf "$tree"; "$build/bench/gen_tree" "$tree"; touch "$tree.complete"
fi
if [ ! -e "$copies.complete" ]; then
  # Hard links: the same files without another two gigabytes, each seen once by both tools.
  rm -rf "$copies"; mkdir -p "$copies"
  find "$tree" -type f -size +63k -printf '%P\n' | while IFS= read -r p; do
    mkdir -p "$copies/$(dirname "$p")"; ln "$tree/$p" "$copies/$p"
  done
  touch "$copies.complete"
fi
median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }
jdupes -r -q "$copies" >/dev/null || true
j=(); h=(); n=0
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s%N); jdupes -r -q "$copies" >/dev/null || true; t1=$(date +%s%N)
  j+=("$(echo "($t1 - $t0) / 1000000000" | bc -l)")
  out=$("$build/bench/hash_bench" "$copies")
  h+=("$(awk '/^hash_seconds/ {print $2}' <<<"$out")")
  n=$(awk '/^candidates/ {print $2}' <<<"$out")
done
jm=$(printf '%s\n' "${j[@]}" | median); hm=$(printf '%s\n' "${h[@]}" | median)
printf 'files        %s\n' "$(find "$copies" -type f | wc -l)"
printf 'jdupes -r    %.3f s\n' "$jm"
printf 'fingerprints %.3f s   %s candidates   ratio %.2f (target <= 0.5)\n' "$hm" "$n" "$(echo "$hm / $jm" | bc -l)"
