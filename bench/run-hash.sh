#!/usr/bin/env bash
# Duplicate detection against `jdupes -r`, which compares candidates byte for byte, on two
# trees side by side:
#   copies  the generated tree's 2,000 large files (64 KiB-2 MiB, a fifth of them exact
#           copies), gathered as hard links into a tree of their own: both must read every
#           true copy whole (target: at most 1.0x jdupes);
#   near    500 pairs of one size each, equal in their first and last 64 KiB, one byte apart
#           in the middle: no pair may be reported.
# Warms the cache, then times three runs of each tool on each tree, interleaved, and prints
# the medians, their ratio and how many files each tool called duplicates.
#
#   bench/run-hash.sh [TREE=/tmp/qm-walk-tree]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-walk-tree}
copies=$tree-copies
near=$tree-near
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
if [ ! -e "$near.complete" ]; then
  rm -rf "$near"; "$build/bench/gen_tree" --near-copies "$near"; touch "$near.complete"
fi
median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }
seconds() { echo "($2 - $1) / 1000000000" | bc -l; }

for t in "$copies" "$near"; do
  jdupes -r -q "$t" >/dev/null || true
  j=(); h=(); n=0; ours=0
  for ((i = 1; i <= runs; i++)); do
    t0=$(date +%s%N); found=$(jdupes -r -q "$t" | grep -c . || true); t1=$(date +%s%N)
    j+=("$(seconds "$t0" "$t1")")
    out=$("$build/bench/hash_bench" "$t")
    h+=("$(awk '/^hash_seconds/ {print $2}' <<<"$out")")
    n=$(awk '/^candidates/ {print $2}' <<<"$out")
    ours=$(awk '/^duplicates/ {print $2}' <<<"$out")
  done
  jm=$(printf '%s\n' "${j[@]}" | median); hm=$(printf '%s\n' "${h[@]}" | median)
  printf '%s: %s files\n' "$(basename "$t")" "$(find "$t" -type f | wc -l)"
  printf '  jdupes -r    %.3f s   %s files in duplicate sets\n' "$jm" "$found"
  printf '  quillmoss    %.3f s   %s files in duplicate sets   %s sampled   ratio %.2f\n' \
    "$hm" "$ours" "$n" "$(echo "$hm / $jm" | bc -l)"
done
