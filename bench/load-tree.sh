# Sourced by the load benchmarks, with $here, $files, $tree and $build set: builds the
# Release agent and gen_tree, generates the home folder once (kept for later runs), and
# picks a free $port and a scratch folder $work.
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" quillmoss gen_tree >/dev/null

if [ ! -e "$tree.complete" ]; then
  rm -rf "$tree"
  echo "generating $files files in $tree ..."
  "$build/bench/gen_tree" "$tree" "$files" $((files / 20 > 10 ? files / 20 : 10)) >/dev/null
  touch "$tree.complete"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
work=$(mktemp -d)
