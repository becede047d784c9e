#!/bin/bash
# The main job: sets up and builds everything, then runs the robot on simulated devices: the bus
# server, the simulated IO board (found by drivecore through a by-id folder, as on the robot)
# with drivecore, a simulated gyroscope with yawsense, a simulated localisation sensor with
# spotlink, a simulated laser scanner with scanfeed, a simulated servo arm with clawlink and a
# simulated camera with depthfeed. busprobe drives a short path with omnidrive commands and
# prints the odometry that comes back after each leg; webvane then serves the robot over HTTP on
# a loopback port and a few curl calls read odometry and drive; then the gyroscope, localisation
# and scan readings, the arm's readings once it has moved to the positions it was sent, and the
# size and format of one camera picture; then everything stays up until Ctrl-C.
#
# The programs run in a private mount namespace with /etc/valdrimo, /home/valdrimo/.config,
# /var/log, /tmp and /dev/serial/by-id bound to folders of build/run/, so the machine's own
# folders are left alone; the logs stay in build/run/log/.
#   NO_WAIT=1  stop after the path instead of waiting for Ctrl-C
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

if [[ ${1:-} != --inside ]]; then
  bash scripts/setup.sh
  run="$top/build/run"
  rm -rf "$run"
  mkdir -p "$run"/{etc,config,log,tmp,byid}
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$run"
fi

run="$2"
bin="$top/build"
# The checkout may lie below one of the folders bound over (a clone below /tmp or /var/log):
# that folder is bound last, since the sources of the others lie below it, and the build tree is
# first bound into its stand-in at the same place, so the programs keep their paths.
pairs=()
last=()
for pair in etc:/etc/valdrimo config:/home/valdrimo/.config log:/var/log tmp:/tmp byid:/dev/serial/by-id; do
  if [[ $bin == "${pair#*:}"/* ]]; then last+=("$pair"); else pairs+=("$pair"); fi
done
for pair in "${pairs[@]}" "${last[@]}"; do
  source="$run/${pair%%:*}" target="${pair#*:}"
  if [[ $bin == "$target"/* ]]; then
    mkdir -p "$source/${bin#"$target"/}"
    mount --bind "$bin" "$source/${bin#"$target"/}"
  fi
  mkdir -p "$target"
  mount --rbind "$source" "$target"
done

pids=()
stop() {
  trap - INT TERM EXIT
  echo
  echo "== stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  echo "logs: $run/log"
}
trap stop INT TERM EXIT

# wait_for FILE PATTERN SECONDS: waits until FILE holds a line matching PATTERN.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    if ((SECONDS > deadline)); then
      echo "run: gave up waiting for \"$2\" in $1" >&2
      cat "$1" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

echo "== bus server"
"$bin/platform/busserver/busserver" -listen=127.0.0.1:0 >"$run/log/busserver.out" 2>&1 &
pids+=($!)
wait_for "$run/log/busserver.out" "listening on" 10
server=$(sed -n 's/^listening on \(.*\)$/\1/p' "$run/log/busserver.out" | head -1)
echo "listening on $server"

echo "== simulated IO board"
mkfifo "$run/simboard.in"
"$bin/sim/ioboard/simboard" -byid=/dev/serial/by-id -log="$run/log/simboard.log" \
  <"$run/simboard.in" >"$run/log/simboard.out" 2>&1 &
pids+=($!)
exec 3>"$run/simboard.in" # keeps the board's control input open
wait_for "$run/log/simboard.out" "^ready" 10
ls -l /dev/serial/by-id/ | sed -n '2,$p'

echo "== drivecore"
"$bin/daemons/apps/drivecore/drivecore" -v -server="$server" >"$run/log/drivecore.out" 2>&1 &
pids+=($!)
probe=("$bin/tools/busprobe/busprobe" -server="$server")
# drivecore publishes odometry once its tick runs.
deadline=$((SECONDS + 30))
until timeout 5 "${probe[@]}" echo odometry 1 >/dev/null 2>&1; do
  if ((SECONDS > deadline)); then
    echo "run: drivecore did not come up" >&2
    cat "$run/log/drivecore.out" >&2
    exit 1
  fi
done
echo "drivecore is up; its log: $run/log/drivecore"

echo "== driving a short path (omnidrive vx vy omega at 20 Hz)"
leg() { # leg NAME MS VX VY OMEGA
  echo "-- $1: omnidrive $3 $4 $5 for $2 ms"
  "${probe[@]}" -timeout="$2" pub omnidrive 20 "$3" "$4" "$5" >/dev/null 2>&1 || true
  "${probe[@]}" echo odometry 1 2>/dev/null | sed 's/^/     /'
}
leg "ahead" 4000 0.2 0 0
leg "quarter turn left" 2000 0 0 0.785
leg "sideways" 3000 0 0.2 0
leg "stand still" 1000 0 0 0
echo "-- the board's wheels now:"
echo state >&3
sleep 0.5
tail -1 "$run/log/simboard.out" | sed 's/^/     /'

echo "== webvane (HTTP API on a loopback port)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p /tmp/www # the run's tmp folder
echo '<p>webvane on simulated devices</p>' >/tmp/www/index.html
cat >/etc/valdrimo/webvane.conf <<CONF
[Network]
linux_httpserver http://127.0.0.1:$port
valdrimo $server
[General]
resourcepath /tmp/www
CONF
"$bin/daemons/apps/webvane/webvane" -v >"$run/log/webvane.out" 2>&1 &
pids+=($!)
wait_for "$run/log/webvane.out" "Listening for requests at" 10
web="http://127.0.0.1:$port"
echo "listening at $web (no passwords set: every client is admin)"
# The robot API delivers its first odometry within a pump or two.
for _ in $(seq 30); do
  curl -s -m 5 "$web/data/odometry" | grep -q '^    [1-9][0-9]*$' && break
  sleep 0.1
done
show() { # show CURL-ARGS...: prints the call and its answer
  echo "\$ curl $*"
  curl -s -m 5 "$@" | sed 's/^/     /'
  echo
}
show "$web/data/odometry"
echo "-- driving ahead at 0.2 m/s for 2 s (a command every 100 ms keeps the robot going):"
echo "\$ curl -X PUT -d '[0.2, 0, 0]' $web/data/omnidrive"
for _ in $(seq 20); do
  curl -s -m 5 -o /dev/null -w '%{http_code} ' -X PUT -d '[0.2, 0, 0]' "$web/data/omnidrive"
  sleep 0.1
done
echo
show "$web/data/odometry"
echo "-- a command beyond the limits (vx 2 m/s by default) is refused (HTTP 400) and stops the robot:"
curl -s -m 5 -o /dev/null -w '     HTTP %{http_code}\n' -X PUT -d '[5, 0, 0]' "$web/data/omnidrive"
show "$web/data/powermanagement"

echo "== simulated gyroscope (turning at 10 deg/s) and yawsense"
mkfifo "$run/simgyro.in"
"$bin/sim/gyro/simgyro" -type=R1071T -speed=10 <"$run/simgyro.in" >"$run/log/simgyro.out" 2>&1 &
pids+=($!)
exec 4>"$run/simgyro.in" # a simulator ends at the end of its control input
wait_for "$run/log/simgyro.out" "^device " 10
gyro=$(sed -n 's/^device //p' "$run/log/simgyro.out" | head -1)
"$bin/daemons/apps/yawsense/yawsense" -v -type=R1071T -device="$gyro" -server="$server" \
  >"$run/log/yawsense.out" 2>&1 &
pids+=($!)
echo "-- gyroscope_ext (angle, rate):"
timeout 20 "${probe[@]}" echo gyroscope_ext 2 2>/dev/null | sed 's/^/     /' || echo "     (no reading)"

echo "== simulated localisation sensor (it sees x=1.5 m, y=0.5 m, 30 deg) and spotlink"
echo "   (spotlink turns the position by the sensor's mounting orientation: a quarter turn by default)"
mkfifo "$run/simnstar.in"
"$bin/sim/nstar/simnstar" -protocol=2 -x=1.5 -y=0.5 -theta=30 <"$run/simnstar.in" \
  >"$run/log/simnstar.out" 2>&1 &
pids+=($!)
exec 5>"$run/simnstar.in"
wait_for "$run/log/simnstar.out" "^device " 10
spot=$(sed -n 's/^device //p' "$run/log/simnstar.out" | head -1)
"$bin/daemons/apps/spotlink/spotlink" -v -NS -device="$spot" -server="$server" \
  >"$run/log/spotlink.out" 2>&1 &
pids+=($!)
echo "-- northstar:"
timeout 60 "${probe[@]}" echo northstar 1 2>/dev/null | sed 's/^/     /' || echo "     (no reading)"

echo "== simulated laser scanner and scanfeed"
mkfifo "$run/simscanner.in"
"$bin/sim/scanner/simscanner" -log="$run/log/simscanner.log" <"$run/simscanner.in" \
  >"$run/log/simscanner.out" 2>&1 &
pids+=($!)
exec 6>"$run/simscanner.in"
wait_for "$run/log/simscanner.out" "^ready " 10
scanner=$(sed -n 's/^ready \([^ ]*\).*$/\1/p' "$run/log/simscanner.out" | head -1)
"$bin/daemons/apps/scanfeed/scanfeed" -v -device="$scanner" -valdrimo="$server" \
  >"$run/log/scanfeed.out" 2>&1 &
pids+=($!)
echo "-- scan0 (its first lines, cut at 160 characters):"
timeout 20 "${probe[@]}" echo scan0 1 2>/dev/null | head -4 | cut -c1-160 | sed 's/^/     /' ||
  echo "     (no scan)"

echo "== simulated servo arm and clawlink"
mkfifo "$run/simarm.in"
"$bin/sim/arm/simarm" -log="$run/log/simarm.log" <"$run/simarm.in" >"$run/log/simarm.out" 2>&1 &
pids+=($!)
exec 7>"$run/simarm.in"
wait_for "$run/log/simarm.out" "^device " 10
arm=$(sed -n 's/^device //p' "$run/log/simarm.out" | head -1)
"$bin/daemons/apps/clawlink/clawlink" -v -device="$arm" -server="$server" \
  >"$run/log/clawlink.out" 2>&1 &
pids+=($!)
# Readings come once clawlink has walked the arm through its start-up exchange.
timeout 30 "${probe[@]}" echo grappler_readings 1 >/dev/null 2>&1 || true
echo "-- grappler_set_positions: the three servos to 90, 45 and 135 degrees at 10 rpm"
"${probe[@]}" pub grappler_set_positions once 90 10 45 10 135 10 >/dev/null 2>&1 || true
# The reading shown is the first in which all servos stand again after one of them moved.
moving='speed=([1-9-]|0[.])'
reading=""
moved=""
deadline=$((SECONDS + 20))
until [[ -n $moved && -n $reading ]] && ! grep -Eq "$moving" <<<"$reading"; do
  if ((SECONDS > deadline)); then
    break
  fi
  reading=$(timeout 5 "${probe[@]}" echo grappler_readings 1 2>/dev/null || true)
  if grep -Eq "$moving" <<<"$reading"; then moved=1; fi
done
echo "-- grappler_readings:"
if [[ -n $reading ]]; then sed 's/^/     /' <<<"$reading"; else echo "     (no reading)"; fi

echo "== simulated camera and depthfeed"
mkfifo "$run/simcamera.in"
"$bin/sim/camera/simcamera" -log="$run/log/simcamera.log" <"$run/simcamera.in" \
  >"$run/log/simcamera.out" 2>&1 &
pids+=($!)
exec 8>"$run/simcamera.in"
wait_for "$run/log/simcamera.out" "^device " 10
"$bin/daemons/apps/depthfeed/depthfeed" -v -valdrimo="$server" >"$run/log/depthfeed.out" 2>&1 &
pids+=($!)
echo "-- image0 (depthfeed grabs while someone listens; a JPEG picture, which holds its own size):"
image=$(timeout 20 "${probe[@]}" echo image0 1 2>&1 | sed -n 's/^.* | \(image0: .*\)$/\1/p' || true)
echo "     ${image:-(no image)}"
echo "     the camera streams $(sed -n 's/^[0-9]* open \([0-9x]*\) .*$/\1/p' "$run/log/simcamera.log" | head -1)"

if [[ -n ${NO_WAIT:-} ]]; then
  exit 0
fi
echo "== the robot keeps running; try: ${probe[*]} echo motor_readings 3"
echo "== Ctrl-C stops everything"
wait
