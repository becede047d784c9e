#!/bin/bash
# Gyroscope receive thread and publisher, against the serial line rates and publish interval.
# Usage: benchmarks/gyro/run.sh <build-folder> [-seconds=S]
set -uo pipefail
build="$(cd "${1:?usage: run.sh <build-folder> [-seconds=S]}" && pwd)"
shift
server="$build/platform/busserver/busserver"
bench="$build/benchmarks/gyro/gyrobench"
for f in "$server" "$bench"; do
  [[ -x $f ]] || { echo "missing $f (build it first)" >&2; exit 1; }
done

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../busserver.sh"
start_busserver "$server" "$work" server
pid="$BUSSERVER_PID"
busaddr="$BUSSERVER_ADDRESS"
[[ -n $busaddr ]] || { echo "busserver did not start" >&2; cat "$work/server.err" >&2; exit 1; }

echo "gyroscope on a pseudo-terminal (no line-speed limit), bus $busaddr"
"$bench" "-bus=$busaddr" "$@"
