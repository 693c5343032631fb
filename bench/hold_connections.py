#!/usr/bin/env python3
"""Scale and start-up probes for the HTTP benchmark (bench/run.sh).

  hold_connections.py startup BINARY HOME PORT
      Starts BINARY with HOME, measures the time from exec to the first accepted
      TCP connection on 127.0.0.1:PORT, prints "startup_ms=<ms> pid=<pid>" and
      leaves the program running (its pid is printed for the caller to stop).

  hold_connections.py hold PID PORT COUNT
      Opens COUNT keep-alive connections to 127.0.0.1:PORT, each doing one
      GET /csc/v2/info, measures the RSS of PID before and after, checks that a
      fresh connection is still answered while all are held, then closes them.
      Prints key=value lines.
"""
import os
import socket
import subprocess
import sys
import time

REQUEST = b"GET /csc/v2/info HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_reply(sock):
    """Reads one reply with a Content-Length body; returns the status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return head.split(b"\r\n", 1)[0].decode()


def startup(binary, home, port):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "SPDLOG_LEVEL")}
    env["HOME"] = home
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                break
        except OSError:
            if proc.poll() is not None:
                sys.exit(f"{binary} exited with status {proc.returncode} before listening")
            if time.monotonic() > deadline:
                proc.kill()
                sys.exit(f"{binary} did not listen within 30 s")
            time.sleep(0.0005)
    elapsed = (time.monotonic() - start) * 1000
    print(f"startup_ms={elapsed:.1f} pid={proc.pid}")


def hold(pid, port, count):
    time.sleep(0.5)  # let the benchmark's connections go away
    before = rss_kib(pid)
    held = []
    failed = 0
    start = time.monotonic()
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(REQUEST)
            if read_reply(s).split()[1] != "200":
                failed += 1
            held.append(s)
        except OSError:
            failed += 1
    opened = time.monotonic() - start
    time.sleep(0.5)
    after = rss_kib(pid)
    # A newcomer is answered while every other connection is held open.
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(REQUEST)
            fresh = read_reply(s)
    except OSError as e:
        fresh = f"failed: {e}"
    fresh_ms = (time.monotonic() - t0) * 1000
    # The held connections are still usable.
    alive = 0
    for s in held[:: max(1, len(held) // 100)]:
        try:
            s.sendall(REQUEST)
            if read_reply(s).split()[1] == "200":
                alive += 1
        except OSError:
            pass
    sampled = len(held[:: max(1, len(held) // 100)])
    for s in held:
        s.close()
    print(f"held={len(held) - 0} failed={failed} open_seconds={opened:.2f}")
    print(f"rss_before_kib={before} rss_after_kib={after}")
    print(f"per_connection_bytes={(after - before) * 1024 / max(1, len(held)):.0f}")
    print(f"fresh_reply={fresh.replace(' ', '_')} fresh_ms={fresh_ms:.1f}")
    print(f"held_alive={alive}/{sampled}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "startup":
        startup(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
