#!/usr/bin/env bash
# Whole scans against `find TREE -printf '%s %T@ %p\n'`: first scan into an empty store
# (walk + synchronisation + fingerprints) and a rescan with nothing changed, each the median
# of RUNS fresh processes interleaved with find's runs, printed with their ratio to find's
# median in the same run; and the peak memory of each scan.
#
# Two trees by default:
#   synthetic  the generated 200,000-file tree (many small files of equal sizes)
#   real       a demo home whose Documents folder is a hard-linked copy of /usr: the
#              installed programs' real names, sizes and folder shapes (~150,000 files)
# and, with MEMORY=1, the peak memory of a scan that reaches the 400,000-finding limit on a
# larger generated tree (made once, about 5 GB under /tmp).
#
#   bench/run-scan.sh [TREE=/tmp/qm-walk-tree]
#   TREES="synthetic real" RUNS=5 REAL=/tmp/qm-real-home MEMORY=1 bench/run-scan.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-walk-tree}
real=${REAL:-/tmp/qm-real-home}
big=${BIG:-/tmp/qm-walk-tree-700k}
trees=${TREES:-synthetic real}
build=${BUILD:-$here/../build-bench}
runs=${RUNS:-5}
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" gen_tree scan_bench >/dev/null

median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }
spread() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}'; }

# The tree of a name, made once.
prepare() {
  case "$1" in
    synthetic)
      if [ ! -e "$tree.complete" ]; then
        rm -rf "$tree"; "$build/bench/gen_tree" "$tree"; touch "$tree.complete"
      fi
      echo "$tree" ;;
    real)
      # Hard links: no copy of the data, and the same file system as the original.
      if [ ! -e "$real.complete" ]; then
        rm -rf "$real"; mkdir -p "$real/Documents"
        cp -al /usr "$real/Documents/usr" 2>/dev/null || cp -a /usr "$real/Documents/usr"
        touch "$real.complete"
      fi
      echo "$real" ;;
    *) echo "run-scan: unknown tree $1" >&2; exit 2 ;;
  esac
}

for name in $trees; do
  t=$(prepare "$name")
  find "$t" -printf '%s %T@ %p\n' >/dev/null  # warm the cache
  "$build/bench/scan_bench" "$t" >/dev/null 2>&1
  f=(); s=(); r=(); m=()
  for ((i = 1; i <= runs; i++)); do
    t0=$(date +%s%N); find "$t" -printf '%s %T@ %p\n' >/dev/null; t1=$(date +%s%N)
    f+=("$(echo "($t1 - $t0) / 1000000000" | bc -l)")
    out=$("$build/bench/scan_bench" "$t" 2>/dev/null)
    s+=("$(awk '$1 == "first_scan" {print $2}' <<<"$out")")
    r+=("$(awk '$1 == "rescan" {print $2}' <<<"$out")")
    m+=("$(awk '$1 == "max_rss_mb" {print $2}' <<<"$out")")
  done
  fm=$(printf '%s\n' "${f[@]}" | median); sm=$(printf '%s\n' "${s[@]}" | median)
  rm_=$(printf '%s\n' "${r[@]}" | median); mm=$(printf '%s\n' "${m[@]}" | median)
  case "$name" in synthetic) first_target=1.5 ;; *) first_target=1.0 ;; esac
  echo "== $name tree ($t), median of $runs (range in brackets)"
  printf '  find         %.3f s  [%s]\n' "$fm" "$(printf '%s\n' "${f[@]}" | spread)"
  printf '  first scan   %.3f s  [%s]  ratio %.2f (target <= %s)\n' "$sm" \
    "$(printf '%s\n' "${s[@]}" | spread)" "$(echo "$sm / $fm" | bc -l)" "$first_target"
  printf '  rescan       %.3f s  [%s]  ratio %.2f (target <= 0.5)\n' "$rm_" \
    "$(printf '%s\n' "${r[@]}" | spread)" "$(echo "$rm_ / $fm" | bc -l)"
  printf '  peak memory  %s MB (the higher of the two scans)\n' "$mm"
done

if [ "${MEMORY:-0}" = 1 ]; then
  # 700,000 files give more than 400,000 findings: the walk stops at its limit.
  if [ ! -e "$big.complete" ]; then
    rm -rf "$big"; "$build/bench/gen_tree" "$big" 700000 35000; touch "$big.complete"
  fi
  out=$("$build/bench/scan_bench" "$big" 2>&1)
  echo "== 400,000-finding scan ($big)"
  printf '  %s\n' "$(grep -o '[0-9]* found, [0-9]* new' <<<"$out" | head -1)"
  printf '  first scan   %s s, rescan %s s\n' "$(awk '$1 == "first_scan" {print $2}' <<<"$out")" \
    "$(awk '$1 == "rescan" {print $2}' <<<"$out")"
  printf '  peak memory  first scan %s MB, rescan %s MB (target < 200)\n' \
    "$(awk '$1 == "first_scan_peak_mb" {print $2}' <<<"$out")" "$(awk '$1 == "rescan_peak_mb" {print $2}' <<<"$out")"
fi
