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

"$server" -listen=127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
pid=$!
for _ in $(seq 100); do
  grep -q "^listening on" "$work/server.out" && break
  sleep 0.1
done
busaddr="$(sed -n 's/^listening on //p' "$work/server.out")"
[[ -n $busaddr ]] || { echo "busserver did not start" >&2; cat "$work/server.err" >&2; exit 1; }

echo "gyroscope on a pseudo-terminal (no line-speed limit), bus $busaddr"
"$bench" "-bus=$busaddr" "$@"
