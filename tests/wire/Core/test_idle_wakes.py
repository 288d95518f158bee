"""An idle server sleeps: with signed-in connections open and silent, no
thread of the server wakes on a period (a deadline watch, a session or pool
cleanup ticking); a deadline that comes wakes it when it is due, not before."""

import os
import time

import velmar
from conftest import _sign_in

# The age at which an unfinished line closes its connection, in this test.
PARTIAL_LINE = 3


def thread_wakes(pid):
    """tid -> the times the thread was switched in so far (each wake is one)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                out[tid] = sum(int(line.split()[1]) for line in f if line.split(":")[0].endswith("ctxt_switches"))
        except OSError:
            pass  # the thread ended meanwhile
    return out


def woke_over(pid, seconds):
    """How often the server's threads woke in the next `seconds`."""
    before = thread_wakes(pid)
    time.sleep(seconds)
    after = thread_wakes(pid)
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def test_an_idle_server_sleeps_until_a_deadline_is_due(make_server, tenant):
    server = make_server(ini={"Server": {"PartialLineSeconds": PARTIAL_LINE}})
    clients = [_sign_in(server, tenant) for _ in range(5)]
    try:
        # What the sign-ins left running settles; then 3 s pass with the
        # server's threads asleep (a watch of 250 ms alone woke 12 times).
        seen = []
        velmar.wait_until(lambda: seen.append(woke_over(server.proc.pid, 3)) or seen[-1] <= 1, timeout=30,
                          what="3 s in which the idle server's threads wake at most once")

        # Asleep, the server still closes an unfinished line at its age.
        c = clients[0]
        t0 = time.monotonic()
        c.send_raw(b'{"command":"status",')
        assert c.closed(timeout=PARTIAL_LINE + 15)
        assert PARTIAL_LINE <= time.monotonic() - t0 < PARTIAL_LINE + 6
        for other in clients[1:]:
            assert other.call({"command": "status"})["status"] == "success"
    finally:
        for c in clients:
            c.close()
