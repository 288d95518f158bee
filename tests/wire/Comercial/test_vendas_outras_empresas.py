"""Sales orders, their workflow and point-of-sale tickets against other
companies' rows: a company-1 session reaches an order, a ticket or a customer
of company 3 (another group, no access row) by no id; company 2 (same group)
stays reachable. Every refusal is read back from PostgreSQL: nothing written."""

import pytest

from conftest import family_env
from velmar import call, expect
from wf_fixtures import campo, etapa, instancia, modelo, one, q, transicao

vendas = family_env()

SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"
PEDIDO_NAO = "Pedido não encontrado"


@pytest.fixture(scope="module")
def alheios(vendas):
    """Company 3 with its order 9003 (totals 123.45 that its one item would
    make 544.39), its workflow model with an instance on that order, an
    unshared and a shared customer, and an open ticket."""
    c = vendas
    q(c, "INSERT INTO public.empresa (cod, nome, idcliente, status) VALUES (3, 'Outro Grupo Ltda', 3, true)")
    q(c, "INSERT INTO geral.clientes (cod, codemp, cmpemp, nome, cpf) VALUES"
         " (9301, 3, false, 'Cliente Reservado', '39053344705'), (9302, 3, true, 'Cliente Comum', ''),"
         " (9201, 2, false, 'Cliente da Filial', ''), (9101, 1, false, 'Cliente da Matriz', '')")
    q(c, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd) VALUES (9311, 3, 'Cimento', 10)")
    q(c, "INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, vlrtotbrt, vlrtotliq, obs)"
         " VALUES (9003, 3, 'A', 9301, 123.45, 123.45, 'pedido da empresa 3')")
    q(c, "SELECT setval(pg_get_serial_sequence('vendas.vnd', 'cod'), (SELECT MAX(cod) FROM vendas.vnd))")
    q(c, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES (9003, 9311, 1, 544.39, 0,"
         " 544.39)")
    m = modelo(c, "Modelo da empresa 3", codemp=3, metadata='{"aplicacao": "pedido"}')
    e1, e2 = etapa(c, m, "Separação", 1), etapa(c, m, "Entrega", 2)
    f1 = campo(c, e1, "Volumes", 1)
    t1 = transicao(c, e1, e2, "Entregar", ordem=1)
    inst = instancia(c, 9003, m, e1, tipo="pedido")
    q(c, "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) VALUES (%s, %s, 'dez')", inst, f1)
    ficha = one(c, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, obs) VALUES (3, 1, 1, 'A', 'mesa 3')"
                   " RETURNING cod")
    inexistente = one(c, "SELECT COALESCE(MAX(cod), 0) + 1000 FROM vendas.vnd")
    return dict(m=m, e1=e1, f1=f1, t1=t1, inst=inst, ficha=ficha, inexistente=inexistente)


def modelo_com_etapa(c, nome, codemp):
    m = modelo(c, nome, codemp=codemp, metadata='{"aplicacao": "pedido"}')
    etapa(c, m, "Única", 1)
    return m


def instancias(c, codvnd):
    return q(c, "SELECT id, idmodelo, idetapa_atual, status FROM workflow.instancia"
                " WHERE entidade_tipo = 'pedido' AND entidade_id = %s ORDER BY id", codvnd)


def test_acoes_do_workflow_e_totais_so_no_pedido_da_empresa(vendas, alheios):
    c, a = vendas, alheios
    antes = (instancias(c, 9003), instancias(c, a["inexistente"]))
    for codvnd in (9003, a["inexistente"]):
        casos = [
            ("pedido.workflow_iniciar", {"idmodelo": a["m"]}, PEDIDO_NAO),
            ("pedido.workflow_avancar", {"idtransicao": a["t1"]}, PEDIDO_NAO),
            ("pedido.workflow_resposta_salvar", {"idchecklist": a["f1"], "valor": "mil"}, PEDIDO_NAO),
            ("pedido.workflow_runtime", {}, PEDIDO_NAO),
            ("pedido.recalcular_totais", {}, PEDIDO_NAO),
            # A company named in the request is checked as "pedido.obter" checks it.
            ("pedido.workflow_iniciar", {"idmodelo": a["m"], "codemp": 3}, SEM_ACESSO),
            ("pedido.workflow_runtime", {"codemp": "3"}, SEM_ACESSO),
            ("pedido.recalcular_totais", {"codemp": 3}, SEM_ACESSO),
            ("pedido.obter", {}, PEDIDO_NAO),
        ]
        for command, data, msg in casos:
            expect(call(c, command, dict(data, codvnd=codvnd)), "error", msg)
    assert (instancias(c, 9003), instancias(c, a["inexistente"])) == antes
    assert q(c, "SELECT idetapa_atual FROM workflow.instancia WHERE id = %s", a["inst"]) == [(a["e1"],)]
    assert q(c, "SELECT valor_texto FROM workflow.resposta WHERE idinstancia = %s", a["inst"]) == [("dez",)]
    assert q(c, "SELECT vlrtotbrt::text, vlrtotliq::text FROM vendas.vnd WHERE cod = 9003") == [("123.45", "123.45")]
    expect(call(c, "pedido.workflow_avancar", {}), "error", "codvnd é obrigatório")


def test_workflow_do_pedido_so_com_modelo_da_empresa(vendas, alheios):
    c, a = vendas, alheios
    proprio = one(c, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (1, 'A') RETURNING cod")
    expect(call(c, "pedido.workflow_iniciar", codvnd=proprio, idmodelo=a["m"]), "error", "Modelo não encontrado")
    da_filial = modelo_com_etapa(c, "Modelo da filial", 2)
    expect(call(c, "pedido.workflow_iniciar", codvnd=proprio, idmodelo=da_filial), "error", "Modelo não encontrado")
    assert instancias(c, proprio) == []
    # A shared model (company 0) serves every company.
    compartilhado = modelo_com_etapa(c, "Modelo compartilhado", 0)
    r = call(c, "pedido.workflow_iniciar", codvnd=proprio, idmodelo=compartilhado)
    expect(r, "success", "Workflow iniciado no pedido")
    assert [(i[0], i[1]) for i in instancias(c, proprio)] == [(r["data"]["idinstancia"], compartilhado)]

    # Company 2's order is reached through its company, with its own model.
    filial = one(c, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (2, 'A') RETURNING cod")
    expect(call(c, "pedido.workflow_iniciar", codvnd=filial, idmodelo=da_filial), "error", PEDIDO_NAO)
    expect(call(c, "pedido.workflow_iniciar", codvnd=filial, idmodelo=modelo_com_etapa(c, "Da matriz", 1),
                codemp=2), "error", "Modelo não encontrado")
    r = call(c, "pedido.workflow_iniciar", codvnd=filial, idmodelo=da_filial, codemp=2)
    expect(r, "success", "Workflow iniciado no pedido")
    r = call(c, "pedido.workflow_runtime", codvnd=filial, codemp=2)
    expect(r, "success", "Workflow do pedido carregado")
    assert r["data"]["modelo"]["id"] == da_filial
    expect(call(c, "pedido.recalcular_totais", codvnd=filial, codemp=2), "success", "Totais recalculados")


def test_ticket_e_pedido_so_com_cliente_compartilhado_ou_de_empresa_acessivel(vendas, alheios):
    c, a = vendas, alheios
    pedido = one(c, "INSERT INTO vendas.vnd (codemp, stavnd, codcli) VALUES (1, 'A', 9101) RETURNING cod")
    antes = one(c, "SELECT COUNT(*) FROM vendas.vnd")
    for codcli in (9301, a["inexistente"]):
        for command, data in (("pdv.abrirvenda", {"codcx": 1, "codctrlcx": 1}),
                              ("pedido.novo", {}),
                              ("pedido.alterar", {"codvnd": pedido})):
            expect(call(c, command, dict(data, codcli=codcli)), "error", "Cliente não encontrado")
    assert one(c, "SELECT COUNT(*) FROM vendas.vnd") == antes
    assert q(c, "SELECT codcli FROM vendas.vnd WHERE cod = %s", pedido) == [(9101,)]
    assert q(c, "SELECT COUNT(*) FROM vendas.vnd WHERE codcli = 9301") == [(1,)]  # company 3's own order

    # Shared, of the session's company, of a company the user may enter, none.
    for codcli, nome in ((9302, "Cliente Comum"), (9101, "Cliente da Matriz"), (9201, "Cliente da Filial"), (0, "")):
        r = call(c, "pdv.abrirvenda", codcx=1, codctrlcx=1, codcli=codcli)
        expect(r, "success", "Venda aberta com sucesso")
        assert call(c, "pdv.obtervenda", codvnd=r["data"]["codvnd"])["data"]["nomecli"] == nome
        r = call(c, "pedido.novo", codcli=codcli)
        expect(r, "success", "Pedido criado com sucesso")
        assert q(c, "SELECT COALESCE(codcli, 0) FROM vendas.vnd WHERE cod = %s", r["data"]["codvnd"]) == [(codcli,)]
    expect(call(c, "pedido.alterar", codvnd=pedido, codcli=9302), "success", "Pedido alterado com sucesso")
    assert q(c, "SELECT codcli FROM vendas.vnd WHERE cod = %s", pedido) == [(9302,)]
    # Nothing the listings show names company 3's reserved customer.
    listados = call(c, "pedido.listar", stavnd="TODOS", limite=200)["data"]["items"]
    assert "Cliente Reservado" not in {p["nomecli"] for p in listados}


def test_observacao_so_em_ticket_de_empresa_acessivel(vendas, alheios):
    c, a = vendas, alheios
    for codvnd in (a["ficha"], a["inexistente"]):
        expect(call(c, "pdv.atualizarobsvenda", codvnd=codvnd, obs="invadido"), "error", "Venda não encontrada")
    assert q(c, "SELECT obs FROM vendas.vnd WHERE cod = %s", a["ficha"]) == [("mesa 3",)]
    filial = one(c, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, obs) VALUES (2, 1, 1, 'A', 'mesa 2')"
                    " RETURNING cod")
    expect(call(c, "pdv.atualizarobsvenda", codvnd=filial, obs="varanda"), "success", "Observação atualizada",
           {"codvnd": filial, "obs": "varanda"})
    assert q(c, "SELECT obs FROM vendas.vnd WHERE cod = %s", filial) == [("varanda",)]

