# Shell functions of the benchmarks' run.sh scripts (sourced, not run on its own).

# start_busserver <program> <folder> <name>
# Starts the bus server on a free loopback port, its output in <folder>/<name>.out and .err, and
# waits up to ten seconds for it to say where it listens. Sets BUSSERVER_PID and
# BUSSERVER_ADDRESS (host:port, empty when it did not say). Call it directly, not inside $(...):
# in a subshell the caller would never learn the process id and could not stop the server.
start_busserver() {
  "$1" -listen=127.0.0.1:0 >"$2/$3.out" 2>"$2/$3.err" &
  BUSSERVER_PID=$!
  BUSSERVER_ADDRESS=""
  for _ in $(seq 100); do
    BUSSERVER_ADDRESS="$(sed -n 's/^listening on //p' "$2/$3.out" 2>/dev/null)"
    [[ -n $BUSSERVER_ADDRESS ]] && return 0
    sleep 0.1
  done
  return 1
}
