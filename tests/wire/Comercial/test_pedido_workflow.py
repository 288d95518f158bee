"""Workflow hooks of sales orders over the wire: the models meant for orders,
starting (once) and advancing through the engine, saving answers and the
runtime view with and without an instance."""

import velmar
from conftest import family_env
from velmar import call, expect
from wf_fixtures import campo, etapa, instancia, modelo, one, pedido, q, transicao

pw = family_env(migrated=False)

RUNTIME_KEYS = ["instancia", "modelo", "etapaAtual", "etapas", "campos", "respostas", "transicoes"]


def fluxo(c):
    m = modelo(c, "Venda assistida", metadata='{"aplicacao": "pedido", "controle": {"modo": "livre"}}')
    e1 = etapa(c, m, "Separação", 1)
    e2 = etapa(c, m, "Expedição", 2)
    etapa(c, m, "Antiga", 3, ativo=False)
    f1 = campo(c, e1, "Volumes", 1, obrigatorio=True, tipo="numero", config={"min": 1})
    f2 = campo(c, e1, "Conferido", 2, tipo="checkbox")
    campo(c, e1, "Removido", 3, ativo=False)
    t1 = transicao(c, e1, e2, "Expedir", ordem=1)
    t2 = transicao(c, e2, None, "Entregue", ordem=1)
    return dict(m=m, e1=e1, e2=e2, f1=f1, f2=f2, t1=t1, t2=t2)


def test_models_meant_for_orders(pw):
    c = pw
    mine = {
        "pedido_b": modelo(c, "B pedido", metadata='{"aplicacao": "pedido"}'),
        "venda_a": modelo(c, "A venda", metadata='{"aplicacao": "pedido_venda"}'),
        "shared": modelo(c, "A compartilhado", codemp=0, metadata='{"aplicacao": "pedido"}'),
        "os": modelo(c, "De OS", metadata='{"aplicacao": "os"}'),
        "empty": modelo(c, "Sem aplicação", metadata="{}"),
        "null": modelo(c, "Metadados nulos", metadata="null"),
        "other": modelo(c, "Outra empresa", codemp=2, metadata='{"aplicacao": "pedido"}'),
        "archived": modelo(c, "Arquivado", status="arquivado", metadata='{"aplicacao": "pedido"}'),
        "inactive": modelo(c, "Inativo", ativo=False, metadata='{"aplicacao": "pedido"}'),
    }
    r = call(c, "pedido.workflow_modelos", {})
    expect(r, "success", "Modelos de pedido carregados")
    listed = [m for m in r["data"]["modelos"] if m["id"] in mine.values()]
    assert [m["id"] for m in listed] == [mine["venda_a"], mine["pedido_b"], mine["shared"]]
    assert listed[0] == {"id": mine["venda_a"], "nome": "A venda", "descricao": None, "status": "rascunho",
                         "metadata": '{"aplicacao": "pedido_venda"}'}


def test_start_advance_and_answer(pw):
    c = pw
    w = fluxo(c)
    codvnd = pedido(c)
    user = c.user_id

    expect(call(c, "pedido.workflow_resposta_salvar", codvnd=codvnd, idchecklist=w["f1"], valor="3"), "error",
           "Pedido sem workflow")
    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t1"]), "error",
           "Pedido sem workflow ativo")
    for data in ({}, {"codvnd": codvnd}, {"idmodelo": w["m"]}, {"codvnd": codvnd, "idmodelo": 0}):
        expect(call(c, "pedido.workflow_iniciar", data), "error", "codvnd e idmodelo são obrigatórios")
    # The engine's own refusal, and nothing written.
    sem_etapas = modelo(c, "Vazio", metadata='{"aplicacao": "pedido"}')
    expect(call(c, "pedido.workflow_iniciar", codvnd=codvnd, idmodelo=sem_etapas), "error",
           f"WorkflowEngine.Start: modelo {sem_etapas} não tem etapas cadastradas")
    assert q(c, "SELECT COUNT(*) FROM workflow.instancia WHERE entidade_tipo = 'pedido' AND entidade_id = %s",
             codvnd) == [(0,)]

    r = call(c, "pedido.workflow_iniciar", codvnd=codvnd, idmodelo=w["m"])
    expect(r, "success", "Workflow iniciado no pedido")
    inst = r["data"]["idinstancia"]
    assert q(c, "SELECT entidade_tipo, entidade_id, idmodelo, idetapa_atual, status, coduser FROM workflow.instancia"
                " WHERE id = %s", inst) == [("pedido", codvnd, w["m"], w["e1"], "ativo", user)]
    assert q(c, "SELECT idchecklist FROM workflow.resposta WHERE idinstancia = %s ORDER BY idchecklist", inst) == \
        [(w["f1"],), (w["f2"],)]
    expect(call(c, "pedido.workflow_iniciar", codvnd=codvnd, idmodelo=w["m"]), "success", "Workflow já iniciado",
           {"idinstancia": inst})

    expect(call(c, "pedido.workflow_resposta_salvar", codvnd=codvnd, idchecklist=w["f1"], valor="3"), "success",
           "Resposta salva")
    q(c, "UPDATE workflow.resposta SET coduser_resp = NULL, dtaresposta = NULL WHERE idinstancia = %s", inst)
    expect(call(c, "pedido.workflow_resposta_salvar", codvnd=codvnd, idchecklist=w["f1"], valor="4"), "success",
           "Resposta salva")
    assert q(c, "SELECT valor_texto, coduser_resp, dtaresposta IS NOT NULL FROM workflow.resposta"
                " WHERE idinstancia = %s AND idchecklist = %s", inst, w["f1"]) == [("4", user, True)]

    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd), "error", "Advance: transicaoID inválido")
    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t2"]), "error",
           f"Transição {w['t2']} inválida ou não permitida na etapa atual da instância {inst}")
    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t1"]), "success",
           "Pedido avançado no workflow")
    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t2"]), "success",
           "Pedido avançado no workflow")
    assert q(c, "SELECT status, idetapa_atual FROM workflow.instancia WHERE id = %s", inst) == [("concluido", w["e2"])]
    assert q(c, "SELECT idetapa, dtasaida IS NOT NULL FROM workflow.instancia_estado WHERE idinstancia = %s"
                " ORDER BY id", inst) == [(w["e1"], True), (w["e2"], True)]

    # Concluded: no further advance, still started, still shown.
    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t2"]), "error",
           "Pedido sem workflow ativo")
    expect(call(c, "pedido.workflow_iniciar", codvnd=codvnd, idmodelo=w["m"]), "success", "Workflow já iniciado",
           {"idinstancia": inst})
    r = call(c, "pedido.workflow_runtime", codvnd=codvnd)
    expect(r, "success", "Workflow do pedido carregado")
    assert r["data"]["instancia"] == {"id": inst, "idmodelo": w["m"], "idetapa": w["e2"], "status": "concluido"}


def test_runtime_view(pw):
    c = pw
    w = fluxo(c)
    sem, codvnd = pedido(c), pedido(c)
    expect(call(c, "pedido.workflow_runtime", codvnd=sem), "success", "Pedido sem workflow",
           {"instancia": {}, "modelo": {}, "etapaAtual": {}, "etapas": [], "campos": [], "respostas": {},
            "transicoes": []})
    expect(call(c, "pedido.workflow_runtime", {}), "error", "codvnd obrigatório")

    inst = call(c, "pedido.workflow_iniciar", codvnd=codvnd, idmodelo=w["m"])["data"]["idinstancia"]
    q(c, "UPDATE workflow.resposta SET valor_numero = 2.5 WHERE idinstancia = %s AND idchecklist = %s", inst, w["f1"])
    q(c, "UPDATE workflow.resposta SET valor_bool = TRUE, valor_opcao = 'x' WHERE idinstancia = %s"
         " AND idchecklist = %s", inst, w["f2"])
    q(c, "UPDATE workflow.etapa SET permite_edicao = TRUE WHERE idmodelo = %s", w["m"])
    # A newer cancelled instance is passed over.
    instancia(c, codvnd, w["m"], w["e2"], tipo="pedido", status="cancelado")

    r = call(c, "pedido.workflow_runtime", codvnd=codvnd)
    expect(r, "success", "Workflow do pedido carregado")
    d = r["data"]
    assert list(d) == RUNTIME_KEYS
    assert d["instancia"] == {"id": inst, "idmodelo": w["m"], "idetapa": w["e1"], "status": "ativo"}
    assert d["modelo"] == {"id": w["m"], "nome": "Venda assistida", "descricao": None, "versao_atual": None,
                           "metadata": '{"controle": {"modo": "livre"}, "aplicacao": "pedido"}',
                           "modo_controle": "livre"}
    stage = {"id": w["e1"], "nome": "Separação", "descricao": None, "cor": None, "icone": "Circle", "ordem": 1,
             "permite_edicao": True, "finaliza": False}
    assert d["etapaAtual"] == stage
    assert [e["id"] for e in d["etapas"]] == [w["e1"], w["e2"]] and d["etapas"][0] == stage
    assert d["campos"] == [
        {"id": w["f1"], "nome": "Volumes", "tipo": "numero", "obrigatorio": True, "ordem": 1, "somente_leitura": False,
         "visivel": True, "editavel": True, "config": '{"min": 1}'},
        {"id": w["f2"], "nome": "Conferido", "tipo": "checkbox", "obrigatorio": False, "ordem": 2,
         "somente_leitura": False, "visivel": True, "editavel": True, "config": "{}"},
    ]
    assert d["respostas"] == {str(w["f1"]): "2.500000", str(w["f2"]): "true"}
    assert d["transicoes"] == [
        {"id": w["t1"], "idetapa_origem": w["e1"], "idetapa_destino": w["e2"], "label": "Expedir", "cor": None,
         "icone": None, "ordem": 1, "exige_checklists_obrig": True, "exige_aprovacao": False,
         "nome_destino": "Expedição"}]

    expect(call(c, "pedido.workflow_avancar", codvnd=codvnd, idtransicao=w["t1"]), "success",
           "Pedido avançado no workflow")
    r = call(c, "pedido.workflow_runtime", codvnd=codvnd)
    assert [(t["label"], t["idetapa_destino"], t["nome_destino"]) for t in r["data"]["transicoes"]] == \
        [("Entregue", None, "Concluído")]
    # A model that is gone leaves an empty object.
    q(c, "ALTER TABLE workflow.instancia DROP CONSTRAINT instancia_idmodelo_fkey")
    q(c, "UPDATE workflow.instancia SET idmodelo = 987654 WHERE id = %s", inst)
    r = call(c, "pedido.workflow_runtime", codvnd=codvnd)
    assert (r["data"]["modelo"], r["data"]["etapas"]) == ({}, [])


def test_two_starts_at_once_make_one_instance(pw):
    """A start that waits for the order's lock finds the instance the other
    start made meanwhile."""
    c = pw
    w = fluxo(c)
    codvnd = pedido(c)
    r = velmar.call_while_locked(
        c, c.tenant, f"workflow.instancia.pedido.{codvnd}",
        [("INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual)"
          " VALUES ('pedido', %s, %s, %s)", (codvnd, w["m"], w["e1"]))],
        "pedido.workflow_iniciar", {"codvnd": codvnd, "idmodelo": w["m"]})
    expect(r, "success", "Workflow já iniciado")
    assert q(c, "SELECT id FROM workflow.instancia WHERE entidade_tipo = 'pedido' AND entidade_id = %s", codvnd) == \
        [(r["data"]["idinstancia"],)]
