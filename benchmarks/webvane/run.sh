#!/bin/bash
# webvane under load: wrk at 1, 16 and 64 connections on /data/odometry while drivecore
# publishes on the simulated board, beside a static file of the same size served by webvane and
# by nginx (one worker) in the same run: requests/s, p50, p99, resident memory. Aims: for
# odometry and webvane's static file, at least 0.5 times nginx's requests/s and a p99 within 2
# times nginx's at every connection count; the odometry p99 within 1.5 times that of webvane's
# static file; no latency near 40 ms (the delayed-ACK stall of a reply written in pieces). After
# every run a fresh GET must be answered within 2 s, or the benchmark fails at once (webvane
# hung). Then operator.py: an operator's drive commands while guests loop on the site-script
# routes. Loopback only. Usage: run.sh <build folder> [seconds per run]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [[ ${1:-} != --inside ]]; then
  build="$(cd "${1:?usage: run.sh <build folder> [seconds]}" && pwd)"
  for tool in wrk nginx curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/packages.txt)" >&2; exit 1; }
  done
  [[ -x $build/daemons/apps/webvane/webvane ]] || { echo "webvane not built in $build" >&2; exit 1; }
  # Outside /tmp, which the run binds over.
  run="$(mktemp -d "$build/webvane-bench.XXXXXX")"
  trap 'rm -rf "$run"' EXIT
  mkdir -p "$run"/{etc,config,log,tmp,byid}
  status=0
  unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$build" "$run" "${2:-5}" || status=1
  echo "== the operator while guests loop on the site-script routes"
  python3 "$top/benchmarks/webvane/operator.py" "$build" || status=1
  exit $status
fi

build="$2" run="$3" seconds="$4"
for pair in etc:/etc/valdrimo config:/home/valdrimo/.config log:/var/log tmp:/tmp byid:/dev/serial/by-id; do
  mkdir -p "${pair#*:}"
  mount --bind "$run/${pair%%:*}" "${pair#*:}"
done
pids=()
stop() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap stop EXIT
wait_for() { # FILE PATTERN SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    ((SECONDS > deadline)) && { echo "gave up waiting for \"$2\" in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.1
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$build/platform/busserver/busserver" -listen=127.0.0.1:0 >/var/log/busserver.out 2>&1 &
pids+=($!)
wait_for /var/log/busserver.out "listening on" 10
server=$(sed -n 's/^listening on \(.*\)$/\1/p' /var/log/busserver.out | head -1)
mkfifo /tmp/simboard.in
"$build/sim/ioboard/simboard" -byid=/dev/serial/by-id -log=/dev/null </tmp/simboard.in >/var/log/simboard.out 2>&1 &
pids+=($!)
exec 3>/tmp/simboard.in
wait_for /var/log/simboard.out "^ready" 10
"$build/daemons/apps/drivecore/drivecore" -server="$server" >/var/log/drivecore.out 2>&1 &
pids+=($!)
wait_for /var/log/drivecore.out "Communication startup success" 30

port=$(free_port)
mkdir -p /tmp/www
cat >/etc/valdrimo/webvane.conf <<CONF
[Network]
linux_httpserver http://127.0.0.1:$port
valdrimo $server
[General]
resourcepath /tmp/www
CONF
"$build/daemons/apps/webvane/webvane" >/var/log/webvane.out 2>&1 &
webvane=$!
pids+=($webvane)
wait_for /var/log/webvane.out "Listening for requests at" 10
web="http://127.0.0.1:$port"
# Wait until odometry flows, then make the static file the size of its reply.
for _ in $(seq 100); do
  curl -s "$web/data/odometry" | grep -q '^    [1-9][0-9]*$' && break
  sleep 0.1
done
size=$(curl -s "$web/data/odometry" | wc -c)
head -c "$size" /dev/zero | tr '\0' 'x' >/tmp/www/static.html

nport=$(free_port)
mkdir -p /tmp/nginx
cat >/tmp/nginx/nginx.conf <<CONF
daemon off;
worker_processes 1;
pid /tmp/nginx/nginx.pid;
error_log /var/log/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path /tmp/nginx/body;
  proxy_temp_path /tmp/nginx/proxy;
  fastcgi_temp_path /tmp/nginx/fastcgi;
  uwsgi_temp_path /tmp/nginx/uwsgi;
  scgi_temp_path /tmp/nginx/scgi;
  server { listen 127.0.0.1:$nport; root /tmp/www; }
}
CONF
nginx -c /tmp/nginx/nginx.conf -p /tmp/nginx &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/static.html" && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# wrk URL CONNECTIONS -> "requests/s p50 p99" (latencies in ms)
measure() {
  local threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency "$1" 2>&1 | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.3f %.3f %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }'
}

# A fresh request after a run must be answered within 2 s; otherwise webvane hangs.
alive() {
  if ! curl -s -m 2 -o /dev/null "$web/data/odometry"; then
    echo "FAILED: webvane did not answer a fresh GET within 2 s after $1 (hung?)" >&2
    exit 1
  fi
}

echo "webvane $web, nginx 127.0.0.1:$nport; reply bodies of $size bytes; ${seconds} s per run"
echo "webvane resident memory before: $(rss $webvane) kB"
printf '%-24s %5s %10s %9s %9s %8s %10s\n' target conns "req/s" "p50 ms" "p99 ms" "non-2xx" "rss kB"
status=0
declare -A p99s rpss
for c in 1 16 64; do
  for target in odometry static nginx; do
    case $target in
      odometry) url="$web/data/odometry" ;;
      static) url="$web/static.html" ;;
      nginx) url="http://127.0.0.1:$nport/static.html" ;;
    esac
    read -r rps p50 p99 bad < <(measure "$url" "$c")
    p99s[$target$c]=$p99
    rpss[$target$c]=$rps
    mem=-
    [[ $target == nginx ]] || mem=$(rss $webvane)
    printf '%-24s %5d %10s %9s %9s %8s %10s\n' "$target" "$c" "$rps" "$p50" "$p99" "$bad" "$mem"
    alive "$target at $c connections"
  done
  for target in odometry static; do
    read -r rate tail < <(awk -v r="${rpss[$target$c]}" -v nr="${rpss[nginx$c]}" -v p="${p99s[$target$c]}" -v np="${p99s[nginx$c]}" \
      'BEGIN { printf "%.2f %.2f\n", (nr > 0 ? r / nr : 0), (np > 0 ? p / np : 0) }')
    verdict=ok
    awk -v a="$rate" -v b="$tail" 'BEGIN { exit !(a < 0.5 || b > 2) }' && { verdict="BELOW the aim"; status=1; }
    echo "  $c connections: $target / nginx: requests/s x$rate, p99 x$tail (aim >= 0.5, <= 2: $verdict)"
  done
  ratio=$(awk -v a="${p99s[odometry$c]}" -v b="${p99s[static$c]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  verdict=ok
  awk -v r="$ratio" 'BEGIN { exit !(r > 1.5) }' && { verdict="ABOVE the aim"; status=1; }
  echo "  $c connections: odometry p99 / webvane static p99 = $ratio (aim <= 1.5: $verdict)"
  # A stall of the delayed ACK shows as webvane near 40 ms where nginx, on the same machine in
  # the same run, stays well below it (a loaded machine lifts all three alike).
  for target in odometry static; do
    if awk -v a="${p99s[$target$c]}" -v n="${p99s[nginx$c]}" 'BEGIN { exit !(a >= 35 && a <= 45 && n < 20) }'; then
      echo "  $c connections: $target p99 near 40 ms while nginx stays below 20 ms (delayed-ACK stall?)"
      status=1
    fi
  done
done
echo "webvane resident memory after: $(rss $webvane) kB (peak $(awk '/VmHWM/ {print $2}' /proc/$webvane/status) kB)"
exit $status
