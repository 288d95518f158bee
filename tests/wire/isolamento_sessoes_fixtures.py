"""Two tenants and two groups for the isolation tests: who may reach which
company's rows, and what a portal customer's session reaches.

Tenant A (`env.a`), from the migrated template:
  companies 1 and 2 (the demo's group 1) and 3 "Outro Grupo" (group 7);
  the demo administrator may enter 1, 2 and, for the set-up, 3;
  user "caixa" (no settings right) may enter company 1 only;
  customers 9101 "Mercado Azul" (company 1, portal "loja1"), 9103 "Cliente Limite"
  (company 1, portal "loja1", used by the sign-in limits) and 9301 "Cliente Tres"
  (company 3, portal "loja3"), each with a receivable title;
  company 3 has an authorised NF-e of 9301 with its XML and a certificate.
Tenant B (`env.b`): the same template, with its own portal "loja1" whose
  customer 9101 "Outro Banco" signs in with another password and has title "B-1".

Clients (the token is sent automatically):
  env.adm / env.adm3  the administrator in company 1 / 3 ("auth.login")
  env.caixa           "caixa" by "auth.login" in company 1
  env.pdv             "caixa" by "auth.pdvlogin" in company 1
  env.web             the portal's web server: a legacy "auth" session of tenant A
  env.adm_b, env.web_b  the same two of tenant B
"""

import socket
import threading

import pytest

import velmar
from acesso_fixtures import add_user, grant, md5
from conftest import clone_when_free
from tordix_stub import TordixStub

SENHA_CAIXA = "caixa-senha"
CERT3 = "Q0VSVC1UUkVT"
SENHAS = {9101: "cliente-um", 9103: "cliente-limite", 9301: "cliente-tres"}
USUARIOS = {9101: "44555666000199", 9103: "22233344405", 9301: "55566677000188"}
SENHA_B = "outro-banco"
XML3 = "<nfeProc><NFe>empresa 3</NFe></nfeProc>"
# The sign-in limits of the module's server: a login is blocked after three
# failures; the address limit stays out of the way of the other tests.
LIMITES = {"Seguranca": {"LoginMaxFalhas": 3, "LoginMaxFalhasEndereco": 1000, "LoginBloqueioSegundos": 600}}


def db(t, statement, *args):
    return velmar.sql(t, statement, args)


def ok(reply):
    assert reply["status"] == "success", reply
    return reply


def pdv_sign_in(server, tenant, login, senha, empresa=1):
    c = server.connect()
    r = c.call({"command": "auth.pdvlogin", "data": {"login": login, "senha": senha, "empresa_cod": empresa,
                                                      "dbuser": tenant["role"], "dbname": tenant["db"]}})
    if r.get("status") != "success":
        c.close()
        raise AssertionError(f"auth.pdvlogin refused: {r}")
    c.token = r["data"]["token"]
    return c


def web_session(server, tenant):
    c = server.connect()
    c.legacy_auth(tenant)
    return c


def portal_sign_in(server, tenant, slug, usuario, senha):
    """A client of the portal's web server whose token is the customer's portal session."""
    c = web_session(server, tenant)
    r = velmar.call(c, "portal.autenticar", slug=slug, usuario=usuario, senha=senha)
    if r.get("status") != "success":
        c.close()
        raise AssertionError(f"portal.autenticar refused: {r}")
    c.token = r["data"]["token"]
    return c


class Listener:
    """A TCP port on 127.0.0.1 that only counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


def _seed_a(t):
    db(t, "INSERT INTO public.empresa (cod, nome, cnpj, idcliente, uf, operacional) VALUES"
          " (3, 'Outro Grupo', '55566677000188', 7, 'PR', 'false')")
    db(t, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = 'senha-tres' WHERE cod = 3", CERT3)
    grant(t, 1, 3)
    user = add_user(t, "caixa", md5(SENHA_CAIXA), nome="Caixa Um")
    grant(t, user, 1)
    db(t, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, cmpemp) VALUES"
          " (9101, 1, 'Mercado Azul', 'J', '44.555.666/0001-99', '', false),"
          " (9103, 1, 'Cliente Limite', 'F', '', '222.333.444-05', false),"
          " (9301, 3, 'Cliente Tres', 'J', '55.566.677/0001-88', '', false),"
          " (9302, 3, 'Reservado Tres', 'F', '', '111.222.333-96', false),"
          " (9303, 3, 'Compartilhado Tres', 'F', '', '', true)")
    db(t, "INSERT INTO financeiro.tb001 (idemp, tiplnc, tipfav, idfav, ndoc, dtavnc, vlr, vlrsld, status) VALUES"
          " (1, 'C', 'C', 9101, 'A-1', CURRENT_DATE, 10, 10, 'A'),"
          " (3, 'C', 'C', 9301, 'TRES-1', CURRENT_DATE, 30, 30, 'A')")
    return user


def _portais_a(env):
    cfg = dict(ativo=True, codfun_padrao=7, habilitar_os=True, habilitar_financeiro=True, habilitar_documentos=True)
    ok(velmar.call(env.adm, "portal.configuracao_salvar", dict(cfg, slug="loja1", nome_exibicao="Loja Um")))
    ok(velmar.call(env.adm3, "portal.configuracao_salvar", dict(cfg, slug="loja3", nome_exibicao="Loja Tres")))
    for codcli in (9101, 9103):
        ok(velmar.call(env.adm, "portal.acesso_salvar", codcli=codcli, senha=SENHAS[codcli]))
    ok(velmar.call(env.adm3, "portal.acesso_salvar", codcli=9301, senha=SENHAS[9301]))
    env.nfe3 = db(env.a, "INSERT INTO nfe.nfe (idemp, mod, nnf, serie, status, cstat, situacao, cli_cnpjcpf, nfexml)"
                         " VALUES (3, '55', 30, 1, 'A', 100, 'Autorizada', '55566677000188', %s) RETURNING id",
                  XML3)[0][0]


def _seed_b(env):
    t = env.b
    db(t, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf) VALUES"
          " (9101, 1, 'Outro Banco', 'J', '44.555.666/0001-99', '')")
    db(t, "INSERT INTO financeiro.tb001 (idemp, tiplnc, tipfav, idfav, ndoc, dtavnc, vlr, vlrsld, status) VALUES"
          " (1, 'C', 'C', 9101, 'B-1', CURRENT_DATE, 99, 99, 'A')")
    ok(velmar.call(env.adm_b, "portal.configuracao_salvar", slug="loja1", nome_exibicao="Loja B", ativo=True,
                   habilitar_financeiro=True))
    ok(velmar.call(env.adm_b, "portal.acesso_salvar", codcli=9101, senha=SENHA_B))


class IsolationEnv:
    pass


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    e = IsolationEnv()
    e.a = clone_when_free(pg, migrated_template)
    e.b = clone_when_free(pg, migrated_template)
    e.stub = TordixStub()
    e.smtp = Listener()
    e.server = velmar.server_for(e.a, binary=server_binary, env={"TORDIX_URL": e.stub.url}, ini=LIMITES)
    clients = []
    try:
        e.user = _seed_a(e.a)
        e.server.start()
        for name, make in [
            ("adm", lambda: velmar.sign_in(e.server, e.a)),
            ("adm3", lambda: velmar.sign_in(e.server, e.a, empresa=3)),
            ("caixa", lambda: velmar.sign_in(e.server, e.a, login="caixa", password=SENHA_CAIXA)),
            ("pdv", lambda: pdv_sign_in(e.server, e.a, "caixa", SENHA_CAIXA)),
            ("web", lambda: web_session(e.server, e.a)),
            ("adm_b", lambda: velmar.sign_in(e.server, e.b)),
            ("web_b", lambda: web_session(e.server, e.b)),
        ]:
            c = make()
            clients.append(c)
            setattr(e, name, c)
        _portais_a(e)
        _seed_b(e)
        yield e
    finally:
        for c in clients:
            c.close()
        e.server.cleanup()
        e.stub.close()
        e.smtp.close()
        velmar.drop_tenant(pg, e.a)
        velmar.drop_tenant(pg, e.b)
