"""Hostile checks of the server's bounds: what the calls of a
module that calls outside read from the service, and the short unfinished
lines of many connections without a token.

Each memory test compares the server's resident size with its own figure
taken before the attack, on a small reply budget and with the sanitizer's
quarantine small (as the reply bounds tests do); the short lines' test also
with a quiet figure of the same connections holding lines within their first
page, its quarantine off and its workers fixed."""

import asyncio
import resource
import threading
import time

import pytest

import velmar
from limits_helpers import (BUDGET, GROWTH_KIB, PONG, SCALED_BUDGET, SMALL_QUEUE, SlowReaders,  # noqa: F401
                            client_from, open_descriptors, resident_kib, slow_reader, steady_resident_kib, unread)
from tordix_stub import TordixStub, ok

DANFE = "/api/v1/nfe/danfe"


# Sixteen 60-MB bodies from the stub within its deadline: at a quiet machine's pace.
@pytest.mark.serial
def test_bodies_read_from_the_fiscal_service_count_in_the_reply_budget(make_server, fresh_tenant):
    """Sixteen sessions of one tenant ask a DANFE the service answers with a
    60-MB body: what the calls read from the service counts as the rows of a
    query do, so the server stays within the budget plus a slack, and each
    call is answered with the ceiling named."""
    stub = TordixStub()
    pdf = "J" * 60_000_000
    stub.script("POST", DANFE, ok({"pdf_base64": pdf}, "DANFE gerado"))
    try:
        srv = make_server(for_tenant=fresh_tenant, ini={"Server": SCALED_BUDGET},
                          env=dict(SMALL_QUEUE, TORDIX_URL=stub.url))
        danfe = {"command": "nfe.danfe", "data": {"nfexml": "<nfeProc/>"}}
        with velmar.sign_in(srv, fresh_tenant) as warm:  # pools and caches settle first
            assert warm.call({"command": "status"})["status"] == "success"
        base = resident_kib(srv.proc.pid)
        readers = SlowReaders([slow_reader(srv, fresh_tenant, user=True) for _ in range(16)])
        peak = [base]
        try:
            for c in readers.clients:
                c.send(danfe | {"token": c.token})
            readers.start()
            deadline = time.monotonic() + 180
            while stub.count("POST", DANFE) < 16 or len(readers.answered()) < 16:
                peak[0] = max(peak[0], resident_kib(srv.proc.pid))
                assert time.monotonic() < deadline, (stub.count("POST", DANFE), [len(g) for g in readers.got])
                time.sleep(0.05)  # pacing of the samples
            # None fits: each is answered an error naming the ceiling that stopped it.
            messages = [a["message"] for a in readers.answered()]
            assert all("(TenantReplyShare)" in m or "(ReplyMemoryBytes)" in m for m in messages), messages
            assert all(a["status"] == "error" for a in readers.answered()), messages
            steady = steady_resident_kib(srv)
            print(f"\n16 calls reading a 60-MB body from the service: resident {base // 1024} -> peak "
                  f"{peak[0] // 1024}, steady {steady // 1024} MiB (budget 32 MiB)")
            assert max(peak[0], steady) - base < GROWTH_KIB, (base, peak[0], steady)
        finally:
            readers.close()
    finally:
        stub.close()


class ShortLines:
    """From each of `sources`, `count` connections that each send `size`
    bytes of a line and never end it, reconnecting when the server closes
    them (what it answered first is read and dropped); until closed.
    `held`: how many are open with their bytes sent; `sent`: how many of the
    connections have sent their bytes at least once."""

    def __init__(self, port, sources, count, size):
        self.port, self.line = port, b'{"command":"ping","pad":"' + b"y" * (size - 26)
        self.stop, self.held, self.sent = threading.Event(), 0, 0
        self.thread = threading.Thread(target=asyncio.run, args=(self._all(sources, count),))
        self.thread.start()

    async def _all(self, sources, count):
        await asyncio.gather(*(self._hold(s) for s in sources for _ in range(count)))

    async def _still_open(self, reader):
        """False once the server has closed the connection."""
        try:
            return await asyncio.wait_for(reader.read(4096), 0.2) != b""
        except asyncio.TimeoutError:
            return True

    async def _hold(self, source):
        first = True
        while not self.stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(source, 0))
            except OSError:
                await asyncio.sleep(0.05)  # pacing: a refused connect tried again
                continue
            try:
                writer.write(self.line)
                await writer.drain()
                self.held += 1
                if first:
                    self.sent, first = self.sent + 1, False
                try:
                    while not self.stop.is_set() and await self._still_open(reader):
                        pass
                finally:
                    self.held -= 1
            except OSError:
                pass
            finally:
                writer.close()

    def close(self):
        self.stop.set()
        self.thread.join(30)


# The sanitizer's quarantine off: a freed block is reused at once, so the
# resident size follows what the server holds. With it on, every thread
# keeps up to 1 MiB of freed blocks beside the global 4 MiB, and connections
# refused and opened again free enough to fill them all: the figure followed
# the machine's cores (its workers and their spares), from 22 to 96 MiB.
NO_QUARANTINE = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:"
                                 "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}

SOURCES = [f"127.0.66.{1 + i}" for i in range(25)]

# What the 63-KiB lines may add to the same connections with short ones:
# the reply budget (the token-less ceiling is an eighth of it), and half as
# much again for the connections refused and opened again while they close.
# Held uncounted, the lines would add 154 MiB.
LINES_SLACK_KIB = 24 * 1024


# Its window starts once every connection has sent its line: however slow
# the machine, it sees them all.
@pytest.mark.memory
def test_token_less_lines_under_the_counted_size_from_many_addresses(make_server):
    """25 addresses x 100 connections (the per-address cap) each hold 63 KiB
    of a line, under the size from which a line's room is counted: a few
    addresses must cost only themselves, within the token-less ceiling and a
    slack; a fresh address is served meanwhile. The quiet figure is the same
    connections each holding a line within its first page (counted for its
    address): what the 63-KiB lines add to it is the lines' memory."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    # Its threads (workers and their spares) as on any machine.
    srv = make_server(ini={"Server": BUDGET | {"RequestWorkers": 4}}, env=NO_QUARANTINE)
    pid = srv.proc.pid
    try:
        base, idle = resident_kib(pid), open_descriptors(pid)
        quiet_lines = ShortLines(srv.port, SOURCES, 100, 2 * 1024)
        try:
            deadline = time.monotonic() + 30
            # All sent, and read by the server: every one accepted and held.
            while quiet_lines.held < 2500 or unread(srv):
                assert time.monotonic() < deadline, (quiet_lines.held, unread(srv))
                time.sleep(0.1)  # pacing of the checks
            quiet = max(resident_kib(pid) for _ in range(5) if not time.sleep(0.1))
        finally:
            quiet_lines.close()
        deadline = time.monotonic() + 30
        while open_descriptors(pid) > idle + 50:  # closed by the server (a few descriptors come and go)
            assert time.monotonic() < deadline, open_descriptors(pid)
            time.sleep(0.1)  # pacing of the checks
        lines = ShortLines(srv.port, SOURCES, 100, 63 * 1024)
        try:
            peak, deadline = quiet, time.monotonic() + 60
            while lines.sent < 2500:
                assert time.monotonic() < deadline, lines.sent
                peak = max(peak, resident_kib(pid))
                time.sleep(0.1)  # pacing of the samples
            # Then the server closing lines and their connections coming back.
            deadline = time.monotonic() + 12
            while time.monotonic() < deadline:
                peak = max(peak, resident_kib(pid))
                time.sleep(0.1)  # pacing of the samples
            with client_from(srv, "127.0.66.200", timeout=10) as other:
                other.send_line('{"command":"ping"}')
                assert other.recv_line(timeout=10) == PONG
        finally:
            lines.close()
        print(f"\n2,500 token-less connections x 63 KiB of a line: resident {base // 1024} -> {peak // 1024} MiB,"
              f" {quiet // 1024} MiB with 2 KiB of a line: +{(peak - quiet) // 1024} MiB"
              " (budget 16 MiB, token-less ceiling 2 MiB)")
        assert peak - base < 64 * 1024, (base, quiet, peak)
        assert peak - quiet < LINES_SLACK_KIB, (base, quiet, peak)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
