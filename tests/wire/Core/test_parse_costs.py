"""Hostile checks of the server's bounds: what parsing a line
or a service's answer takes beside the bytes the reply budget counts, and the
log of refusals of a hanging service from every module that calls one.

Each memory test compares the server's peak resident size with its own
figure taken before the attack, on a small reply budget and with the
sanitizer's quarantine small (as the reply bounds tests do)."""

import threading
import time

import pytest

from conftest import _sign_in
from limits_helpers import (GROWTH_KIB, SCALED_BUDGET, SMALL_QUEUE, SlowCep, a_session_goes_on,  # noqa: F401
                            names_a_ceiling, replies_and_peak, resident_kib, signed, zeros)

import velmar

# A JSON array of this many zeros: two bytes a value on the wire, some
# sixteen once parsed, and as much again on the parser's stack meanwhile.
ZEROS = 2_000_000


@pytest.mark.memory
def test_lines_of_many_small_values_count_what_their_parse_takes(make_server, tenant):
    """Eight sessions of one tenant each send a 4-MB line holding two million
    zeros: the line's bytes count in the tenant's share while it arrives, and
    what its parse takes (some 25 times the line) must count too, so the
    server stays within the budget plus a slack; each line is answered, run
    or refused with the ceiling named (before: one line took the server 52 ->
    162 MiB, eight 53 -> 261 MiB on a 16-MiB share)."""
    srv = make_server(for_tenant=tenant, ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    clients = [signed(srv, tenant) for _ in range(8)]
    try:
        lines = ['{"command":"status","token":"%s","data":{"valores":%s}}' % (c.token, zeros(ZEROS))
                 for c in clients]
        replies, base, peak = replies_and_peak(srv, clients, lines)
        print(f"\n8 lines of {len(lines[0]) // 1_000_000} MB of small values: resident {base // 1024} -> "
              f"peak {peak // 1024} MiB (share 16 MiB)")
        assert all(names_a_ceiling(r) for r in replies), [r["message"] for r in replies]
        assert peak - base < GROWTH_KIB, (base, peak)
        a_session_goes_on(clients, replies)
    finally:
        for c in clients:
            c.close()


@pytest.mark.memory
def test_answers_of_many_small_values_from_a_service_count_what_their_parse_takes(make_server, fresh_tenant):
    """Seven lookups of one tenant (its places at one service) each read a
    2-MB answer of small values: the body counts in the reply budget as it
    arrives (14 MB, within the 16-MiB share), and its parse must count too
    (before: 57 -> 361 MiB at the peak); each lookup is answered, with the
    address or with the ceiling named."""
    release = threading.Event()
    cep = SlowCep(0, release=release, extra=zeros(ZEROS // 2))
    try:
        srv = make_server(for_tenant=fresh_tenant, ini={"Server": SCALED_BUDGET},
                          env=dict(SMALL_QUEUE, VELMAR_CEP_URL=cep.url))
        clients = [_sign_in(srv, fresh_tenant) for _ in range(7)]
        try:
            def reached_then_released():
                velmar.wait_until(lambda: len(cep.started) >= 7, timeout=30, what="the seven calls at the service")
                release.set()

            lines = [{"command": "geral.consultarcep", "token": c.token, "data": {"cep": f"0100100{i}"}}
                     for i, c in enumerate(clients)]
            replies, base, peak = replies_and_peak(srv, clients, lines, between=reached_then_released)
            print(f"\n7 lookups answered with 2 MB of small values: resident {base // 1024} -> "
                  f"peak {peak // 1024} MiB (share 16 MiB)")
            assert all(names_a_ceiling(r) for r in replies), [r["message"] for r in replies]
            assert peak - base < GROWTH_KIB, (base, peak)
        finally:
            for c in clients:
                c.close()
    finally:
        release.set()
        cep.close()


@pytest.mark.memory
def test_xml_texts_of_many_elements_count_what_their_parse_takes(make_server, migrated_tenant):
    """Four sessions of one tenant import a 3.8-MB XML text of 950,000 empty
    elements (a line within the tenant's share): the document a parse builds
    (a node of some 64 bytes for each 4-byte tag) must count with the line's
    reads, so the server stays within the budget plus a slack, and each
    import is refused with the ceiling named."""
    srv = make_server(for_tenant=migrated_tenant, ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    clients = [_sign_in(srv, migrated_tenant) for _ in range(4)]
    try:
        xml = "<nfeProc>" + "<a/>" * 950_000 + "</nfeProc>"
        lines = [{"command": "nfeentrada.importar_xml", "token": c.token, "data": {"xml": xml}} for c in clients]
        replies, base, peak = replies_and_peak(srv, clients, lines, timeout=180)
        print(f"\n4 imports of a {len(xml) // 1_000_000}-MB XML of empty elements: resident "
              f"{base // 1024} -> peak {peak // 1024} MiB (share 16 MiB)")
        assert all(r["status"] == "error" and ("(TenantReplyShare)" in r["message"] or
                                               "(ReplyMemoryBytes)" in r["message"]) for r in replies), \
            [r["message"] for r in replies]
        assert peak - base < GROWTH_KIB, (base, peak)
    finally:
        for c in clients:
            c.close()


VEHICLE_HANG_S = 13 / 2  # the vehicle lookup's time-out is 13 s; half of it counts as hanging


def test_refusals_of_a_hanging_vehicle_service_are_logged_a_few_lines_at_a_time(make_server, fresh_tenant):
    """Two vehicle lookups hang at the plate service; once they have run past
    half their time-out, twenty more are refused at once without a call. The
    refusals are logged as the other modules' are, a few lines at a time
    (before: one WARNING line each, "BrasilAPIProvider: Serviço … não
    responde")."""
    service = SlowCep(60)
    try:
        srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_VEICULO_URL": service.url})
        hung = [_sign_in(srv, fresh_tenant) for _ in range(2)]
        c = _sign_in(srv, fresh_tenant)
        try:
            for i, h in enumerate(hung):
                h.send({"command": "veiculo.resolver", "token": h.token, "data": {"query": f"HNG0A0{i}"}})
            deadline = time.monotonic() + 10
            while len(service.started) < 2:
                assert time.monotonic() < deadline, service.started
                time.sleep(0.02)  # pacing: the two calls reach the service
            past = time.monotonic() + VEHICLE_HANG_S + 0.5
            while time.monotonic() < past:
                time.sleep(0.1)  # the calls in flight pass half their time-out
            for i in range(20):
                t0 = time.monotonic()
                r = c.call({"command": "veiculo.resolver", "data": {"query": f"REF0A{i:02d}"}}, timeout=10)
                assert time.monotonic() - t0 < 5, "refused at once, not called"
                assert (r["status"], r["message"]) == ("success", "Veículo não encontrado"), r
            assert len(service.started) == 2
            log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*_server.log"))
            lines = [line for line in log.splitlines() if "não responde" in line]
            assert 1 <= len(lines) <= 2, lines
        finally:
            for x in hung + [c]:
                x.close()
    finally:
        service.close()
