"""Hostile checks of the server's bounds, fourth round: what the calls of a
module that calls outside read from the service.

Each memory test compares the server's resident size with its own figure
taken before the attack, on a small reply budget and with the sanitizer's
quarantine small (as the reply bounds tests do)."""

import time

import pytest

import velmar
from test_reply_bounds import (GROWTH_KIB, SCALED_BUDGET, SHARE_REFUSAL, SMALL_QUEUE, SlowReaders, slow_reader,
                               steady_resident_kib, wait_for)
from test_robustness import resident_kib
from tordix_stub import TordixStub, ok

DANFE = "/api/v1/nfe/danfe"


@pytest.mark.serial
@pytest.mark.xfail(strict=True, reason="MEDIUM: a body read from an outside service is not metered: it is held"
                   " whole (up to the HTTP client's 64 MiB, and again as parsed JSON) outside the reply budget; 16"
                   " calls of one tenant to a DANFE of 60 MB took the server 65 -> 558 MiB on a 32-MiB budget")
def test_bodies_read_from_the_fiscal_service_count_in_the_reply_budget(make_server, fresh_tenant):
    """Sixteen sessions of one tenant ask a DANFE the service answers with a
    60-MB body: what the calls read from the service counts as the rows of a
    query do, so the server stays within the budget plus a slack."""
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
            while stub.count("POST", DANFE) < 16 or not all(readers.got):
                peak[0] = max(peak[0], resident_kib(srv.proc.pid))
                assert time.monotonic() < deadline, (stub.count("POST", DANFE), readers.got)
                time.sleep(0.05)  # pacing of the samples
            steady = steady_resident_kib(srv)
            print(f"\n16 calls reading a 60-MB body from the service: resident {base // 1024} -> peak "
                  f"{peak[0] // 1024}, steady {steady // 1024} MiB (budget 32 MiB)")
            assert max(peak[0], steady) - base < GROWTH_KIB, (base, peak[0], steady)
        finally:
            readers.close()
    finally:
        stub.close()
