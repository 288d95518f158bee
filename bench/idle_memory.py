#!/usr/bin/env python3
"""Resident memory per idle connection: COUNT connections without a token,
each from one of COUNT/100 loopback addresses (the token-less room holds 100
an address), send one line of LINE_BYTES (a ping, padded) and read its pong,
then stay idle. Prints the server's resident growth per connection, after
the lines and once more after they wait unfinished (the line sent without
its end).

  python3 bench/idle_memory.py build-bench/PVelmarServer [COUNT] [LINE_BYTES]
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PONG = b'{"status":"ok","message":"pong"}\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_kib(pid):
    """The resident size once it stops moving (a sample every 0.2 s)."""
    last = resident_kib(pid)
    for _ in range(50):
        time.sleep(0.2)  # pacing of the samples
        now = resident_kib(pid)
        if abs(now - last) < 64:
            return now
        last = now
    return last


def connections(port, count, line, ended):
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.71.{1 + i // 100}", 0))
        s.sendall(line + (b"\n" if ended else b""))
        socks.append(s)
    if ended:
        for s in socks:
            got = b""
            while not got.endswith(b"\n"):
                chunk = s.recv(4096)
                assert chunk, "closed by the server"
                got += chunk
            assert got == PONG, got
    return socks


def measure(binary, count, line, ended):
    """The server's resident growth per connection, in KiB, on a server of its own."""
    for _ in range(5):  # a port taken meanwhile by another program: another one
        each = measure_once(binary, count, line, ended)
        if each is not None:
            return each
    sys.exit("the server never started")


def measure_once(binary, count, line, ended):
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        with open(os.path.join(d, "pralix.ini"), "w") as f:
            f.write(f"[Server]\nPort={port}\n")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=4")
        shutil.copy(binary, os.path.join(d, "PVelmarServer"))  # its settings are read beside it
        srv = subprocess.Popen([os.path.join(d, "PVelmarServer")], cwd=d, stdin=subprocess.DEVNULL,
                               stdout=open(os.path.join(d, "out.txt"), "w"), stderr=subprocess.STDOUT, env=env)
        try:
            for _ in range(300):
                if srv.poll() is not None:
                    return None
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.1)  # pacing: the server starts
            time.sleep(0.5)  # pacing: a server that failed to bind ends
            if srv.poll() is not None:
                return None
            base = settled_kib(srv.pid)
            try:
                socks = connections(port, count, line, ended)
            except OSError:
                print(open(os.path.join(d, "out.txt"), errors="replace").read()[-2000:])
                raise
            grown = settled_kib(srv.pid) - base
            for s in socks:
                s.close()
            return grown / count
        finally:
            srv.terminate()
            srv.wait(10)


def main():
    binary = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 60 * 1024
    ping = b'{"command":"ping"}'
    padded = b'{"command":"ping","pad":"' + b"y" * max(0, size - 27) + b'"}'
    for label, line, ended in (("a ping, answered", ping, True),
                               (f"a line of {len(padded)} bytes, answered", padded, True),
                               (f"a line of {len(padded)} bytes, unfinished", padded, False)):
        each = measure(binary, count, line, ended)
        print(f"{count} idle connections without a token, {label}: {each:.1f} KiB each")


if __name__ == "__main__":
    main()
