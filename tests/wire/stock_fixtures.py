"""Shared set-up of the stock and inventory wire tests: a private tenant copy
with a server signed in to company 1, direct SQL on that copy, a second
signed-in client for the races, and a few products and locations.

Seed rows (company 1 unless said otherwise):
  products 101 "Parafuso", 102 "Porca", 103 "Arruela", 104 "Rebite" (company 2, shared),
           105 "Bucha", 301 "Trava" (company 3)
  locations 1 "Depósito", 2 "Loja", 3 "Filial" (company 2), 4 "Externo" (company 3)
  company 3 belongs to another group: the demo administrator may not enter it.
"""

import collections
import time

import pytest

import velmar
from conftest import _sign_in
from velmar import expect  # noqa: F401  (the stock tests import it from here)

COMPANY = 1
SISTER = 2      # same group: the administrator may enter it
FOREIGN = 3     # another group: refused

SEED = [
    # the demo's stock rows stay out of the way
    "DELETE FROM estoque.inventario",
    "DELETE FROM estoque.entsdaprd",
    "DELETE FROM estoque.mvprd",
    "DELETE FROM estoque.prdtosald",
    "DELETE FROM estoque.locstq",
    "INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'Outro Grupo', '5', 7)",
    "INSERT INTO estoque.und (cod, nome) VALUES (901, 'UN')",
    "INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, codund, vlrcustounit) VALUES "
    "(101, 1, 'Parafuso', '7890101', 901, 2.5), (102, 1, 'Porca', NULL, 901, 1), (103, 1, 'Arruela', '7890103', NULL, 0), "
    "(104, 2, 'Rebite', '7890104', 901, 3), (105, 1, 'Bucha', '7890105', 901, 1), (301, 3, 'Trava', NULL, NULL, 1)",
    "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito'), (2, 1, 'Loja'), (3, 2, 'Filial'), "
    "(4, 3, 'Externo')",
    "SELECT setval(pg_get_serial_sequence('estoque.locstq', 'cod'), 100)",
]


class Paced:
    """Keeps one connection under the server's 30-lines-a-second limit."""

    def __init__(self, client):
        self.client = client
        self.sent = collections.deque()

    def __call__(self, command, data=None):
        while len(self.sent) >= 25 and time.monotonic() - self.sent[0] < 1.05:
            time.sleep(0.02)  # pacing: under the line limit
        while len(self.sent) >= 25:
            self.sent.popleft()
        self.sent.append(time.monotonic())
        return self.client.call({"command": command, "data": data if data is not None else {}})

    def send(self, command, data=None):
        self.sent.append(time.monotonic())
        self.client.send({"command": command, "data": data or {}, "token": self.client.token})

    def recv(self, timeout=velmar.REPLY_WAIT):
        return self.client.recv(timeout)


class Env:
    def __init__(self, client):
        self.client = client
        self.call = Paced(client)
        self.user_id = client.user_id
        self.conn = velmar.pg_connect(client.tenant["db"])
        self._others = []

    def db(self, statement, args=()):
        with self.conn.cursor() as cur:
            cur.execute(statement, args or None)
            return cur.fetchall() if cur.description else None

    def connect_db(self):
        """Another autocommit connection to the tenant copy (to hold locks)."""
        conn = velmar.pg_connect(self.client.tenant["db"])
        self._others.append(conn)
        return conn

    def second(self):
        """Another client of the same server, signed in the same way."""
        host, port = self.client.sock.getpeername()[:2]

        class _Server:
            def connect(self):
                return velmar.Client(host, port)

        c = _sign_in(_Server(), self.client.tenant)
        self._others.append(c)
        return Paced(c)

    def close(self):
        for o in self._others:
            o.close()
        self.conn.close()


@pytest.fixture
def env(fresh_signed_client):
    e = Env(fresh_signed_client)
    for statement in SEED:
        e.db(statement)
    yield e
    e.close()


def ok(reply, message=None):
    assert reply["status"] == "success", reply
    if message is not None:
        assert reply["message"] == message, reply
    return reply["data"]
