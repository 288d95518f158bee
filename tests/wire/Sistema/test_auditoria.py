"""Audit trail: the hook after every command and the "auditoria.*" commands,
read back from the database."""

import json

import pytest

from acesso_fixtures import add_user, fresh, md5, sql  # noqa: F401
from velmar import call

EVENT_COLS = ("idemp, modulo, entidade, entidade_id, entidade_chave, acao, comando, origem, usuario_id, usuario_nome, "
              "terminal, host(endereco_ip), sessao_id, aprovacao_id, resumo, dados_anteriores, dados_novos, resultado, "
              "sucesso, mensagem_erro")


@pytest.fixture
def adm(fresh_signed_client):
    return fresh_signed_client


def events(t, where="TRUE", args=()):
    return sql(t, f"SELECT {EVENT_COLS} FROM auditoria.evento WHERE {where} ORDER BY id", args)


def test_event_of_a_changing_command(adm):
    t = adm.tenant
    cod = add_user(t, "alvo", md5("a"))
    r = call(adm, "usuario.atualizar", cod=cod, nome="Novo Nome", senha="segredo",
             cliente={"token": "t", "nome": "n"}, _entidade=" Usuario_Sistema ", _entidade_chave=" alvo ",
             _terminal=" CX01 ", _ip=" 10.1.2.3 ", _usuario_nome=" Operador ", _resumo_auditoria=" troca de nome ",
             _aprovacao_id=77)
    assert r["status"] == "success"
    [ev] = events(t)
    (idemp, modulo, entidade, entidade_id, chave, acao, comando, origem, usuario_id, usuario_nome, terminal, ip,
     sessao, aprovacao, resumo, anteriores, novos, resultado, sucesso, erro) = ev
    assert (idemp, modulo, entidade, entidade_id, chave, acao, comando, origem) == \
        (1, "usuario", "usuario_sistema", cod, "alvo", "ALTERACAO", "usuario.atualizar", "ERP")
    # the signed-in user is who the session says, not the "_usuario_nome" hint; the address is the
    # connection's and the summary the command, whatever "_ip" and "_resumo_auditoria" say
    nome = sql(t, 'SELECT nome FROM usuario."user" WHERE cod = %s', (adm.user_id,))[0][0]
    assert (usuario_id, usuario_nome, terminal, ip, aprovacao, resumo) == \
        (adm.user_id, nome, "CX01", "127.0.0.1", 77, "usuario.atualizar")
    # the trail keeps a digest of the token, never the token
    assert sessao == md5(adm.token) and sessao != adm.token
    assert anteriores == {}
    assert novos["senha"] == "[PROTEGIDO]" and novos["cliente"] == {"token": "[PROTEGIDO]", "nome": "n"}
    assert novos["nome"] == "Novo Nome" and novos["cod"] == cod
    assert (resultado, sucesso, erro) == ({}, True, None)
    assert sql(t, "SELECT COUNT(*) FROM auditoria.campo")[0][0] == 0


def test_defaults_failures_and_gate(adm):
    t = adm.tenant
    # a failed command is recorded with its message; the name's own defaults apply
    r = call(adm, "usuario.Nada.Salvar", _origem=" pdv ")
    assert r["status"] == "invalid_command"
    r = call(adm, "usuario.workflow.excluir", id=None, cod={"x": 1}, codigo=[2], numero="0", codcli="15",
             _ip="não é ip")
    [a, b] = events(t)
    assert (a[1], a[2], a[3], a[5], a[6], a[7], a[9], a[14]) == \
        ("usuario", "usuario", None, "ALTERACAO", "usuario.Nada.Salvar", "PDV", "Administrador", "usuario.Nada.Salvar")
    assert (a[18], a[19]) == (False, "Comando não reconhecido: usuario.Nada.Salvar")
    # id keys of no use are passed over; the client's address is not read
    assert (b[3], b[5], b[7], b[11]) == (15, "EXCLUSAO", "BREVANO", "127.0.0.1")
    # not recorded: read-only names, ".receber" (an action word, not a gate word), the trail itself
    for command in ("usuario.listar", "usuario.x.receber", "auditoria.resumo", "auditoria.x.salvar"):
        call(adm, command)
    assert len(events(t)) == 2


def test_session_without_company_records_nothing(fresh):
    srv, t = fresh
    with srv.connect() as c:
        c.legacy_auth(t)
        cod = add_user(t, "alvo", md5("a"))
        assert call(c, "usuario.atualizar", cod=cod, nome="X")["status"] == "success"
    assert events(t) == []


def test_field_differences(adm):
    t = adm.tenant
    call(adm, "usuario.x.alterar", cod=5, _dados_anteriores={"a": 1, "b": 2, "senha": "x", "o": {"k": 1}},
         _dados_novos={"a": 1, "b": 3, "c": "quatro", "senha": "y", "o": {"k": 2}})
    [(evento, novos)] = sql(t, "SELECT id, dados_novos FROM auditoria.evento")
    assert novos == {"a": 1, "b": 3, "c": "quatro", "senha": "[PROTEGIDO]", "o": {"k": 2}}
    rows = sql(t, "SELECT idemp, campo, rotulo, valor_anterior, valor_novo, sensivel FROM auditoria.campo "
                  "WHERE idevento = %s ORDER BY campo", (evento,))
    assert rows == [(1, "b", "b", "2", "3", False), (1, "c", "c", None, "quatro", False),
                    (1, "o", "o", '{"k": 1}', '{"k": 2}', False)]
    r = call(adm, "auditoria.obter", id=evento)
    assert r["status"] == "success" and list(r["data"]) == ["item", "campos"]
    assert r["data"]["item"]["id"] == evento and "criado_em_formatado" in r["data"]["item"]
    assert r["data"]["campos"][1] == {"campo": "c", "rotulo": "c", "valor_anterior": "", "valor_novo": "quatro"}
    # an empty previous state writes no field rows
    call(adm, "usuario.x.alterar", _dados_anteriores={}, b=1)
    assert sql(t, "SELECT COUNT(*) FROM auditoria.campo")[0][0] == 3
    r = call(adm, "auditoria.obter", id=str(evento))
    assert (r["status"], r["message"]) == ("error", "Evento não encontrado")


def test_listar_resumo_timeline(adm):
    t = adm.tenant
    for i in range(3):
        call(adm, "usuario.x.salvar", id=40, _entidade="pedido", _resumo_auditoria=f"Fulano {i}")
    call(adm, "usuario.x.excluir", id=41, _entidade="pedido", _entidade_chave="PED-41")
    sql(t, "INSERT INTO auditoria.evento (idemp, modulo, entidade, acao, comando, origem, resumo) "
           "VALUES (2, 'outra', 'pedido', 'ALTERACAO', 'outra.salvar', 'ERP', 'de outra empresa')")
    r = call(adm, "auditoria.listar")
    assert r["status"] == "success" and list(r["data"]) == ["items", "total"]
    assert r["data"]["total"] == 4
    item = r["data"]["items"][0]
    assert list(item) == ["id", "idemp", "modulo", "entidade", "entidade_id", "entidade_chave", "acao", "comando",
                          "origem", "usuario_id", "usuario_nome", "terminal", "endereco_ip", "resumo", "sucesso",
                          "mensagem_erro", "criado_em"]
    assert (item["comando"], item["entidade_chave"], item["terminal"], item["endereco_ip"]) == \
        ("usuario.x.excluir", "PED-41", "", "127.0.0.1/32")
    assert (item["sucesso"], item["mensagem_erro"]) == (False, "Comando não reconhecido: usuario.x.excluir")
    assert (len(item["criado_em"]), item["criado_em"][10]) == (19, "T")
    cases = [({"acao": " exclusao "}, 1), ({"busca": "ped-41"}, 1), ({"busca": "X.SALVAR"}, 3),
             ({"modulo": "USUARIO", "entidade": "Pedido"}, 4), ({"usuario_id": adm.user_id}, 4),
             ({"usuario_id": 999}, 0), ({"origem": "tordix"}, 0)]
    for data, total in cases:
        r = adm.call({"command": "auditoria.listar", "data": data})
        assert (r["data"]["total"], len(r["data"]["items"])) == (total, total), data
    r = call(adm, "auditoria.listar", limite=2, offset=3)
    assert (r["data"]["total"], len(r["data"]["items"])) == (4, 1)
    r = call(adm, "auditoria.listar", limite=0)
    assert len(r["data"]["items"]) == 4

    r = call(adm, "auditoria.resumo")
    assert r["data"] == {"acoes": [{"acao": "ALTERACAO", "quantidade": 3}, {"acao": "EXCLUSAO", "quantidade": 1}],
                         "origens": [{"origem": "ERP", "quantidade": 4}]}
    r = call(adm, "auditoria.timeline", entidade=" PEDIDO ", entidade_id=40)
    assert [(i["acao"], i["resumo"]) for i in r["data"]["items"]] == [("ALTERACAO", "usuario.x.salvar")] * 3
    assert list(r["data"]["items"][0]) == ["id", "acao", "comando", "origem", "usuario_nome", "resumo", "sucesso",
                                           "criado_em"]
    r = call(adm, "auditoria.Outro")
    assert (r["status"], r["message"]) == ("invalid_command", "Comando de auditoria não reconhecido: auditoria.Outro")


def test_aprovacoes(adm):
    t = adm.tenant
    r = call(adm, "auditoria.aprovacao_solicitar", entidade="", tipo="DESCONTO")
    assert (r["status"], r["message"]) == ("error", "Entidade e tipo são obrigatórios")
    r = call(adm, "auditoria.aprovacao_solicitar", entidade=" Pedido ", entidade_id=40, tipo=" desconto ",
             justificativa=" cliente antigo ")
    assert (r["status"], r["message"]) == ("success", "Aprovação solicitada")
    ida = r["data"]["id"]
    idb = call(adm, "auditoria.aprovacao_solicitar", entidade="pedido", tipo="PRAZO")["data"]["id"]
    assert sql(t, "SELECT idemp, entidade, entidade_id, tipo, solicitado_por, justificativa, status "
                  "FROM auditoria.aprovacao WHERE id = %s", (ida,)) == \
        [(1, "pedido", 40, "DESCONTO", adm.user_id, "cliente antigo", "PENDENTE")]
    assert sql(t, "SELECT entidade_id, justificativa FROM auditoria.aprovacao WHERE id = %s", (idb,)) == [(None, None)]

    r = call(adm, "auditoria.aprovacao_decidir", id=ida, status="talvez")
    assert (r["status"], r["message"]) == ("error", "Decisão inválida")
    r = call(adm, "auditoria.aprovacao_decidir", id=ida, status=" aprovada ", justificativa="ok")
    assert (r["status"], r["message"]) == ("success", "Aprovação atualizada")
    assert sql(t, "SELECT status, decidido_por, justificativa, decidido_em IS NOT NULL FROM auditoria.aprovacao "
                  "WHERE id = %s", (ida,)) == [("APROVADA", adm.user_id, "ok", True)]
    # decided requests are final; unknown ones are told apart from success
    for data in ({"id": ida, "status": "REJEITADA"}, {"id": 99999, "status": "CANCELADA"}):
        r = adm.call({"command": "auditoria.aprovacao_decidir", "data": data})
        assert (r["status"], r["message"]) == ("error", "Aprovação não encontrada ou já decidida")
    assert sql(t, "SELECT status FROM auditoria.aprovacao WHERE id = %s", (ida,)) == [("APROVADA",)]

    r = call(adm, "auditoria.aprovacoes", status=" pendente ")
    assert [i["id"] for i in r["data"]["items"]] == [idb]
    assert "solicitado_em_formatado" in r["data"]["items"][0]
    assert [i["id"] for i in call(adm, "auditoria.aprovacoes")["data"]["items"]] == [idb, ida]
    # the trail's own commands are never recorded
    assert sql(t, "SELECT COUNT(*) FROM auditoria.evento")[0][0] == 0
