#!/usr/bin/env bash
# Thumbnails of twenty generated 4000x3000 camera photos: the built-in renderer against
# `vipsthumbnail` (one process, then two splitting the files) and ImageMagick's `mogrify`,
# plus the renderer's peak memory on one photo and on a 100-megapixel PNG it must refuse.
# The fixture is made once; each timing is a median of three warm runs.
#
#   bench/run-thumbs.sh [DIR=/tmp/qm-thumbs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-/tmp/qm-thumbs}
build=${BUILD:-$here/../build-bench}
for tool in vipsthumbnail /usr/bin/mogrify; do
  command -v "$tool" >/dev/null || { echo "run-thumbs: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" thumb_bench >/dev/null
mkdir -p "$dir"
"$build/bench/thumb_bench" "$dir"
