# Sourced by the benchmarks that drive a running agent, with $build, $tree, $port and $work
# set. `json EXPR` prints EXPR of the JSON on stdin (as `d`). `start_agent [WRAPPER...]`
# starts the Release agent in demo mode on $tree with a fresh data folder, through WRAPPER
# when given, its output in $work/agent.out and its pid in $agent_pid (the caller's EXIT
# trap stops it). `wait_first_scan` waits until that first scan has finished, ending early
# if the agent dies, and leaves its last status in $s.
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

agent_pid=""
start_agent() {
  rm -rf "$tree/.quillmoss-data"
  QUILLMOSS_NO_BROWSER=1 "$@" "$build/quillmoss" --demo "$tree" --port "$port" >"$work/agent.out" 2>&1 &
  agent_pid=$!
}

wait_first_scan() {
  echo "waiting for the first scan of $tree ..."
  until s=$(curl -sf "http://127.0.0.1:$port/api/status" 2>/dev/null) &&
    [ "$(json 'd["last_scan"] > 0 and not d["scanning"]' <<<"$s")" = True ]; do
    kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.out" >&2; exit 1; }
    sleep 1
  done
}
