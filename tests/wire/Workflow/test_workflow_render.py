"""Instance render, model preview and publishing ("os_render") over the wire:
the full reply of an order with a started instance, the model cache (kept
until publishing, one entry per tenant database), preview grouping and
publishing as a new version."""

import json

import pytest

import velmar
from conftest import _sign_in, family_env
from velmar import call, expect
from wf_fixtures import campo, cliente, etapa, modelo, one, opcao, ordem_servico, q, transicao

wf = family_env(migrated=False)

RENDER_KEYS = ["tem_workflow", "idinstancia", "os", "status", "idmodelo", "versao_modelo", "idetapa_atual",
               "modelo_nome", "modelo_cor", "modelo_icone", "etapa_nome", "etapa_cor", "etapa_sigla", "estrutura",
               "respostas", "transicoes", "liberacao", "eventos", "anexos"]


def bancada(c, nome="Bancada"):
    """A model with an inactive stage, an inactive field, options out of
    order, an inactive transition and a terminal one."""
    m = modelo(c, nome)
    q(c, "UPDATE workflow.modelo SET descricao = 'Assistência', cor = '#111111', icone = 'Wrench' WHERE id = %s", m)
    e1 = etapa(c, m, "Recepção", 1, sigla="REC", cor="#00AA00")
    e2 = etapa(c, m, "Bancada", 2)
    e3 = etapa(c, m, "Arquivo", 3, ativo=False)
    f1 = campo(c, e1, "Defeito", 1, obrigatorio=True, config={"max": 10})
    f2 = campo(c, e1, "Tipo", 2, tipo="select")
    o_b = opcao(c, f2, "Balcão", 2, valor="B")
    o_a = opcao(c, f2, "Agendado", 1, valor="A", cor="#FF0000")
    f3 = campo(c, e1, "Antigo", 3, ativo=False)
    f4 = campo(c, e2, "Laudo", 1, obrigatorio=True)
    t1 = transicao(c, e1, e2, "Para bancada", ordem=1)
    t2 = transicao(c, e1, None, "Cancelar", ordem=2)
    transicao(c, e1, e2, "Velha", ordem=0, ativo=False)
    t4 = transicao(c, e2, e3, "Arquivar", ordem=1)
    return dict(m=m, e1=e1, e2=e2, e3=e3, f1=f1, f2=f2, f3=f3, f4=f4, o_a=o_a, o_b=o_b, t1=t1, t2=t2, t4=t4)


def iniciar(c, w, codcli=None):
    """A service order of the session company with an instance started by
    "os_workflow.iniciar" (no answer rows), kept on the order."""
    os_ = ordem_servico(c, codcli=codcli)
    r = call(c, "os_workflow.iniciar", idos=os_, idmodelo=w["m"])
    expect(r, "success", "Workflow iniciado")
    inst = r["data"]["idinstancia"]
    q(c, "UPDATE servico.os SET idwf_instancia = %s WHERE cod = %s", inst, os_)
    return os_, inst


def estrutura_esperada(w, nome_f1="Defeito", versao=None, status="rascunho"):
    def stage(id_, ordem, nome, sigla=None, cor=None, campos=()):
        return {"id": id_, "ordem": ordem, "nome": nome, "descricao": None, "cor": cor, "sigla": sigla,
                "finaliza": False, "entrega": False, "campos": list(campos)}

    def field(id_, etapa_, ordem, nome, tipo="texto", obrig=False, config=None, opcoes=()):
        return {"id": id_, "idetapa": etapa_, "ordem": ordem, "nome": nome, "descricao": "", "tipo": tipo,
                "obrigatorio": obrig, "config": config, "opcoes": list(opcoes)}

    return {
        "modelo": {"id": w["m"], "nome": "Bancada", "descricao": "Assistência", "cor": "#111111", "icone": "Wrench",
                   "status": status, "versao_atual": versao},
        "etapas": [
            stage(w["e1"], 1, "Recepção", "REC", "#00AA00", [
                field(w["f1"], w["e1"], 1, nome_f1, obrig=True, config='{"max": 10}'),
                field(w["f2"], w["e1"], 2, "Tipo", tipo="select", opcoes=[
                    {"id": w["o_a"], "ordem": 1, "valor": "A", "label": "Agendado", "cor": "#FF0000"},
                    {"id": w["o_b"], "ordem": 2, "valor": "B", "label": "Balcão", "cor": None}]),
            ]),
            stage(w["e2"], 2, "Bancada", campos=[field(w["f4"], w["e2"], 1, "Laudo", obrig=True)]),
            stage(w["e3"], 3, "Arquivo"),
        ],
    }


def test_render_of_an_order_with_a_started_instance(wf):
    c = wf
    w = bancada(c)
    cli = cliente(c, "Oficina Azul", fone="1133330000")
    os_, inst = iniciar(c, w, codcli=cli)
    # Answers as the writers keep them: one answered by a user, one empty.
    q(c, "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, valor_numero, dtaresposta,"
         " coduser_resp) VALUES (%s, %s, 'Tela quebrada', 2.5, '2024-05-03 10:00', 1), (%s, %s, NULL, NULL, NULL, NULL)",
      inst, w["f1"], inst, w["f2"])
    # 55 events: the reply carries the 50 latest, newest first.
    q(c, "INSERT INTO workflow.evento (idinstancia, dtaevento, coduser, nome_user, tipo, titulo, descricao, dados)"
         " SELECT %s, TIMESTAMP '2024-05-01' + n * INTERVAL '1 minute', 1, 'Administrador', 'comentario',"
         " 'Nota ' || n, '', jsonb_build_object('n', n) FROM generate_series(1, 55) n", inst)
    for nome in ("antes.jpg", "depois.jpg"):
        r = call(c, "os_anexo.salvar", idos=os_, iditem=w["f1"], nome=nome, url="http://arquivos/" + nome,
                 dados_base64="AAEC", legenda="Foto")
        expect(r, "success", "Anexo salvo com sucesso")
    q(c, "UPDATE workflow.anexo SET dtaanexo = '2024-05-04 08:00' WHERE nome = 'antes.jpg'")
    q(c, "UPDATE workflow.evento SET dtaevento = '2024-04-30' WHERE idinstancia = %s"
         " AND tipo IN ('anexo', 'criada')", inst)

    r = call(c, "os_render.render", idos=os_)
    expect(r, "success", "")
    d = r["data"]
    assert list(d) == RENDER_KEYS
    assert d["os"] == {"cod": os_, "staos": "A", "prioridade": "normal", "dtaos": "2024-05-02 00:00:00",
                       "dtafch": None, "cliente_nome": "Oficina Azul", "cliente_fone": "1133330000"}
    assert [d[k] for k in RENDER_KEYS[3:13]] == ["ativo", w["m"], 1, w["e1"], "Bancada", "#111111", "Wrench",
                                                 "Recepção", "#00AA00", "REC"]
    assert d["estrutura"] == estrutura_esperada(w)
    assert d["respostas"] == {
        str(w["f1"]): {"idchecklist": w["f1"], "valor_texto": "Tela quebrada", "valor_numero": 2.5, "valor_data": None,
                       "valor_hora": None, "valor_bool": None, "valor_lista": None, "dtaresp": "2024-05-03 10:00:00",
                       "coduser": 1, "versao": None},
        str(w["f2"]): {"idchecklist": w["f2"], "valor_texto": None, "valor_numero": None, "valor_data": None,
                       "valor_hora": None, "valor_bool": None, "valor_lista": None, "dtaresp": None,
                       "coduser": None, "versao": None},
    }
    assert d["transicoes"] == [
        {"id": w["t1"], "label": "Para bancada", "cor": None, "icone": None, "ordem": 1, "idetapa_destino": w["e2"],
         "destino_nome": "Bancada", "destino_cor": None, "exige_checklists_obrig": True, "exige_aprovacao": False,
         "acao_automatica": None, "acao_config": None},
        {"id": w["t2"], "label": "Cancelar", "cor": None, "icone": None, "ordem": 2, "idetapa_destino": None,
         "destino_nome": None, "destino_cor": None, "exige_checklists_obrig": True, "exige_aprovacao": False,
         "acao_automatica": None, "acao_config": None},
    ]
    # Release per stage: the mandatory "Defeito" is answered, "Laudo" is not;
    # the inactive field counts nowhere.
    assert d["liberacao"] == {
        str(w["e1"]): {"idetapa": w["e1"], "total_campos": 2, "respondidos": 1, "obrigatorios": 1,
                       "obrig_respondidos": 1, "etapa_liberada": True},
        str(w["e2"]): {"idetapa": w["e2"], "total_campos": 1, "respondidos": 0, "obrigatorios": 1,
                       "obrig_respondidos": 0, "etapa_liberada": False},
        str(w["e3"]): {"idetapa": w["e3"], "total_campos": 0, "respondidos": 0, "obrigatorios": 0,
                       "obrig_respondidos": 0, "etapa_liberada": True},
    }
    assert len(d["eventos"]) == 50
    assert [e["titulo"] for e in d["eventos"][:2]] == ["Nota 55", "Nota 54"]
    assert d["eventos"][-1]["titulo"] == "Nota 6"
    assert d["eventos"][0] == {"id": d["eventos"][0]["id"], "dtaevento": "2024-05-01 00:55:00", "coduser": 1,
                               "nome_user": "Administrador", "tipo": "comentario", "titulo": "Nota 55",
                               "descricao": "", "dados": '{"n": 55}'}
    assert [a["nome"] for a in d["anexos"]] == ["depois.jpg", "antes.jpg"]
    assert list(d["anexos"][1]) == ["id", "idresposta", "tipo", "nome", "mime", "tamanho", "url", "meta",
                                    "dtaanexo", "legenda"]
    assert (d["anexos"][1]["idresposta"], d["anexos"][1]["dtaanexo"]) == (w["f1"], "2024-05-04 08:00:00")

    # By instance the header is found through the order's instance column.
    r = call(c, "os_render.render", idinstancia=inst)
    expect(r, "success", "")
    assert r["data"]["os"]["cod"] == os_ and r["data"]["idinstancia"] == inst


def test_render_refusals_and_orders_without_workflow(wf):
    c = wf
    w = bancada(c)
    cli = cliente(c, "Sem Fluxo", fone="119999")
    sem = ordem_servico(c, codcli=cli, staos="E")
    _, inst = iniciar(c, w)
    # An order of company 2 is not the session's (the render names orders
    # by number within the session company only).
    outra = ordem_servico(c, codemp=2, idwf_instancia=inst)

    r = call(c, "os_render.render", idos=sem)
    expect(r, "success", "OS sem modelo de workflow",
           {"os": {"cod": sem, "staos": "E", "prioridade": "normal", "dtaos": "2024-05-02 00:00:00", "dtafch": None,
                   "cliente_nome": "Sem Fluxo"},
            "tem_workflow": False})
    assert list(r["data"]) == ["os", "tem_workflow"]

    for data, message in [
        ({}, "Informe idinstancia ou idos"),
        ({"idos": 0, "idinstancia": -1}, "Informe idinstancia ou idos"),
        ({"idos": 987654}, "OS não encontrada"),
        ({"idos": outra}, "OS não encontrada"),
        ({"idinstancia": 987654}, "Instância de workflow não encontrada"),
    ]:
        expect(call(c, "os_render.render", data), "error", message)
    expect(call(c, "os_render.Desenhar", {}), "error", "Comando OSRender não reconhecido: os_render.Desenhar")


def nome_do_campo(reply, w):
    assert reply["status"] == "success", reply
    campos = reply["data"]["estrutura"]["etapas"][0]["campos"]
    return next(f["nome"] for f in campos if f["id"] == w["f1"])


def test_structure_is_cached_until_published(wf):
    c = wf
    w = bancada(c)
    _, inst = iniciar(c, w)
    os2, inst2 = iniciar(c, w)
    q(c, "UPDATE workflow.instancia SET versao_modelo = 7 WHERE id = %s", inst2)
    assert nome_do_campo(call(c, "os_render.render", idinstancia=inst), w) == "Defeito"

    r = call(c, "os_checklist.salvar", id=w["f1"], nome="Defeito relatado", tipo="texto", obrigatorio=True,
             ordem=1, config={"max": 10})
    expect(r, "success", "Item atualizado")
    # Another instance of the model, of another version, is served the same entry.
    assert nome_do_campo(call(c, "os_render.render", idinstancia=inst), w) == "Defeito"
    assert nome_do_campo(call(c, "os_render.render", idos=os2), w) == "Defeito"
    # The preview always reads the live rows.
    assert call(c, "os_render.preview", idmodelo=w["m"])["data"]["estrutura"]["etapas"][0]["campos"][0]["nome"] == \
        "Defeito relatado"

    expect(call(c, "os_render.publicar", idmodelo=w["m"], obs="primeira"), "success", "Modelo publicado — versão 1",
           {"versao": 1})
    r = call(c, "os_render.render", idinstancia=inst)
    assert nome_do_campo(r, w) == "Defeito relatado"
    assert r["data"]["estrutura"] == estrutura_esperada(w, "Defeito relatado", versao=1, status="publicado")


def test_publishing_raises_the_version_and_keeps_snapshots(wf):
    c = wf
    w = bancada(c)
    expect(call(c, "os_render.publicar", idmodelo=w["m"]), "success", "Modelo publicado — versão 1", {"versao": 1})
    q(c, "UPDATE workflow.etapa SET nome = 'Oficina' WHERE id = %s", w["e2"])
    expect(call(c, "os_render.publicar", idmodelo=str(w["m"])), "success", "Modelo publicado — versão 2",
           {"versao": 2})
    assert q(c, "SELECT versao_atual, status FROM workflow.modelo WHERE id = %s", w["m"]) == [(2, "publicado")]
    snaps = q(c, "SELECT versao, snapshot, coduser FROM workflow.modelo_versao WHERE idmodelo = %s ORDER BY versao",
              w["m"])
    assert [(v, s["modelo"]["versao_atual"], s["etapas"][1]["nome"], u) for v, s, u in snaps] == \
        [(1, 1, "Bancada", 1), (2, 2, "Oficina", 1)]
    assert snaps[1][1]["etapas"][0]["campos"][1]["opcoes"][0]["label"] == "Agendado"

    # The designer's listing shows the last publication of the company's models.
    q(c, "UPDATE workflow.modelo SET codemp = 1 WHERE id = %s", w["m"])
    items = call(c, "os_modelo.listar", {})["data"]["items"]
    mine = next(i for i in items if i["id"] == w["m"])
    assert mine["versao_atual"] == 2 and mine["ultima_publicacao"] is not None

    before = q(c, "SELECT COUNT(*) FROM workflow.modelo_versao")
    for data, message in [({}, "idmodelo obrigatório"), ({"idmodelo": 0}, "idmodelo obrigatório"),
                          ({"idmodelo": 987654}, "Modelo não encontrado")]:
        expect(call(c, "os_render.publicar", data), "error", message)
    assert q(c, "SELECT COUNT(*) FROM workflow.modelo_versao") == before


def test_preview_groups_transitions_by_origin_and_lists_rules(wf):
    c = wf
    w = bancada(c)
    rule = "INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, operador, valor, acao, campo_alvo," \
           " config, ativo, ordem) VALUES (%s, %s, %s, %s, %s, %s, %s::jsonb, %s, %s) RETURNING id"
    r2 = one(c, rule, w["f2"], w["f2"], "igual", "B", "mostrar", w["f1"], None, True, 2)
    r1 = one(c, rule, w["f2"], w["f2"], "igual", "A", "ocultar", w["f1"], '{"x": 1}', True, 1)
    r3 = one(c, rule, w["f3"], w["f3"], "vazio", None, "mostrar", w["f4"], None, True, 0)  # field inactive: listed
    one(c, rule, w["f1"], w["f1"], "igual", "Z", "mostrar", w["f4"], None, False, 0)  # rule inactive: not listed

    r = call(c, "os_render.preview", idmodelo=w["m"])
    expect(r, "success", "")
    d = r["data"]
    assert list(d) == ["idmodelo", "estrutura", "transicoes", "regras"]
    assert d["idmodelo"] == w["m"] and d["estrutura"] == estrutura_esperada(w)
    assert list(d["transicoes"]) == [str(w["e1"]), str(w["e2"])]
    assert [(t["id"], t["destino_nome"]) for t in d["transicoes"][str(w["e1"])]] == \
        [(w["t1"], "Bancada"), (w["t2"], None)]
    assert d["transicoes"][str(w["e2"])] == [
        {"id": w["t4"], "idetapa_origem": w["e2"], "idetapa_destino": w["e3"], "label": "Arquivar", "cor": None,
         "icone": None, "ordem": 1, "exige_checklists_obrig": True, "exige_aprovacao": False,
         "acao_automatica": None, "condicao_campo": None, "condicao_operador": None, "condicao_valor": None,
         "destino_nome": "Arquivo", "destino_cor": None}]
    assert [x["id"] for x in d["regras"]] == [r1, r2, r3]
    assert d["regras"][0] == {"id": r1, "idchecklist": w["f2"], "campo_origem": w["f2"], "operador": "igual",
                              "valor": "A", "acao": "ocultar", "campo_alvo": w["f1"], "config": '{"x": 1}',
                              "ordem": 1}
    assert d["regras"][1]["config"] == "null"

    for data, message in [({}, "idmodelo obrigatório"), ({"idmodelo": 987654}, "Modelo não encontrado")]:
        expect(call(c, "os_render.preview", data), "error", message)


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


def test_cache_keeps_tenants_apart(make_server, fresh_tenant, second_tenant):
    """One server, two tenant databases, the same model id in both: each
    tenant is rendered its own model, and publishing in one drops only that
    tenant's entry."""
    srv = make_server(for_tenant=fresh_tenant)
    clients = []
    try:
        for tenant, nome in ((fresh_tenant, "Modelo de A"), (second_tenant, "Modelo de B")):
            c = _sign_in(srv, tenant)
            c.tenant = tenant
            clients.append(c)
            m = modelo(c, nome, id=7001)
            e = etapa(c, m, "Etapa de " + nome[-1], 1)
            campo(c, e, "Campo de " + nome[-1], 1)
            os_ = ordem_servico(c)
            r = call(c, "os_workflow.iniciar", idos=os_, idmodelo=m)
            q(c, "UPDATE servico.os SET idwf_instancia = %s WHERE cod = %s", r["data"]["idinstancia"], os_)
            c.os = os_

        def rendered(c):
            r = call(c, "os_render.render", idos=c.os)
            assert r["status"] == "success", r
            s = r["data"]["estrutura"]
            return s["modelo"]["nome"], s["etapas"][0]["campos"][0]["nome"]

        a, b = clients
        assert rendered(a) == ("Modelo de A", "Campo de A")
        assert rendered(b) == ("Modelo de B", "Campo de B")
        for c in clients:
            q(c, "UPDATE workflow.checklist SET nome = nome || ' (novo)'")
        assert rendered(a) == ("Modelo de A", "Campo de A")
        expect(call(b, "os_render.publicar", idmodelo=7001), "success", "Modelo publicado — versão 1")
        assert rendered(b) == ("Modelo de B", "Campo de B (novo)")
        assert rendered(a) == ("Modelo de A", "Campo de A")
    finally:
        for c in clients:
            c.close()
