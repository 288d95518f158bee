"""The integration inbox over the wire ("caixaentrada"): listing with its
order and filters, summary, reading, publishing with its key, status moves
with their time stamps, assignment and history, each company seeing only its
own entries, and the write plus history row kept whole when the history
insert fails.

All tests share one private copy of the migrated template and one server;
the demo administrator is signed in to company 1 (`inbox`) and company 2
(`inbox2`). Tests that read whole lists work on company 2 and clear it first.
"""

import re

import pytest

import velmar
from conftest import family_env
from velmar import call, expect, sql

inbox_env = family_env()

ISO = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$")
BR = re.compile(r"^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}$")


@pytest.fixture
def inbox(inbox_env):
    return inbox_env


@pytest.fixture
def inbox2(inbox_env):
    c = inbox_env.__dict__.get("_second")
    if c is None:
        c = velmar.sign_in(inbox_env.server, inbox_env.tenant, empresa=2)
        inbox_env._second = c
    sql(inbox_env.tenant, "DELETE FROM integracao.caixa_entrada WHERE idemp = 2")
    return c


def add(t, idemp, status="NOVO", prioridade=2, titulo="t", minutos=0, origem="X", tipo="Y", **cols):
    """An entry written by hand, received `minutos` minutes ago; its id."""
    names = ["idemp", "status", "prioridade", "titulo", "origem", "tipo"] + list(cols)
    values = [idemp, status, prioridade, titulo, origem, tipo] + list(cols.values())
    marks = ", ".join(["%s"] * len(values))
    return sql(
        t,
        f"INSERT INTO integracao.caixa_entrada ({', '.join(names)}, recebido_em)"
        f" VALUES ({marks}, now() - make_interval(mins => %s)) RETURNING id",
        values + [minutos],
    )[0][0]


def entry(t, id_):
    cols = ("status", "tentativas", "iniciado_em", "processado_em", "responsavel_id", "responsavel_nome", "titulo")
    row = sql(t, f"SELECT {', '.join(cols)} FROM integracao.caixa_entrada WHERE id = %s", (id_,))
    return dict(zip(cols, row[0])) if row else None


def history(t, id_):
    return sql(
        t,
        "SELECT status_anterior, status_novo, acao, observacao, usuario_nome, usuario_id"
        " FROM integracao.caixa_entrada_historico WHERE identrada = %s ORDER BY id",
        (id_,),
    )


def test_list_order_page_and_row_shape(inbox2, inbox):
    t = inbox.tenant
    ids = {
        "proc": add(t, 2, "PROCESSADO", 3, minutos=1),
        "novo_baixo": add(t, 2, "NOVO", 1, minutos=1),
        "novo_alto_velho": add(t, 2, "NOVO", 3, minutos=30),
        "novo_alto_novo": add(t, 2, "NOVO", 3, minutos=5),
        "analise": add(t, 2, "EM_ANALISE", 2),
        "aguardando": add(t, 2, "AGUARDANDO", 2),
        "erro": add(t, 2, "COM_ERRO", 1, minutos=60),
        "ignorado": add(t, 2, "IGNORADO", 2),
    }
    r = call(inbox2, "caixaentrada.listar")
    expect(r, "success", "")
    assert list(r["data"]) == ["items", "total"]
    got = [row["id"] for row in r["data"]["items"]]
    order = ["erro", "novo_alto_novo", "novo_alto_velho", "novo_baixo", "analise", "aguardando"]
    assert got[:6] == [ids[k] for k in order]
    assert set(got[6:]) == {ids["proc"], ids["ignorado"]}
    assert r["data"]["total"] == 8

    row = r["data"]["items"][0]
    assert list(row) == [
        "id", "idemp", "origem", "tipo", "status", "prioridade", "titulo", "resumo", "remetente",
        "referencia_tipo", "referencia_chave", "mensagem_erro", "referencia_id", "responsavel_id",
        "tentativas", "requer_acao", "responsavel_nome", "recebido_em", "atualizado_em",
    ]
    assert (row["resumo"], row["referencia_chave"], row["referencia_id"], row["responsavel_id"]) == ("", "", 0, 0)
    assert ISO.match(row["recebido_em"]) and ISO.match(row["atualizado_em"])

    page = call(inbox2, "caixaentrada.listar", limite=2, offset=1)
    assert [row["id"] for row in page["data"]["items"]] == [ids["novo_alto_novo"], ids["novo_alto_velho"]]
    assert page["data"]["total"] == 8

    # Company 1 sees none of them.
    mine = call(inbox, "caixaentrada.listar", limite=500)
    assert not {row["id"] for row in mine["data"]["items"]} & set(ids.values())

    neg = call(inbox2, "caixaentrada.listar", offset=-1)
    assert neg["status"] == "error" and neg["message"].startswith("Erro ao listar a caixa de entrada: "), neg


def test_list_filters(inbox2, inbox):
    t = inbox.tenant
    a = add(t, 2, "COM_ERRO", 3, titulo="NF-e 10 rejeitada", origem="FISCAL", tipo="VALIDACAO",
            referencia_chave="nfe-10")
    b = add(t, 2, "NOVO", 2, titulo="Pedido 7", origem="PORTAL", tipo="PEDIDO", remetente="Maria 100% feliz",
            responsavel_id=5)
    c = add(t, 2, "PROCESSADO", 1, titulo="Pedido 8", origem="PORTAL", tipo="PEDIDO", resumo="entregue")
    cases = [
        ({"status": "com_erro"}, {a}),
        ({"status": " novo "}, {b}),
        ({"origem": "portal"}, {b, c}),
        ({"tipo": "validacao"}, {a}),
        ({"responsavel_id": 5}, {b}),
        ({"prioridade": 1}, {c}),
        ({"pendentes": True}, {a, b}),
        ({"busca": "pedido"}, {b, c}),
        ({"busca": "ENTREGUE"}, {c}),
        ({"busca": "nfe-10"}, {a}),
        ({"busca": "maria"}, {b}),
        ({"busca": "100%"}, {b}),
        ({"busca": "Pedido _"}, {b, c}),
        ({"busca": "pedido", "pendentes": True}, {b}),
        ({"busca": "x' OR '1'='1"}, set()),
    ]
    for data, want in cases:
        r = call(inbox2, "caixaentrada.listar", data)
        assert r["status"] == "success", (data, r)
        assert {row["id"] for row in r["data"]["items"]} == want, data
        assert r["data"]["total"] == len(want), data


def test_list_limit_bounds(inbox2, inbox):
    sql(
        inbox.tenant,
        "INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, titulo)"
        " SELECT 2, 'LOTE', 'X', 'item ' || g FROM generate_series(1, 510) g",
    )
    for limite, rows in ((0, 100), (-3, 100), (1000, 500), (7, 7)):
        r = call(inbox2, "caixaentrada.listar", limite=limite, timeout=15)
        assert (len(r["data"]["items"]), r["data"]["total"]) == (rows, 510), limite


def test_summary_and_read(inbox2, inbox):
    t = inbox.tenant
    add(t, 2, "NOVO", origem="PORTAL")
    add(t, 2, "NOVO", origem="PORTAL")
    add(t, 2, "COM_ERRO", origem="FISCAL")
    add(t, 2, "PROCESSADO", origem="FISCAL")
    add(t, 2, "IGNORADO", origem="OUTRO")
    r = call(inbox2, "caixaentrada.resumo")
    expect(r, "success", "", {
        "status": [
            {"status": "COM_ERRO", "quantidade": 1},
            {"status": "IGNORADO", "quantidade": 1},
            {"status": "NOVO", "quantidade": 2},
            {"status": "PROCESSADO", "quantidade": 1},
        ],
        "origens": [{"origem": "PORTAL", "quantidade": 2}, {"origem": "FISCAL", "quantidade": 1}],
    })

    pub = call(inbox2, "caixaentrada.publicar", titulo="Ler", payload='{"a": [1, 2]}', referencia_id=9000000000)
    r = call(inbox2, "caixaentrada.obter", id=pub["data"]["id"])
    expect(r, "success", "")
    item = r["data"]["item"]
    assert (item["titulo"], item["idemp"], item["referencia_id"], item["status"]) == ("Ler", 2, 9000000000, "NOVO")
    assert item["payload"] == '{"a": [1, 2]}'
    assert ISO.match(item["recebido_em_iso"]) and ISO.match(item["atualizado_em_iso"])
    assert list(item)[-2:] == ["recebido_em_iso", "atualizado_em_iso"]

    # Unknown, and another company's entry, read alike.
    expect(call(inbox2, "caixaentrada.obter", id=987654), "error", "Entrada não encontrada")
    expect(call(inbox, "caixaentrada.obter", id=pub["data"]["id"]), "error", "Entrada não encontrada")


def test_publish(inbox2, inbox):
    t = inbox.tenant
    expect(call(inbox2, "caixaentrada.publicar", titulo="   "), "error", "titulo é obrigatório")
    expect(call(inbox2, "caixaentrada.publicar", {}), "error", "titulo é obrigatório")

    r = call(inbox2, "caixaentrada.publicar", titulo="Objeto", prioridade=9, payload={"a": 1}, origem=" portal ")
    expect(r, "success", "Entrada registrada")
    assert list(r["data"]) == ["id"]
    row = sql(t, "SELECT prioridade, payload::text, origem, tipo, status FROM integracao.caixa_entrada WHERE id = %s",
              (r["data"]["id"],))[0]
    assert row == (3, "{}", "PORTAL", "EVENTO", "NOVO")
    assert history(t, r["data"]["id"]) == [("", "NOVO", "RECEBIDO", "Entrada registrada por PORTAL", "Sistema",
                                            inbox2.user_id)]

    low = call(inbox2, "caixaentrada.publicar", titulo="Baixa", prioridade=-4)
    assert sql(t, "SELECT prioridade, origem FROM integracao.caixa_entrada WHERE id = %s",
               (low["data"]["id"],))[0] == (1, "INTEGRACAO")

    bad = call(inbox2, "caixaentrada.publicar", titulo="Ruim", payload="{não")
    assert bad["status"] == "error" and bad["message"].startswith("Erro ao publicar entrada: "), bad
    assert sql(t, "SELECT COUNT(*) FROM integracao.caixa_entrada WHERE titulo = 'Ruim'")[0][0] == 0

    # One key twice: one entry, the second title, two "RECEBIDO" rows; a
    # handled entry keeps its status unless an error comes with it.
    first = call(inbox2, "caixaentrada.publicar", titulo="Um", referencia_chave="chave-1", usuario_nome="Ana")
    sql(t, "UPDATE integracao.caixa_entrada SET status = 'PROCESSADO' WHERE id = %s", (first["data"]["id"],))
    second = call(inbox2, "caixaentrada.publicar", titulo="Dois", referencia_chave="chave-1")
    assert second["data"]["id"] == first["data"]["id"]
    assert entry(t, first["data"]["id"])["status"] == "PROCESSADO"
    assert entry(t, first["data"]["id"])["titulo"] == "Dois"
    third = call(inbox2, "caixaentrada.publicar", titulo="Três", referencia_chave="chave-1", mensagem_erro="falhou")
    assert third["data"]["id"] == first["data"]["id"]
    assert entry(t, first["data"]["id"])["status"] == "COM_ERRO"
    assert [h[:3] for h in history(t, first["data"]["id"])] == [
        ("", "NOVO", "RECEBIDO"), ("", "NOVO", "RECEBIDO"), ("", "COM_ERRO", "RECEBIDO")]
    # The same key in company 1 is an entry of its own.
    other = call(inbox, "caixaentrada.publicar", titulo="Um", referencia_chave="chave-1")
    assert other["data"]["id"] != first["data"]["id"]


def test_status_moves_and_time_stamps(inbox2, inbox):
    t = inbox.tenant
    id_ = add(t, 2, "COM_ERRO")
    expect(call(inbox2, "caixaentrada.status", id=id_, status="em_analise", observacao="vendo", usuario_nome="Ana"),
           "success", "Situação atualizada")
    e = entry(t, id_)
    assert (e["status"], e["tentativas"]) == ("EM_ANALISE", 1) and e["iniciado_em"] is not None
    started = e["iniciado_em"]

    call(inbox2, "caixaentrada.status", id=id_, status="PROCESSADO")
    e = entry(t, id_)
    assert e["processado_em"] is not None
    call(inbox2, "caixaentrada.status", id=id_, status="AGUARDANDO")
    call(inbox2, "caixaentrada.status", id=id_, status="EM_ANALISE")
    e = entry(t, id_)
    assert (e["status"], e["tentativas"], e["processado_em"], e["iniciado_em"]) == ("EM_ANALISE", 1, None, started)
    call(inbox2, "caixaentrada.status", id=id_, status="EM_ANALISE")

    for bad in ("CONCLUIDO", "", None):
        data = {"id": id_} if bad is None else {"id": id_, "status": bad}
        expect(call(inbox2, "caixaentrada.status", data), "error", "Status inválido")
    expect(call(inbox2, "caixaentrada.status", id=987654, status="NOVO"), "error", "Entrada não encontrada")
    expect(call(inbox, "caixaentrada.status", id=id_, status="NOVO"), "error", "Entrada não encontrada")

    assert history(t, id_) == [
        ("COM_ERRO", "EM_ANALISE", "ALTERACAO_STATUS", "vendo", "Ana", inbox2.user_id),
        ("EM_ANALISE", "PROCESSADO", "ALTERACAO_STATUS", "", "Usuário", inbox2.user_id),
        ("PROCESSADO", "AGUARDANDO", "ALTERACAO_STATUS", "", "Usuário", inbox2.user_id),
        ("AGUARDANDO", "EM_ANALISE", "ALTERACAO_STATUS", "", "Usuário", inbox2.user_id),
        ("EM_ANALISE", "EM_ANALISE", "ALTERACAO_STATUS", "", "Usuário", inbox2.user_id),
    ]
    r = call(inbox2, "caixaentrada.historico", id=id_)
    expect(r, "success", "")
    items = r["data"]["items"]
    assert [(i["status_anterior"], i["status_novo"]) for i in items][:2] == [
        ("EM_ANALISE", "EM_ANALISE"), ("AGUARDANDO", "EM_ANALISE")]
    assert list(items[0]) == ["id", "status_anterior", "status_novo", "acao", "observacao", "usuario_nome",
                              "criado_em"]
    assert BR.match(items[0]["criado_em"])
    assert call(inbox, "caixaentrada.historico", id=id_)["data"]["items"] == []


def test_assign(inbox2, inbox):
    t = inbox.tenant
    novo = add(t, 2, "NOVO")
    expect(call(inbox2, "caixaentrada.atribuir", id=novo, responsavel_id=7, responsavel_nome=" Bia ",
                usuario_nome="Ana"), "success", "Responsável atualizado")
    e = entry(t, novo)
    assert (e["status"], e["responsavel_id"], e["responsavel_nome"]) == ("EM_ANALISE", 7, "Bia")
    assert e["iniciado_em"] is not None

    feito = add(t, 2, "PROCESSADO")
    call(inbox2, "caixaentrada.atribuir", id=feito, responsavel_id=3, responsavel_nome="Caio")
    assert entry(t, feito)["status"] == "PROCESSADO"

    outro = add(t, 2, "NOVO", responsavel_id=4)
    call(inbox2, "caixaentrada.atribuir", id=outro, responsavel_id=0)
    e = entry(t, outro)
    assert (e["status"], e["responsavel_id"]) == ("EM_ANALISE", None)

    assert history(t, novo) == [("NOVO", "EM_ANALISE", "ATRIBUICAO", "Responsável: Bia", "Ana", inbox2.user_id)]
    assert history(t, feito) == [("PROCESSADO", "PROCESSADO", "ATRIBUICAO", "Responsável: Caio", "Usuário",
                                  inbox2.user_id)]
    expect(call(inbox2, "caixaentrada.atribuir", id=987654), "error", "Entrada não encontrada")
    expect(call(inbox, "caixaentrada.atribuir", id=novo), "error", "Entrada não encontrada")


def test_unknown_command(inbox):
    expect(call(inbox, "caixaentrada.apagar"), "invalid_command", "Comando não reconhecido: caixaentrada.apagar")


def test_failed_history_leaves_the_entry_as_it_was(inbox2, inbox):
    t = inbox.tenant
    id_ = add(t, 2, "NOVO", titulo="Intocada")
    before = entry(t, id_)
    sql(t, """
        CREATE OR REPLACE FUNCTION public.falha_historico_teste() RETURNS trigger LANGUAGE plpgsql AS
        $$ BEGIN RAISE EXCEPTION 'historico indisponivel'; END $$;
        CREATE TRIGGER falha_historico BEFORE INSERT ON integracao.caixa_entrada_historico
        FOR EACH ROW EXECUTE FUNCTION public.falha_historico_teste();
    """)
    try:
        cases = [
            ("caixaentrada.publicar", {"titulo": "Nova", "referencia_chave": "falha-1"}, "Erro ao publicar entrada: "),
            ("caixaentrada.status", {"id": id_, "status": "PROCESSADO"}, "Erro ao atualizar situação: "),
            ("caixaentrada.atribuir", {"id": id_, "responsavel_id": 3}, "Erro ao atribuir responsável: "),
        ]
        for command, data, prefix in cases:
            r = call(inbox2, command, data)
            assert r["status"] == "error" and r["message"].startswith(prefix), r
            assert "historico indisponivel" in r["message"]
        assert entry(t, id_) == before
        assert sql(t, "SELECT COUNT(*) FROM integracao.caixa_entrada WHERE referencia_chave = 'falha-1'")[0][0] == 0
    finally:
        sql(t, "DROP TRIGGER falha_historico ON integracao.caixa_entrada_historico;"
               " DROP FUNCTION public.falha_historico_teste()")
