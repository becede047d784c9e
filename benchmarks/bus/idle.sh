#!/bin/bash
# The bus server at idle: its wake-ups a second and its CPU time with 0, 3, 200 and 500 clients
# connected that say nothing. A fresh server for each row; 10 s measured after 1.5 s of settling.
# Usage: benchmarks/bus/idle.sh <build-folder> [seconds]
set -uo pipefail
build="$(cd "${1:?usage: idle.sh <build-folder> [seconds]}" && pwd)"
seconds="${2:-10}"
server="$build/platform/busserver/busserver"
[[ -x $server ]] || { echo "missing $server (build it first)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'kill "${BUSSERVER_PID:-}" 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../busserver.sh"

# Wake-ups (voluntary context switches) and CPU nanoseconds of all the server's threads.
sample() {
  local switches=0 ns=0 t
  for t in /proc/"$1"/task/*; do
    switches=$((switches + $(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$t/status")))
    ns=$((ns + $(cut -d' ' -f1 "$t/schedstat")))
  done
  echo "$switches $ns"
}

printf "%-14s %14s %18s\n" "idle clients" "wake-ups [1/s]" "CPU [% of a core]"
for clients in 0 3 200 500; do
  start_busserver "$server" "$work" "idle$clients" || { echo "busserver did not start" >&2; exit 1; }
  port="${BUSSERVER_ADDRESS##*:}"
  fds=()
  for _ in $(seq "$clients"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" && fds+=("$fd")
  done
  sleep 1.5
  read -r s0 n0 < <(sample "$BUSSERVER_PID")
  t0=$(date +%s%N)
  sleep "$seconds"
  read -r s1 n1 < <(sample "$BUSSERVER_PID")
  t1=$(date +%s%N)
  awk -v c="${#fds[@]}" -v s=$((s1 - s0)) -v n=$((n1 - n0)) -v t=$((t1 - t0)) \
    'BEGIN { printf "%-14d %14.1f %18.3f\n", c, s / (t / 1e9), 100 * n / t }'
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  kill "$BUSSERVER_PID"
  wait "$BUSSERVER_PID" 2>/dev/null
done
