"""A client's read whose rows come just below, at and just above
[Server] MaxReplyBytes: the reply holds exactly the rows PostgreSQL gives
(read here straight from the database), plain rows and rows that need
escaping (a quote, a backslash, a control byte, a line break, accented
letters, NULL) mixed, or it is refused whole; its line is never longer than
the limit, and one byte more of result is what turns it into the refusal.
The same holds with many connections asking at once."""

import threading
import time

import pytest

import velmar

LIMIT = 65536
REFUSAL = ("Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); "
           "filtre ou pagine a consulta")

# Rows of every kind, cycled: plain ones (copied in one run) between ones the
# field writer escapes.
TEXTS = ["plain text", 'a "quoted" word', "back\\slash", "bell\x01byte", "tab\tand\nbreak", "ação", "", None]


def read_text(filler):
    """The rows of the table, then a row of `filler` plain bytes: the knob that moves the reply a byte at a time."""
    return ("SELECT n, t, u FROM public.cap_rows"
            f" UNION ALL SELECT 0, repeat('y', {filler}), NULL ORDER BY 1 DESC")


def expected_rows(t, filler):
    rows = velmar.sql(t, read_text(filler))
    return [{"n": str(n), "t": tx if tx is not None else "", "u": u if u is not None else ""} for n, tx, u in rows]


@pytest.fixture
def cap_env(make_server, fresh_tenant):
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"MaxReplyBytes": LIMIT}})
    velmar.sql(t, "CREATE TABLE public.cap_rows (n int, t text, u text)")
    for n in range(1, 301):
        velmar.sql(t, "INSERT INTO public.cap_rows VALUES (%s, %s, %s)",
                   (n, (TEXTS[n % len(TEXTS)] or "") * 8 if n % 3 else TEXTS[n % len(TEXTS)],
                    TEXTS[(n * 5) % len(TEXTS)]))
    velmar.sql(t, 'GRANT SELECT ON public.cap_rows TO "%s"' % t["role"])
    return srv, t


def ask(c, filler):
    """The reply and its line's length."""
    time.sleep(0.05)  # within a connection's lines a second
    c.send({"command": "query", "token": c.token, "data": {"sql": read_text(filler)}})
    line = c.recv_line(timeout=60)
    assert line is not None, "the server closed the connection"
    return velmar.parse_reply(line), len(line.encode("utf-8"))


def check(reply, rows):
    """Exactly the rows, or the refusal with nothing of them."""
    if reply["status"] == "success":
        assert reply["message"] == "Query executada com sucesso", reply["message"]
        assert reply["data"]["count"] == len(rows)
        assert reply["data"]["rows"] == rows
        return True
    assert (reply["status"], reply["message"], reply["data"]) == ("error", REFUSAL, {}), reply["message"]
    return False


def test_a_list_at_the_reply_cap_is_exact_or_refused_whole(cap_env):
    srv, t = cap_env
    with srv.connect(timeout=30) as c:
        c.legacy_auth(t)
        # The largest filler whose reply fits, found by halves.
        fits, over = 0, LIMIT
        assert check(ask(c, fits)[0], expected_rows(t, fits))
        assert not check(ask(c, over)[0], expected_rows(t, over))
        while over - fits > 1:
            mid = (fits + over) // 2
            if check(ask(c, mid)[0], expected_rows(t, mid)):
                fits = mid
            else:
                over = mid
        # At the cap: the line fills the limit, one byte more of result is refused whole.
        _, size = ask(c, fits)
        assert LIMIT - 1 <= size <= LIMIT, size
        for filler in (fits - 2, fits - 1, fits):
            assert check(ask(c, filler)[0], expected_rows(t, filler)), filler
        for filler in (fits + 1, fits + 2, fits + 1000):
            assert not check(ask(c, filler)[0], expected_rows(t, filler)), filler

    # Just below, at and just above the cap from 2 and 8 connections at once, each reply exact or refused.
    cases = [(filler, expected_rows(t, filler), filler <= fits) for filler in (fits - 1, fits, fits + 1)]
    for connections in (2, 8):
        clients = []
        failures = []
        try:
            for _ in range(connections):
                c = srv.connect(timeout=30)
                c.legacy_auth(t)
                clients.append(c)

            def run(c):
                try:
                    for _ in range(3):
                        for filler, rows, fit in cases:
                            reply, size = ask(c, filler)
                            if check(reply, rows) != fit or size > LIMIT:
                                failures.append((filler, size, reply["message"]))
                except Exception as e:  # noqa: BLE001 - reported below, with the others
                    failures.append(repr(e))

            threads = [threading.Thread(target=run, args=(c,)) for c in clients]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
        finally:
            for c in clients:
                c.close()
        assert failures == [], (connections, failures[:3])
