"""Per-user notices ("notificacoes.*") on a migrated tenant."""

import hashlib
import json

import pytest

import velmar
from migration_fixtures import migrated_template, migrated_tenant, sign_in  # noqa: F401

ID_A = "0f8fad5b-d9cb-469f-a165-70867728950e"
ID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7"


def notice(id_=ID_A, revision=1, level="error", **members):
    return json.dumps({"id": id_, "revision": revision, "level": level, **members})


def registrar(c, text):
    return c.call({"command": "notificacoes.registrar", "data": {"notice": text}})


def listar(c):
    r = c.call({"command": "notificacoes.listar", "data": {}})
    assert (r["status"], r["message"]) == ("success", "")
    return [json.loads(row["payload"]) for row in r["data"]["items"]]


db = velmar.sql


@pytest.fixture
def env(make_server, migrated_tenant):
    """A server over a migrated tenant with a second user "operador" of company 1."""
    t = migrated_tenant
    db(t, "INSERT INTO usuario.\"user\" (cod, login, senha, nome, status) VALUES (50, 'operador', %s, 'Operador', "
          "true)", (hashlib.md5(b"op123").hexdigest(),))
    db(t, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (50, 1, true)")
    srv = make_server(for_tenant=t)
    clients = []

    def client(login="admin", password="velmar2024"):
        c = sign_in(srv, t, login=login, password=password)
        clients.append(c)
        return c

    client.tenant, client.server = t, srv
    yield client
    for c in clients:
        c.close()


def test_register_stores_the_rebuilt_payload_and_lists_it(env):
    admin = env()
    r = registrar(admin, notice(title="x" * 5000, description=7, user=999, extra="fora", count=3, read=True))
    assert (r["status"], r["message"], r["data"]) == ("success", "", {})
    (stored,) = listar(admin)
    # jsonb keeps its own key order; the members themselves are exactly these.
    assert sorted(stored) == sorted(["key", "title", "description", "company", "userName", "environment", "version",
                            "module", "document", "tabId", "firstAt", "lastAt", "id", "user", "level", "revision",
                            "count", "read", "resolved"])
    assert stored["title"] == "x" * 4000
    assert stored["description"] == ""
    assert (stored["id"], stored["user"], stored["level"], stored["revision"]) == (ID_A, admin.user_id, "error", 1)
    assert (stored["count"], stored["read"], stored["resolved"]) == (3, True, False)
    assert db(env.tenant, "SELECT idemp, usuario, id, revisao FROM suporte.notificacao") == [(1, admin.user_id, ID_A, 1)]


def test_only_a_higher_revision_replaces_the_notice(env):
    admin = env()
    assert registrar(admin, notice(revision=3, title="tres"))["status"] == "success"
    stamp = db(env.tenant, "SELECT atualizado_em FROM suporte.notificacao")
    for rev, title in ((2, "dois"), (3, "outro tres")):
        assert registrar(admin, notice(revision=rev, title=title))["status"] == "success"
    assert [(n["revision"], n["title"]) for n in listar(admin)] == [(3, "tres")]
    assert db(env.tenant, "SELECT atualizado_em FROM suporte.notificacao") == stamp
    registrar(admin, notice(revision=4, title="quatro"))
    assert [(n["revision"], n["title"]) for n in listar(admin)] == [(4, "quatro")]


def test_each_user_sees_his_own_and_support_access_sees_all(env):
    admin, operador = env(), env("operador", "op123")
    registrar(admin, notice(ID_A, title="do admin"))
    registrar(operador, notice(ID_A, title="do operador"))  # same id, another user: another notice
    registrar(operador, notice(ID_B, title="segunda"))
    assert [n["title"] for n in listar(admin)] == ["do admin"]
    assert sorted(n["title"] for n in listar(operador)) == ["do operador", "segunda"]

    db(env.tenant, "INSERT INTO suporte.notificacao_acesso (idemp, usuario) VALUES (1, %s)", (admin.user_id,))
    assert sorted(n["title"] for n in listar(admin)) == ["do admin", "do operador", "segunda"]
    assert sorted(n["title"] for n in listar(operador)) == ["do operador", "segunda"]
    # Another company's notices stay out of sight.
    db(env.tenant, "INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload) "
                   "VALUES (2, %s, %s, 1, '{\"title\": \"empresa 2\"}')", (admin.user_id, ID_B))
    assert len(listar(admin)) == 3


@pytest.mark.parametrize("text,message", [
    ("", "Diagnóstico ausente ou muito extenso"),
    ("[]", "Diagnóstico inválido"),
    (notice(id_="{" + ID_A + "}"), "Identificador inválido"),
    (notice(revision="2"), "Revisão inválida"),
    (notice(level="Error"), "Tipo de notificação inválido"),
])
def test_register_refusals(env, text, message):
    admin = env()
    r = registrar(admin, text)
    assert (r["status"], r["message"]) == ("error", "Erro ao rotear comando: " + message)
    assert db(env.tenant, "SELECT count(*) FROM suporte.notificacao") == [(0,)]


def test_notice_of_exactly_32000_bytes_is_accepted(env):
    admin = env()
    text = notice(description="")
    text = text[:-1] + ', "key": "' + "k" * (32000 - len(text.encode()) - 11) + '"}'
    assert len(text.encode()) == 32000
    assert registrar(admin, text)["status"] == "success"
    too_long = text[:-2] + 'k"}'
    assert registrar(admin, too_long)["message"] == "Erro ao rotear comando: Diagnóstico ausente ou muito extenso"


def test_session_without_company_and_unknown_command(env):
    t = env.tenant
    with env.server.connect() as c:
        c.legacy_auth(t)
        for command in ("notificacoes.listar", "notificacoes.registrar", "notificacoes.apagar"):
            r = c.call({"command": command, "data": {"notice": notice()}})
            assert (r["status"], r["message"]) == ("error", "Sessão de usuário e empresa necessária")
    admin = env()
    r = admin.call({"command": "notificacoes.Apagar", "data": {}})
    assert (r["status"], r["message"]) == ("invalid_command", "Comando de notificações não reconhecido")
    r = admin.call({"command": "NOTIFICACOES.LISTAR", "data": {}})
    assert (r["status"], r["data"]) == ("success", {"items": []})
