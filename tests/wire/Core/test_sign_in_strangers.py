"""What strangers' sign-ins cost a tenant: made-up logins are refused from the
tenant's login list the server keeps (no check of the role, no sign-in
place), strangers take at most a share of a tenant's sign-in places and its
role's checks, so the tenant's known stations always find one, and a line
left waiting on the server's timer by a client that resets gives its
descriptor back at once.

A known station is an address whose station signed in and then presented
its token. Timing tests compare with a quiet figure taken in the same test
and run in the serial pass."""

import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmar
from limits_helpers import at_once
from pg_fault_proxy import FaultProxy

NAO_ENCONTRADO = "Usuário não encontrado"
PDV_OK = "Login PDV realizado com sucesso"


def pdv_line(tenant, login=velmar.DEMO_LOGIN, senha=velmar.DEMO_PASSWORD, command="auth.pdvlogin"):
    return {"command": command, "data": {"login": login, "senha": senha, "empresa_cod": velmar.DEMO_EMPRESA,
                                         "dbuser": tenant["role"], "dbname": tenant["db"]}}


def known_station_sign_in(srv, tenant, source):
    """A point of sale's start from `source`: "auth.pdvlogin", then a line
    presenting its token. Returns the seconds the sign-in took."""
    with velmar.Client(srv.host, srv.port, timeout=90, source=source) as c:
        t = time.monotonic()
        r = c.call(pdv_line(tenant), timeout=90)
        took = time.monotonic() - t
        velmar.expect(r, "success", PDV_OK)
        c.token = r["data"]["token"]
        velmar.expect(c.call({"command": "auth.validarsessao", "data": {}}), "success", "Sessão válida")
        return took


def refused_from(srv, source, line):
    with velmar.Client(srv.host, srv.port, timeout=60, source=source) as c:
        return c.call(line, timeout=60)


@pytest.mark.parametrize("command", ["auth.pdvlogin", "auth.login"])
def test_made_up_logins_take_no_check_and_open_no_connection(make_server, fresh_tenant, command):
    # Before, each made-up login was looked up on the role's check connection,
    # two at once, and the second one was closed when given back: sixteen at
    # once opened it anew each round.
    tenant = fresh_tenant
    proxy = FaultProxy(tenant["pgport"])
    srv = make_server(for_tenant=tenant, ini={"Database": {"Port": proxy.port}})
    via_proxy = dict(tenant, pgport=proxy.port)
    try:
        known_station_sign_in(srv, via_proxy, "127.0.50.1")
        for rnd in range(3):
            before = len(proxy.conns)
            lines = [pdv_line(via_proxy, login=f"inventado{rnd}_{i}", senha="x", command=command) for i in range(16)]
            replies = at_once([lambda i=i: refused_from(srv, f"127.0.51.{rnd * 16 + i + 1}", lines[i])
                               for i in range(16)])
            for r in replies:
                assert isinstance(r, dict) and (r["status"], r["message"]) == ("error", NAO_ENCONTRADO), r
            assert len(proxy.conns) == before, f"round {rnd}: {len(proxy.conns) - before} connections opened"
            time.sleep(1.2)  # the list grows old: a made-up login asks for it to be read again
        # A user created a moment ago signs in once the list is read again.
        velmar.sql(tenant, "INSERT INTO usuario.\"user\" (login, nome, senha, status) VALUES (%s, %s, %s, TRUE)",
                   ("caixa_novo", "Caixa novo", "segredo1"))
        velmar.sql(tenant, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)"
                           " SELECT cod, %s, TRUE FROM usuario.\"user\" WHERE login = %s",
                   (velmar.DEMO_EMPRESA, "caixa_novo"))
        r = refused_from(srv, "127.0.50.1", pdv_line(via_proxy, login="caixa_novo", senha="segredo1",
                                                     command=command))
        assert r["status"] == "success", r
    finally:
        proxy.close()


def run_guessers(srv, tenant, flood):
    """Guessers in processes of their own, `flood` a list of (kind, prefix,
    count); returns (the replies they read, a callable that stops them)."""
    procs = []
    for kind, prefix, count in flood:
        procs.append(subprocess.Popen(
            [sys.executable, str(Path(velmar.__file__).with_name("sign_in_guesser.py")), srv.host, str(srv.port),
             tenant["db"], tenant["role"], str(tenant["pgport"]), prefix, str(count), kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    guesses = []
    readers = [threading.Thread(target=lambda p=p: guesses.extend(line.strip() for line in p.stdout), daemon=True)
               for p in procs]
    for r in readers:
        r.start()

    def stop():
        for p in procs:
            p.stdin.close()
        for p in procs:
            p.wait(timeout=120)
        for r in readers:
            r.join(30)

    return guesses, stop


@pytest.mark.serial
def test_made_up_logins_from_fresh_addresses_leave_the_tenants_known_stations_served(make_server, fresh_tenant):
    # 800 fresh addresses each keep a made-up login of the tenant outstanding,
    # half of them with a letter beyond the folding the login list knows
    # ("一"), which the list cannot rule out. Before, they all took the
    # tenant's sign-in places and its role's two checks at random with its
    # own stations, which waited seconds for a turn. Now the plain ones take
    # neither, and the others take strangers' places and checks, never a
    # known station's.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 4000}})
    station = "127.0.52.1"
    known_station_sign_in(srv, fresh_tenant, station)  # the tenant's first load; the station known from here
    quiet = statistics.median(known_station_sign_in(srv, fresh_tenant, station) for _ in range(5))
    flood = [("pdvlogin", "127.53.1", 200), ("pdvlogin", "127.53.2", 200),
             ("pdvlogin-cjk", "127.53.3", 200), ("pdvlogin-cjk", "127.53.4", 200)]
    guesses, stop = run_guessers(srv, fresh_tenant, flood)
    busy = []
    try:
        velmar.wait_until(lambda: len(guesses) >= 800, timeout=60, what="the made-up logins' first refusals")
        for _ in range(8):
            busy.append(known_station_sign_in(srv, fresh_tenant, station))
    finally:
        stop()
    print(f"\nknown station under made-up logins from 800 fresh addresses ({len(guesses)} tries):"
          f" quiet {quiet:.3f} s, busy {', '.join(f'{b:.3f}' for b in sorted(busy))} s")
    assert set(guesses) == {NAO_ENCONTRADO}, set(guesses)
    assert max(busy) < max(1.0, 10 * quiet), (quiet, busy)


def open_descriptors(srv):
    return len(os.listdir(f"/proc/{srv.proc.pid}/fd"))


@pytest.mark.serial
def test_sign_ins_sent_and_reset_give_their_descriptors_back_at_once(make_server, tenant):
    # Each of 30 addresses failed once, so its further sign-ins wait a delay
    # (3 s, growing with each delay being waited) on the connection's timer.
    # Then each sends ten sign-ins and resets at once (a client killed, or
    # one that closes with its reply unread). Before, the lines waited out
    # their delays, 3 to 20 s, holding their descriptors. (A client that
    # only ends its input, as a shell client does, is told from one that
    # closed outright only by the reply: its line waits and is answered.)
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 3000, "LoginAtrasoMaximoSegundos": 20}})
    addresses = [f"127.0.54.{i + 1}" for i in range(30)]
    for a in addresses:
        velmar.expect(refused_from(srv, a, pdv_line(tenant, login=f"inventado_{a}", senha="x")), "error",
                      NAO_ENCONTRADO)
    time.sleep(0.5)  # the replied connections' closes reach the server
    quiet = open_descriptors(srv)
    sent = 0
    for rnd in range(10):
        for a in addresses:
            c = velmar.Client(srv.host, srv.port, timeout=10, source=a)
            c.send(pdv_line(tenant, login=f"esquecido_{rnd}", senha="x"))
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            sent += 1
    ended = time.monotonic()
    peak = open_descriptors(srv)
    velmar.wait_until(lambda: open_descriptors(srv) <= quiet + 2, timeout=20,
                      what="the forgotten sign-ins' descriptors back")
    back = time.monotonic() - ended
    print(f"\n{sent} sign-ins sent and reset by addresses that wait a delay: {quiet} descriptors quiet,"
          f" {peak} at the flood's end, back in {back:.2f} s")
    assert back < 3, back
    # The server still serves those addresses' stations.
    assert known_station_sign_in(srv, tenant, addresses[0]) < 30
