"""The service-order screen's workflow runtime ("workflow") over the wire:
the one-call view with and without an instance, advancing through the engine
and stepping back (history, events, the order's status and timeline), the
models a company may use, and the count and integrity reports."""

import pytest

from conftest import family_env
from velmar import call, expect
from wf_fixtures import campo, cliente, etapa, instancia, modelo, one, ordem_servico, pedido, q, transicao

rt = family_env(migrated=False)

RUNTIME_KEYS = ["os", "instancia", "modelo", "etapaAtual", "etapas", "campos", "respostas", "transicoes", "anexos",
                "timeline", "aprovacoes", "permissoes", "financeiro", "pecas", "servicos"]


@pytest.fixture(scope="module", autouse=True)
def mensagens(rt):
    """The company's timeline messages: the server writes with the lowest."""
    ids = [one(rt, "INSERT INTO vendas.vndmsn (idemp, nome) VALUES (1, %s) RETURNING id", n)
           for n in ("Andamento", "Outra")]
    return ids[0]


def oficina(c, status_os=None, controle=None):
    """Three active stages and an inactive one between the second and third."""
    meta = '{"controle": {"modo": "%s"}}' % controle if controle else "{}"
    m = modelo(c, "Oficina", metadata=meta)
    e1 = etapa(c, m, "Recepção", 1, status_os=status_os and "A")
    e2 = etapa(c, m, "Bancada", 2, status_os=status_os and "E")
    ex = etapa(c, m, "Pausa", 3, ativo=False)
    e3 = etapa(c, m, "Entrega", 4)
    f1 = campo(c, e1, "Defeito", 1, obrigatorio=True)
    f2 = campo(c, e1, "Acessórios", 2)
    f3 = campo(c, e2, "Laudo", 1)
    t12 = transicao(c, e1, e2, "Para bancada", ordem=1)
    t23 = transicao(c, e2, e3, "Para entrega", ordem=1)
    t3x = transicao(c, e3, None, "Encerrar", ordem=1)
    return dict(m=m, e1=e1, e2=e2, ex=ex, e3=e3, f1=f1, f2=f2, f3=f3, t12=t12, t23=t23, t3x=t3x)


def engine_start(c, idmodelo, idos):
    """An instance as the engine starts it (answer rows, history, event),
    through the sales-order hook on an order of its own, then handed to the
    service order."""
    r = call(c, "pedido.workflow_iniciar", codvnd=pedido(c), idmodelo=idmodelo)
    expect(r, "success", "Workflow iniciado no pedido")
    inst = r["data"]["idinstancia"]
    q(c, "UPDATE workflow.instancia SET entidade_tipo = 'os', entidade_id = %s WHERE id = %s", idos, inst)
    return inst


def history(c, inst):
    return q(c, "SELECT idetapa, dtasaida IS NOT NULL, coduser_entrada, coduser_saida FROM workflow.instancia_estado"
                " WHERE idinstancia = %s ORDER BY id", inst)


def timeline(c, idos):
    return q(c, "SELECT idemp, iduser, idmsn, obs FROM servico.tbupdmsn WHERE idos = %s ORDER BY id", idos)


def test_runtime_without_and_with_instance(rt):
    c = rt
    cli = cliente(c, "Maria Reparos")
    os_ = ordem_servico(c, codcli=cli, obs="Não liga")
    q(c, "UPDATE servico.os SET dtaentrg = '2024-05-10', vlrtotliq = 150.5, codfun = 3 WHERE cod = %s", os_)
    header = {"cod": os_, "descricao": "Não liga", "status": "A", "dta_abertura": "2024-05-02",
              "dta_previsao": "2024-05-10", "dta_fechamento": None, "codcliente": cli, "codvendedor": 3,
              "codveiculo": None, "km": None, "placa": None, "observacao": "Não liga", "valor_total": 150.5,
              "nome_cliente": "Maria Reparos"}

    r = call(c, "workflow.runtime", idos=os_)
    expect(r, "success", "OS sem instância de workflow")
    assert list(r["data"]) == RUNTIME_KEYS
    assert r["data"] == dict({"os": header}, instancia={}, modelo={}, etapaAtual={}, etapas=[], campos=[],
                             respostas=[], transicoes=[], anexos=[], timeline=[], aprovacoes=[], permissoes=[],
                             financeiro={}, pecas=[], servicos=[])

    w = oficina(c, controle="rigido")
    q(c, "UPDATE workflow.checklist SET grupo = 'Z' WHERE id = %s", w["f1"])  # grouped after the ungrouped
    inst = engine_start(c, w["m"], os_)
    q(c, "UPDATE workflow.resposta SET valor_texto = 'Fonte', valor_json = '[1]' WHERE idinstancia = %s"
         " AND idchecklist = %s", inst, w["f1"])
    q(c, "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_editar, pode_avancar) VALUES (%s, 'tecnico',"
         " TRUE, TRUE)", w["e1"])
    q(c, "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status, dtasolicit) VALUES (%s, %s, 'pendente',"
         " '2024-05-05 09:30')", inst, w["t12"])
    q(c, "INSERT INTO workflow.anexo (idinstancia, iditem, tipo, nome, meta, dtaanexo) VALUES (%s, %s, 'foto',"
         " 'a.jpg', '{\"w\": 1}', '2024-05-06 14:05')", inst, w["f1"])
    prod = one(c, "INSERT INTO estoque.prdto (codemp, nome, codint) VALUES (1, 'Fonte ATX', 'FX-1') RETURNING cod")
    peca = one(c, "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES (%s, %s, 2, 10,"
                  " 20, 'urgente') RETURNING cod", os_, prod)
    srv = one(c, "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES (%s, 0, 1, 80, 80,"
                 " 'Mão de obra') RETURNING cod", os_)

    r = call(c, "workflow.runtime", idos=str(os_))
    expect(r, "success", "Runtime carregado")
    d = r["data"]
    assert list(d) == RUNTIME_KEYS
    assert d["os"] == header
    assert list(d["instancia"]) == ["id", "idmodelo", "versao_modelo", "idetapa_atual", "status", "coduser",
                                    "dtacriacao"]
    assert (d["instancia"]["id"], d["instancia"]["idetapa_atual"], d["instancia"]["status"]) == (inst, w["e1"], "ativo")
    assert d["modelo"] == {"id": w["m"], "nome": "Oficina", "descricao": None, "versao_atual": None, "ativo": True,
                           "metadata": '{"controle": {"modo": "rigido"}}', "modo_controle": "rigido"}
    assert d["etapaAtual"] == {"id": w["e1"], "nome": "Recepção", "descricao": None, "cor": None, "icone": "Circle",
                               "ordem": 1, "tipo": "normal", "status_os": None, "permite_edicao": True,
                               "permite_foto": True, "finaliza": False}
    assert [e["id"] for e in d["etapas"]] == [w["e1"], w["e2"], w["e3"]]
    assert [f["id"] for f in d["campos"]] == [w["f2"], w["f1"]]
    assert len(d["campos"][0]) == 23 and d["campos"][0]["config"] == "null"
    assert {x["idchecklist"]: (x["valor_texto"], x["valor_json"]) for x in d["respostas"]} == \
        {w["f1"]: ("Fonte", "[1]"), w["f2"]: (None, "null"), w["f3"]: (None, "null")}
    assert [(t["id"], t["nome_destino"]) for t in d["transicoes"]] == [(w["t12"], "Bancada")]
    assert d["anexos"][0]["dtaanexo"] == "06/05/2024 14:05" and d["anexos"][0]["meta"] == '{"w": 1}'
    assert [(e["tipo"], e["titulo"], e["dados"]) for e in d["timeline"]] == [("criada", "Workflow iniciado", "null")]
    assert d["aprovacoes"][0]["transicao_label"] == "Para bancada"
    assert d["aprovacoes"][0]["dtasolicit"] == "05/05/2024 09:30"
    assert d["permissoes"] == [{"perfil": "tecnico", "pode_editar": True, "pode_avancar": True,
                                "pode_aprovar": False, "pode_anexar": False}]
    assert d["financeiro"] == {}
    assert d["pecas"] == [{"id": peca, "codprd": prod, "descricao": "Fonte ATX", "qtd": 2.0, "vlr_unit": 10.0,
                           "vlr_total": 20.0, "status": "pendente", "codloc_estq": None, "codtecnico": None,
                           "tipo": "P", "ativo": None, "ref_produto": "FX-1", "nome_tecnico": None}]
    assert d["servicos"] == [{"id": srv, "codprd": 0, "descricao": "Mão de obra", "qtd": 1.0, "vlr_unit": 80.0,
                              "vlr_total": 80.0, "status": None, "codloc_estq": None, "codtecnico": None,
                              "tipo": "S", "ativo": None, "ref_produto": None, "nome_tecnico": None}]

    expect(call(c, "workflow.runtime", {}), "error", "idos obrigatório")
    expect(call(c, "workflow.Rodar", {}), "error", "Comando não reconhecido: workflow.Rodar")


def test_a_failed_list_read_leaves_its_list_empty_and_the_rest_whole(rt):
    """The screen's lists never fail the command: a list whose statement fails
    (here the permissions, whose table lost a column) comes back empty in its
    place, and every other list still holds its rows."""
    c = rt
    w = oficina(c)
    os_ = ordem_servico(c)
    inst = instancia(c, os_, w["m"], w["e1"])
    q(c, "INSERT INTO workflow.etapa_permissao (idetapa, perfil) VALUES (%s, 'tecnico')", w["e1"])
    q(c, "ALTER TABLE workflow.etapa_permissao RENAME COLUMN pode_anexar TO pode_anexar_antes")
    try:
        r = call(c, "workflow.runtime", idos=os_)
    finally:
        q(c, "ALTER TABLE workflow.etapa_permissao RENAME COLUMN pode_anexar_antes TO pode_anexar")
    expect(r, "success", "Runtime carregado")
    d = r["data"]
    assert list(d) == RUNTIME_KEYS
    assert d["instancia"]["id"] == inst
    assert d["permissoes"] == []
    assert [e["id"] for e in d["etapas"]] == [w["e1"], w["e2"], w["e3"]]
    assert [f["id"] for f in d["campos"]] == [w["f1"], w["f2"]]
    assert [t["id"] for t in d["transicoes"]] == [w["t12"]]
    assert call(c, "workflow.runtime", idos=os_)["data"]["permissoes"][0]["perfil"] == "tecnico"


def test_cancelled_instance_is_skipped_for_an_older_one(rt):
    c = rt
    w = oficina(c)
    os_ = ordem_servico(c)
    older = engine_start(c, w["m"], os_)
    newer = instancia(c, os_, w["m"], w["e2"], status="cancelada")
    assert newer > older
    assert call(c, "workflow.runtime", idos=os_)["data"]["instancia"]["id"] == older
    assert call(c, "workflow.debug", idos=os_)["data"]["instancia"] == older
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"]), "success", "Workflow avançado com sucesso")
    assert q(c, "SELECT id, idetapa_atual FROM workflow.instancia WHERE id IN (%s, %s) ORDER BY id", older, newer) == \
        [(older, w["e2"]), (newer, w["e2"])]


def test_advance_through_the_engine(rt, mensagens):
    c = rt
    w = oficina(c)
    os_ = ordem_servico(c)
    sem = ordem_servico(c)
    inst = engine_start(c, w["m"], os_)
    user = c.user_id

    for data, message in [
        ({"idtransicao": w["t12"]}, "idos obrigatório"),
        ({"idos": os_}, "idtransicao obrigatório"),
        ({"idos": sem, "idtransicao": w["t12"]}, "Esta OS não tem workflow iniciado"),
    ]:
        expect(call(c, "workflow.avancar", data), "error", message)
    # A transition of another stage fails in the engine and writes nothing.
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t23"]), "error",
           f"Erro ao avançar workflow: Transição {w['t23']} inválida ou não permitida na etapa atual da instância {inst}")
    assert timeline(c, os_) == [] and history(c, inst) == [(w["e1"], False, user, None)]

    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"]), "success", "Workflow avançado com sucesso")
    assert history(c, inst) == [(w["e1"], True, user, user), (w["e2"], False, user, None)]
    assert timeline(c, os_) == [(1, user, mensagens, "Avançou para: Bancada")]
    assert q(c, "SELECT idmsn FROM servico.os WHERE cod = %s", os_) == [(mensagens,)]

    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t23"]), "success", "Workflow avançado com sucesso")
    # The terminal transition keeps the current stage: the text names the last one.
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t3x"]), "success", "Workflow avançado com sucesso")
    assert [o for *_, o in timeline(c, os_)] == ["Avançou para: Bancada", "Avançou para: Entrega",
                                                "Avançou para: Entrega"]
    assert q(c, "SELECT status, idetapa_atual FROM workflow.instancia WHERE id = %s", inst) == [("concluido", w["e3"])]
    assert [t for t, in q(c, "SELECT titulo FROM workflow.evento WHERE idinstancia = %s ORDER BY id", inst)] == \
        ["Workflow iniciado", "Avançou para: Bancada", "Avançou para: Entrega", "Avançou para: Concluído"]

    # A concluded instance is refused and left as it is.
    reabrir = transicao(c, w["e3"], w["e1"], "Reabrir")
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=reabrir), "error",
           "Workflow já concluído — use Finalizar OS para encerrar")
    assert q(c, "SELECT status, idetapa_atual FROM workflow.instancia WHERE id = %s", inst) == [("concluido", w["e3"])]
    assert len(timeline(c, os_)) == 3


def test_step_back(rt):
    c = rt
    w = oficina(c, status_os=True)
    os_ = ordem_servico(c, staos="X")
    sem = ordem_servico(c)
    inst = engine_start(c, w["m"], os_)
    user = c.user_id

    for data, message in [({}, "idos obrigatório"), ({"idos": sem}, "Esta OS não tem workflow iniciado"),
                          ({"idos": os_}, "A OS já está na primeira etapa")]:
        expect(call(c, "workflow.retroceder", data), "error", message)

    for t in (w["t12"], w["t23"], w["t3x"]):
        expect(call(c, "workflow.avancar", idos=os_, idtransicao=t), "success", "Workflow avançado com sucesso")
    # From the last stage of a concluded instance, over the inactive one.
    expect(call(c, "workflow.retroceder", idos=os_), "success", "Workflow retornou para Bancada",
           {"idetapa": w["e2"]})
    assert q(c, "SELECT status, idetapa_atual FROM workflow.instancia WHERE id = %s", inst) == [("ativo", w["e2"])]
    assert history(c, inst)[-2:] == [(w["e3"], True, user, user), (w["e2"], False, user, None)]
    assert q(c, "SELECT tipo, titulo, descricao, coduser, nome_user, dados FROM workflow.evento"
                " WHERE idinstancia = %s ORDER BY id DESC LIMIT 1", inst) == \
        [("retrocesso", "Etapa reaberta", "Retornou para: Bancada", user, None, None)]
    assert q(c, "SELECT staos FROM servico.os WHERE cod = %s", os_) == [("E",)]

    expect(call(c, "workflow.retroceder", idos=os_), "success", "Workflow retornou para Recepção",
           {"idetapa": w["e1"]})
    assert q(c, "SELECT staos FROM servico.os WHERE cod = %s", os_) == [("A",)]
    expect(call(c, "workflow.retroceder", idos=os_), "error", "A OS já está na primeira etapa")
    # A stage without an order status leaves the order's as it is.
    q(c, "UPDATE workflow.etapa SET status_os = NULL WHERE id = %s", w["e1"])
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"]), "success", "Workflow avançado com sucesso")
    q(c, "UPDATE servico.os SET staos = 'P' WHERE cod = %s", os_)
    expect(call(c, "workflow.retroceder", idos=os_), "success", "Workflow retornou para Recepção")
    assert q(c, "SELECT staos FROM servico.os WHERE cod = %s", os_) == [("P",)]


def test_models_of_the_company_and_shared(rt):
    c = rt
    mine = {
        "own_b": modelo(c, "B própria"),
        "own_a": modelo(c, "A própria", metadata='{"aplicacao": "os"}'),
        "shared": modelo(c, "A compartilhada", codemp=0),
        "other": modelo(c, "Outra empresa", codemp=2),
        "inactive": modelo(c, "Inativa", ativo=False),
        "archived": modelo(c, "Arquivada", status="arquivado"),
        "order": modelo(c, "De pedido", metadata='{"aplicacao": "pedido"}'),
    }
    q(c, "INSERT INTO vendas.parametros (idemp, idwf_os_modelo) VALUES (1, %s)"
         " ON CONFLICT (idemp) DO UPDATE SET idwf_os_modelo = EXCLUDED.idwf_os_modelo", mine["own_a"])
    r = call(c, "workflow.modelos", {})
    expect(r, "success", "Modelos carregados")
    assert list(r["data"]) == ["modelos", "idwf_os_modelo"]
    listed = [m for m in r["data"]["modelos"] if m["id"] in mine.values()]
    assert [m["id"] for m in listed] == [mine["own_a"], mine["own_b"], mine["shared"]]
    assert listed[0] == {"id": mine["own_a"], "nome": "A própria", "descricao": None, "status": "rascunho",
                         "versao_atual": None, "metadata": '{"aplicacao": "os"}'}
    assert r["data"]["idwf_os_modelo"] == mine["own_a"]


def test_debug_counts(rt):
    c = rt
    w = oficina(c)
    os_ = ordem_servico(c)
    expect(call(c, "workflow.debug", idos=os_), "success", "OS sem instância de workflow",
           {"instancia": 0, "modelo": "sem workflow", "etapa": "", "campos": 0, "respostas": 0, "eventos": 0,
            "anexos": 0, "aprovacoes": 0, "transicoes": 0})
    inst = engine_start(c, w["m"], os_)
    q(c, "INSERT INTO workflow.anexo (idinstancia, nome) VALUES (%s, 'x')", inst)
    q(c, "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES (%s, %s), (%s, %s)",
      inst, w["t12"], inst, w["t12"])
    expect(call(c, "workflow.debug", idos=os_), "success", "",
           {"instancia": inst, "modelo": "Oficina", "etapa": "Recepção", "campos": 2, "respostas": 3, "eventos": 1,
            "anexos": 1, "aprovacoes": 2, "transicoes": 1})
    expect(call(c, "workflow.debug", {}), "error", "idos obrigatório")


def test_integrity_report(rt):
    c = rt
    w = oficina(c)
    fresh, bare, broken, none_ = (ordem_servico(c) for _ in range(4))

    inst = engine_start(c, w["m"], fresh)
    expect(call(c, "workflow.integridade", idos=fresh), "success", "Workflow OK — 3 respostas — integridade 100%",
           {"ok": True, "instancia": inst, "campos": 3, "respostas": 3, "transicoes": 1, "problemas": []})

    r = call(c, "os_workflow.iniciar", idos=bare, idmodelo=w["m"])
    inst = r["data"]["idinstancia"]
    expect(call(c, "workflow.integridade", idos=bare), "success", "Integridade FALHOU — 1 problema(s)",
           {"ok": False, "instancia": inst, "campos": 3, "respostas": 0, "transicoes": 1,
            "problemas": ["AVISO: 3 campo(s) sem linha de resposta (esperado 3, encontrado 0)"]})

    # Everything wrong at once: an inactive model, a stage of another model
    # without transitions, answers of fields of no model, an approval
    # waiting on an inactive transition.
    other = oficina(c)
    inst = instancia(c, broken, w["m"], other["ex"])
    q(c, "UPDATE workflow.modelo SET ativo = FALSE WHERE id = %s", w["m"])
    q(c, "INSERT INTO workflow.resposta (idinstancia, idchecklist) SELECT %s, n FROM generate_series(-5, -1) n", inst)
    dead = transicao(c, w["e1"], w["e2"], "Morta", ativo=False)
    q(c, "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES (%s, %s)", inst, dead)
    r = call(c, "workflow.integridade", idos=broken)
    expect(r, "success", "Integridade FALHOU — 6 problema(s)")
    assert r["data"]["problemas"] == [
        f"ERRO: Modelo {w['m']} não existe ou está inativo",
        f"ERRO: Etapa {other['ex']} não pertence ao modelo {w['m']}",
        "AVISO: 2 resposta(s) órfã(s) sem campo correspondente",
        "AVISO: 5 resposta(s) apontam para campo inativo ou de outro modelo",
        "AVISO: Aprovações pendentes referenciam transições inativas",
        "AVISO: Etapa atual não possui transições — workflow bloqueado",
    ]
    assert (r["data"]["campos"], r["data"]["respostas"], r["data"]["transicoes"]) == (3, 5, 0)

    expect(call(c, "workflow.integridade", idos=none_), "success", "Integridade FALHOU — sem instância",
           {"ok": False, "problemas": ["ERRO: OS não possui instância de workflow"]})
    expect(call(c, "workflow.integridade", {}), "error", "idos obrigatório")


def test_moves_write_all_or_nothing(rt):
    """A step that fails after the engine moved the instance (the order's
    timeline, the order's status) undoes the whole move."""
    c = rt
    w = oficina(c, status_os=True)
    os_ = ordem_servico(c)
    inst = engine_start(c, w["m"], os_)
    q(c, "CREATE OR REPLACE FUNCTION public.wf_teste_falha() RETURNS trigger LANGUAGE plpgsql"
         " AS $$ BEGIN RAISE EXCEPTION 'gravação recusada'; END $$")

    def state():
        return (q(c, "SELECT status, idetapa_atual FROM workflow.instancia WHERE id = %s", inst), history(c, inst),
                q(c, "SELECT tipo FROM workflow.evento WHERE idinstancia = %s ORDER BY id", inst),
                q(c, "SELECT staos, idmsn FROM servico.os WHERE cod = %s", os_), timeline(c, os_))

    q(c, "CREATE TRIGGER wf_teste_falha BEFORE INSERT ON servico.tbupdmsn FOR EACH ROW"
         " EXECUTE FUNCTION public.wf_teste_falha()")
    before = state()
    r = call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"])
    assert r["status"] == "error" and r["message"].startswith("Erro ao avançar workflow: "), r
    assert "gravação recusada" in r["message"]
    assert state() == before
    q(c, "DROP TRIGGER wf_teste_falha ON servico.tbupdmsn")

    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"]), "success", "Workflow avançado com sucesso")
    q(c, "CREATE TRIGGER wf_teste_falha BEFORE UPDATE ON servico.os FOR EACH ROW"
         " EXECUTE FUNCTION public.wf_teste_falha()")
    before = state()
    r = call(c, "workflow.retroceder", idos=os_)
    assert r["status"] == "error" and r["message"].startswith("Erro ao retroceder workflow: "), r
    assert state() == before
    q(c, "DROP TRIGGER wf_teste_falha ON servico.os")


def test_order_opened_with_a_model_through_both_screens(rt):
    """An order opened with a model ("os.novo") carries the engine's instance:
    the integrity report finds it whole, the runtime advances it and the
    render draws it at its new stage."""
    c = rt
    w = oficina(c)
    r = call(c, "os.novo", eqp_dsc="Notebook", idwf_modelo=w["m"])
    expect(r, "success", "OS criada com sucesso")
    os_, inst = r["data"]["cod"], r["data"]["idwf_instancia"]
    expect(call(c, "workflow.integridade", idos=os_), "success", "Workflow OK — 3 respostas — integridade 100%")
    expect(call(c, "workflow.avancar", idos=os_, idtransicao=w["t12"]), "success", "Workflow avançado com sucesso")
    r = call(c, "os_render.render", idos=os_)
    expect(r, "success", "")
    d = r["data"]
    assert (d["idinstancia"], d["idetapa_atual"], d["etapa_nome"], d["os"]["cod"]) == (inst, w["e2"], "Bancada", os_)
    assert [t["id"] for t in d["transicoes"]] == [w["t23"]]
    assert [e["titulo"] for e in d["eventos"]] == ["Avançou para: Bancada", "Workflow iniciado"]
    assert d["liberacao"][str(w["e1"])]["etapa_liberada"] is False  # "Defeito" was never answered
