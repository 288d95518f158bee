"""Hostile checks of the server's bounds: what the calls of a
module that calls outside read from the service, and the short unfinished
lines of many connections without a token.

Each memory test compares the server's resident size with its own figure
taken before the attack, on a small reply budget and with the sanitizer's
quarantine small (as the reply bounds tests do)."""

import asyncio
import resource
import threading
import time

import pytest

import velmar
from limits_helpers import (BUDGET, GROWTH_KIB, PONG, SCALED_BUDGET, SMALL_QUEUE, SlowReaders,  # noqa: F401
                            client_from, resident_kib, slow_reader, steady_resident_kib)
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


def hold_short_lines(port, sources, count, size, stop):
    """From each of `sources`, `count` connections that each send `size`
    bytes of a line and never end it, reconnecting when closed; until `stop`."""
    async def holder(source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            except OSError:
                await asyncio.sleep(0.05)  # pacing: a refused connect tried again
                continue
            try:
                writer.write(b'{"command":"ping","pad":"' + b"y" * (size - 26))
                await writer.drain()
                while not stop.is_set() and not reader.at_eof():
                    await asyncio.sleep(0.2)  # pacing: holding the line
            except OSError:
                pass
            finally:
                writer.close()

    async def main():
        await asyncio.gather(*(holder(s) for s in sources for _ in range(count)))

    asyncio.run(main())


# Its fixed window must see the connections all held: in the serial pass.
@pytest.mark.serial
def test_token_less_lines_under_the_counted_size_from_many_addresses(make_server):
    """25 addresses x 100 connections (the per-address cap) each hold 63 KiB
    of a line, under the size from which a line's room is counted: a few
    addresses must cost only themselves, within the token-less ceiling and a
    slack; a fresh address is served meanwhile."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    base = resident_kib(srv.proc.pid)
    stop = threading.Event()
    sources = [f"127.0.66.{1 + i}" for i in range(25)]
    t = threading.Thread(target=hold_short_lines, args=(srv.port, sources, 100, 63 * 1024, stop))
    t.start()
    try:
        peak, deadline = base, time.monotonic() + 12
        while time.monotonic() < deadline:
            peak = max(peak, resident_kib(srv.proc.pid))
            time.sleep(0.1)  # pacing of the samples
        with client_from(srv, "127.0.66.200", timeout=10) as other:
            other.send_line('{"command":"ping"}')
            assert other.recv_line(timeout=10) == PONG
        print(f"\n2,500 token-less connections x 63 KiB of a line: resident {base // 1024} -> {peak // 1024} MiB"
              " (budget 16 MiB, token-less ceiling 2 MiB)")
        assert peak - base < 64 * 1024, (base, peak)
    finally:
        stop.set()
        t.join(30)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
