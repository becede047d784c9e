#!/bin/bash
# The bus server next to a private mosquitto broker on loopback, the same payloads through both.
# Usage: benchmarks/bus/run.sh <build-folder> [-quick]
set -uo pipefail
build="$(cd "${1:?usage: run.sh <build-folder> [-quick]}" && pwd)"
shift
server="$build/platform/busserver/busserver"
bench="$build/benchmarks/bus/busbench"
flood="$build/benchmarks/bus/busflood"
for f in "$server" "$bench" "$flood"; do
  [[ -x $f ]] || { echo "missing $f (build it first)" >&2; exit 1; }
done
command -v mosquitto >/dev/null || { echo "mosquitto is not installed" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Two bus servers, one for the client library's run and one for the bare wire clients, so that
# neither carries the other's subscribers. Each picks its own port and says which.
source "$(dirname "${BASH_SOURCE[0]}")/../busserver.sh"
start_busserver "$server" "$work" server
pids+=("$BUSSERVER_PID")
buspid="$BUSSERVER_PID"
busaddr="$BUSSERVER_ADDRESS"
start_busserver "$server" "$work" bare
pids+=("$BUSSERVER_PID")
barepid="$BUSSERVER_PID"
bareaddr="$BUSSERVER_ADDRESS"
[[ -n $busaddr && -n $bareaddr ]] || { echo "busserver did not start" >&2; cat "$work"/*.err >&2; exit 1; }

# A private broker on a free port with a configuration of its own.
mqttport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/mosquitto.conf" <<CONF
listener $mqttport 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
max_queued_messages 0
log_dest stderr
log_type error
CONF
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.err" &
pids+=($!)
mqttpid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$mqttport") 2>/dev/null && break
  sleep 0.1
done

echo "bus $busaddr and $bareaddr, mosquitto $(mosquitto -h 2>/dev/null | sed -n 's/^mosquitto version //p') on 127.0.0.1:$mqttport; loopback TCP, TCP_NODELAY on every client"
"$bench" "-bus=$busaddr" "-bare=$bareaddr" "-mqtt=127.0.0.1:$mqttport" \
  "-buspid=$buspid" "-barepid=$barepid" "-mqttpid=$mqttpid" "$@"
status=$?
if grep -q "dropped" "$work/server.err" "$work/bare.err"; then
  echo "busserver: $(cat "$work/server.err" "$work/bare.err" | grep -c dropped) slow-reader drop reports"
fi

# One client floods omnidrive while silent subscribers never read; a quiet pair's set_relay value
# every 50 ms shows what everybody else waits. A fresh server for each row.
echo
echo "flood of 55-byte omnidrive values for 5 s; quiet set_relay value every 50 ms"
printf "%-28s %-28s %-11s %-7s %-12s %s\n" "" "during: p50 / p99 / max [ms]" "after: max" "lost" "flood [1/s]" "server RSS during / after [MB]"
for silent in 0 50 200; do
  start_busserver "$server" "$work" "flood$silent"
  pids+=("$BUSSERVER_PID")
  if [[ -z $BUSSERVER_ADDRESS ]]; then
    echo "busserver did not start" >&2
    status=1
    continue
  fi
  seconds=5
  [[ $silent == 0 ]] && seconds=0
  "$flood" "-bus=$BUSSERVER_ADDRESS" "-pid=$BUSSERVER_PID" "-silent=$silent" "-flood=$seconds" || status=1
  kill "$BUSSERVER_PID" 2>/dev/null
  wait "$BUSSERVER_PID" 2>/dev/null
done

# The server at idle: wake-ups and CPU with idle clients.
echo
bash "$(dirname "${BASH_SOURCE[0]}")/idle.sh" "$build" || status=1
exit $status
