#!/usr/bin/env python3
"""webvane's operator under guests that loop on the routes that run site scripts.

Every site script (service state and list, nmcli, systemctl) hangs; 100 guests loop on GET
/data/services, /data/servicestatus/drivecore, /data/ethinfo and /data/wlaninfo while an
operator sends 50 drive commands at 10 Hz. Aim: at least 45 of the 50 answered within 300 ms.
Loopback only; the programs run in a private mount namespace over a temporary folder.
Usage: operator.py <build folder>"""
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

GUESTS, COMMANDS, PERIOD, LIMIT, NEEDED = 100, 50, 0.1, 0.3, 45
ROUTES = ["/data/services", "/data/servicestatus/drivecore", "/data/ethinfo", "/data/wlaninfo"]
BINDS = {"etc": "/etc/valdrimo", "log": "/var/log", "tmp": "/tmp"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, pattern, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                found = re.search(pattern, f.read(), re.M)
            if found:
                return found
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit(f'gave up waiting for "{pattern}" in {path}')


def request(port, method, path, body=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body)
        response = connection.getresponse()
        response.read()
        return response.status
    except OSError:
        return 0
    finally:
        connection.close()


def inside(build, run):
    for name, target in BINDS.items():
        os.makedirs(target, exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(run, name), target], check=True)
    os.makedirs("/tmp/bin")
    for name in ["servicestate", "listservices", "nmcli", "systemctl"]:
        with open(f"/tmp/bin/{name}", "w") as f:
            f.write("#!/bin/sh\nsleep 30\n")
        os.chmod(f"/tmp/bin/{name}", 0o755)
    procs = []
    try:
        with open("/var/log/busserver.out", "w") as out:
            procs.append(subprocess.Popen([f"{build}/platform/busserver/busserver",
                                           "-listen=127.0.0.1:0"], stdout=out, stderr=out))
        server = wait_for("/var/log/busserver.out", r"^listening on (.*)$", 10).group(1)
        port = free_port()
        with open("/etc/valdrimo/webvane.conf", "w") as f:
            f.write(f"[Network]\nlinux_httpserver http://127.0.0.1:{port}\nvaldrimo {server}\n"
                    "[Scripts]\nservicestate /tmp/bin/servicestate\n"
                    "listservices /tmp/bin/listservices\n")
        env = dict(os.environ, PATH="/tmp/bin:/usr/bin:/bin")
        with open("/var/log/webvane.out", "w") as out:
            procs.append(subprocess.Popen([f"{build}/daemons/apps/webvane/webvane"], env=env,
                                          stdout=out, stderr=out))
        wait_for("/var/log/webvane.out", "Listening for requests at", 10)

        stop = threading.Event()
        guests = [threading.Thread(target=lambda i=i: [request(port, "GET", ROUTES[i % 4])
                                                        for _ in iter(stop.is_set, True)])
                  for i in range(GUESTS)]
        for guest in guests:
            guest.start()
        time.sleep(1)  # let the guests fill every queue first
        latencies = []
        start = time.monotonic()
        for i in range(COMMANDS):
            time.sleep(max(0.0, start + i * PERIOD - time.monotonic()))
            t0 = time.monotonic()
            status = request(port, "PUT", "/data/omnidrive", '{"vx": 0, "vy": 0, "omega": 0}')
            latencies.append(time.monotonic() - t0 if status else float("inf"))
        stop.set()
        for guest in guests:
            guest.join()
        within = sum(1 for t in latencies if t <= LIMIT)
        finite = sorted(t for t in latencies if t != float("inf"))
        print(f"{GUESTS} guests on the script routes, every script hanging: operator "
              f"{within} of {COMMANDS} drive commands within {LIMIT * 1000:.0f} ms "
              f"(aim: at least {NEEDED}); median {finite[len(finite) // 2] * 1000:.1f} ms, "
              f"slowest {finite[-1] * 1000:.1f} ms" if finite else "no answers")
        return 0 if within >= NEEDED else 1
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(dir=build) as run:  # outside /tmp, which the run binds over
        for name in BINDS:
            os.makedirs(os.path.join(run, name))
        sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), "--inside", build, run]))


if __name__ == "__main__":
    main()
