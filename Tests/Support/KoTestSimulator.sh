# The simulated controller for a test script, sourced by it. Sourcing makes
# a work folder, $work, and an EXIT trap that stops the simulator and
# removes the folder.
#   start_simulator SIMULATOR LOG [OPTION...]
# starts it in the background, without the caller's LD_LIBRARY_PATH, and
# waits until it listens on 127.0.0.1:8088; a simulator that does not says
# so and ends the script.
simpid=""

start_simulator() {
  local sim=$1 log=$2
  shift 2
  env -u LD_LIBRARY_PATH "$sim" "$@" >"$log" 2>&1 &
  simpid=$!
  for _ in $(seq 1200); do
    grep -q "listening" "$log" && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "listening on 127.0.0.1:8088" "$log" || { cat "$log"; echo "FAIL: the simulator did not start"; exit 1; }
}

stop_simulator() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=""
  fi
}

work=$(mktemp -d)
trap 'stop_simulator; rm -rf "$work"' EXIT
