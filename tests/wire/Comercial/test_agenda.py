"""The agenda ("agenda"): users' events, the upsert on an origin key, the
period query and the batch re-sync of sales orders' delivery events."""

import velmar
from conftest import family_env
from velmar import call, expect

ag = family_env()


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def novo(c, **data):
    base = dict(titulo="Visita", inicio="2024-04-30 09:00", fim="2024-05-02 10:00")
    r = call(c, "agenda.novo", dict(base, **data))
    expect(r, "success", "Evento criado com sucesso")
    assert list(r["data"]) == ["cod"]
    return r["data"]["cod"]


def test_eventos(ag):
    c = ag
    cod = novo(c, prioridade=9, recurso_tipo="sala", integracao_provedor="google", integracao_status="local",
               origem_chave="CRM:1")
    assert db(c, "SELECT prioridade, recurso_tipo, integracao_provedor, integracao_status, sincronizado_em IS NOT NULL"
                 " FROM geral.agenda_eventos WHERE cod = %s", cod) == [(3, "SALA", "GOOGLE", "PENDENTE", True)]
    # The same key updates the first event and answers its number.
    assert novo(c, titulo="Visita remarcada", prioridade=0, origem_chave="CRM:1") == cod
    assert db(c, "SELECT titulo, prioridade FROM geral.agenda_eventos WHERE cod = %s", cod) == \
        [("Visita remarcada", 1)]

    r = call(c, "agenda.periodo", inicio="2024-05-01", fim="2024-05-31")
    expect(r, "success", "OK")
    assert r["data"]["total"] == 1
    e = r["data"]["eventos"][0]
    assert (e["cod"], e["inicio"], e["fim"], e["integracao_atualizado_em"]) == \
        (cod, "2024-04-30T09:00:00", "2024-05-02T10:00:00", "")
    expect(call(c, "agenda.periodo", inicio="2024-05-03", fim="2024-05-31"), "success", "OK")
    assert call(c, "agenda.periodo", inicio="2024-05-03", fim="2024-05-31")["data"]["total"] == 0

    r = call(c, "agenda.obter", cod=cod)
    expect(r, "success", "OK")
    assert "integracao_atualizado_em" not in r["data"]["evento"]

    r = call(c, "agenda.alterar", cod=cod, titulo="Outra", inicio="2024-06-01 08:00", fim="2024-06-01 09:00")
    expect(r, "success", "Evento atualizado com sucesso", {"cod": cod})
    assert db(c, "SELECT integracao_status FROM geral.agenda_eventos WHERE cod = %s", cod) == [("LOCAL",)]
    r = call(c, "agenda.alterar", cod=cod, titulo="Outra", inicio="", fim="2024-06-01 09:00")
    assert r["status"] == "error" and r["message"].startswith("Erro ao alterar evento: ")

    for command, data, msg in (
            ("agenda.periodo", {"inicio": "2024-05-01"}, "Parâmetros inicio e fim são obrigatórios"),
            ("agenda.novo", {"titulo": " ", "inicio": "2024-05-01", "fim": "2024-05-01"}, "titulo é obrigatório"),
            ("agenda.novo", {"titulo": "X", "inicio": "2024-05-01"}, "inicio e fim são obrigatórios"),
            ("agenda.obter", {}, "cod é obrigatório"),
            ("agenda.obter", {"cod": 999999}, "Evento não encontrado"),
            ("agenda.alterar", {"cod": 999999, "titulo": "X", "inicio": "2024-05-01", "fim": "2024-05-01"},
             "Evento não encontrado ou sem permissão"),
            ("agenda.excluir", {"cod": 999999}, "Evento não encontrado ou sem permissão"),
    ):
        expect(call(c, command, data), "error", msg)
    expect(call(c, "agenda.nada"), "invalid_command", "Comando não reconhecido: agenda.nada")

    expect(call(c, "agenda.excluir", cod=cod), "success", "Evento excluído com sucesso")
    assert db(c, "SELECT COUNT(*) FROM geral.agenda_eventos WHERE cod = %s", cod) == [(0,)]


def test_sincronizar_pedidos(ag):
    c = ag
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8801, 1, 'Loja Azul')")
    codvnd = db(c, "INSERT INTO vendas.vnd (codemp, stavnd, codcli, dtaentrg) VALUES (1, 'F', 8801, '2024-07-01')"
                   " RETURNING cod")[0][0]
    expect(call(c, "agenda.sincronizar_pedidos"), "success", "Sincronização de pedidos concluída")
    assert db(c, "SELECT titulo, status, cliente, inicio::text FROM geral.agenda_eventos WHERE origem_chave = %s",
              f"PEDIDO_VENDA:1:{codvnd}") == [(f"Entrega #{codvnd} — Loja Azul", "concluido", "Loja Azul",
                                              "2024-07-01 08:00:00")]
