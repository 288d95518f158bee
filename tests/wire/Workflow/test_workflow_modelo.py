"""Workflow model designer over the wire: models (listing, save, delete or
deactivate, load, render, duplicate, export and import), stages and their
permissions, checklist fields, options, rules, the component library and the
field types.

Each test signs in to company 1 on a private tenant copy. Company 3 stands
for another company of the same database; company 0 owns shared rows.
"""

import pytest

from stock_fixtures import Env, expect, ok  # noqa: F401

COMPANY = 1
OTHER = 3


@pytest.fixture
def env(fresh_signed_client):
    e = Env(fresh_signed_client)
    yield e
    e.close()


def one(env, statement, args=()):
    return env.db(statement, args)[0][0]


def model(env, nome, codemp=COMPANY, **cols):
    names = ["codemp", "nome"] + list(cols)
    values = [codemp, nome] + list(cols.values())
    return one(env, "INSERT INTO workflow.modelo (%s) VALUES (%s) RETURNING id"
               % (", ".join(names), ", ".join(["%s"] * len(values))), values)


def stage(env, idmodelo, nome, ordem):
    return one(env, "INSERT INTO workflow.etapa (idmodelo, nome, ordem) VALUES (%s, %s, %s) RETURNING id",
               (idmodelo, nome, ordem))


def field(env, idetapa, nome, ordem, ativo=True, config=None, tipo="checkbox"):
    return one(env, "INSERT INTO workflow.checklist (idetapa, nome, ordem, ativo, config, tipo) "
               "VALUES (%s, %s, %s, %s, %s::jsonb, %s) RETURNING id", (idetapa, nome, ordem, ativo, config, tipo))


def option(env, iditem, label, ordem):
    return one(env, "INSERT INTO workflow.checklist_opcao (iditem, label, valor, ordem) VALUES (%s, %s, %s, %s) "
               "RETURNING id", (iditem, label, label.lower(), ordem))


def sample(env, codemp=COMPANY, nome="Assistência"):
    """A model of two stages: the first with a list field (two options), an
    inactive field with one option and a field with settings; a transition."""
    m = model(env, nome, codemp, metadata='{"aplicacao": "os"}')
    s1, s2 = stage(env, m, "Recepção", 1), stage(env, m, "Entrega", 2)
    lista = field(env, s1, "Estado", 1, tipo="lista")
    option(env, lista, "Bom", 1)
    option(env, lista, "Ruim", 2)
    dead = field(env, s1, "Antigo", 2, ativo=False)
    option(env, dead, "Sobra", 1)
    foto = field(env, s2, "Foto", 1, config='{"max_fotos": 2}', tipo="foto")
    env.db("INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES (%s, %s, 'Entregar')",
           (s1, s2))
    return {"model": m, "stages": (s1, s2), "lista": lista, "dead": dead, "foto": foto}


# ------------------------------------------------------------------ models

def test_listing_filters_orders_and_counts(env):
    own = sample(env, nome="Bancada")
    model(env, "Aprovação", status="publicado")
    shared = model(env, "Abertura", codemp=0)
    model(env, "Desativado", ativo=False)
    model(env, "Alheio", codemp=OTHER)
    env.db("INSERT INTO workflow.checklist_regra (idchecklist, acao) VALUES (%s, 'mostrar')", (own["lista"],))

    data = ok(env.call("os_modelo.listar", {}))
    assert [i["nome"] for i in data["items"]] == ["Aprovação", "Bancada", "Abertura"]
    assert data["total"] == 3
    bancada = data["items"][1]
    assert list(bancada) == ["id", "nome", "descricao", "cor", "icone", "ativo", "status", "versao_atual", "dtacad",
                             "ultima_publicacao", "total_etapas", "total_campos", "total_regras",
                             "total_transicoes", "metadata"]
    assert (bancada["total_etapas"], bancada["total_campos"], bancada["total_regras"],
            bancada["total_transicoes"]) == (2, 2, 0, 1)
    assert bancada["status"] == "rascunho" and bancada["metadata"] == '{"aplicacao": "os"}'
    assert data["items"][2]["id"] == shared

    filtered = ok(env.call("os_modelo.listar", {"status": "  PUBLICADO "}))
    assert [i["nome"] for i in filtered["items"]] == ["Aprovação"]


def test_save_and_fetch(env):
    expect(env.call("os_modelo.salvar", {"nome": "   "}), "error", "Nome do modelo é obrigatório")
    created = env.call("os_modelo.salvar", {"nome": " Garantia ", "metadata": {"controle": "livre"}})
    expect(created, "success", "Modelo criado com sucesso")
    mid = created["data"]["id"]
    assert env.db("SELECT codemp, nome, cor, icone, ativo, metadata::text, status FROM workflow.modelo "
                  "WHERE id = %s", (mid,)) == [(COMPANY, "Garantia", "#3B82F6", "ClipboardList", True, "{}",
                                                "rascunho")]
    fetched = ok(env.call("os_modelo.buscar", {"id": mid}))["modelo"]
    assert list(fetched) == ["id", "codemp", "nome", "descricao", "cor", "icone", "ativo", "dtacad"]

    expect(env.call("os_modelo.salvar", {"id": mid, "nome": "Garantia", "metadata": '{"aplicacao": "pedido"}',
                                         "ativo": False}), "success", "Modelo atualizado com sucesso")
    assert env.db("SELECT metadata->>'aplicacao', ativo FROM workflow.modelo WHERE id = %s", (mid,)) == \
        [("pedido", False)]

    # shared and foreign models are not found for a change and stay as they are
    for codemp in (0, OTHER):
        other = model(env, "Intocado", codemp=codemp)
        expect(env.call("os_modelo.salvar", {"id": other, "nome": "Mudado"}), "error", "Modelo não encontrado")
        assert one(env, "SELECT nome FROM workflow.modelo WHERE id = %s", (other,)) == "Intocado"
    expect(env.call("os_modelo.buscar", {"id": other}), "error", "Modelo não encontrado")
    expect(env.call("os_modelo.buscar", {}), "error", "id obrigatório")


def test_delete_against_deactivate(env):
    used = sample(env, nome="Em uso")
    env.db("INSERT INTO servico.os (codemp, idwf_modelo) VALUES (2, %s), (%s, %s)",
           (used["model"], OTHER, used["model"]))
    expect(env.call("os_modelo.excluir", {"id": used["model"]}), "success", "Modelo desativado (em uso em 2 OS)")
    assert one(env, "SELECT ativo FROM workflow.modelo WHERE id = %s", (used["model"],)) is False

    shared = sample(env, codemp=0, nome="Compartilhado")
    inst = one(env, "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
               "VALUES ('pedido', 7, %s, %s) RETURNING id", (shared["model"], shared["stages"][0]))
    expect(env.call("os_modelo.excluir", {"id": shared["model"]}), "error", "Modelo não encontrado")
    assert one(env, "SELECT COUNT(*) FROM workflow.instancia WHERE id = %s", (inst,)) == 1
    assert one(env, "SELECT COUNT(*) FROM workflow.modelo WHERE id = %s", (shared["model"],)) == 1

    own = sample(env, nome="Livre")
    inst = one(env, "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
               "VALUES ('os', 9, %s, %s) RETURNING id", (own["model"], own["stages"][0]))
    env.db("INSERT INTO workflow.instancia_estado (idinstancia, idetapa) VALUES (%s, %s)", (inst, own["stages"][0]))
    env.db("INSERT INTO workflow.evento (idinstancia, tipo) VALUES (%s, 'criada')", (inst,))
    env.db("INSERT INTO workflow.resposta (idinstancia, idchecklist) VALUES (%s, %s)", (inst, own["lista"]))
    # a transition of another model into this model's stage goes too
    env.db("INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino) VALUES (%s, %s)",
           (shared["stages"][0], own["stages"][1]))
    expect(env.call("os_modelo.excluir", {"id": own["model"]}), "success", "Modelo excluído com sucesso")
    for table, col in (("workflow.modelo", "id"), ("workflow.etapa", "idmodelo")):
        assert one(env, f"SELECT COUNT(*) FROM {table} WHERE {col} = %s", (own["model"],)) == 0
    for table in ("workflow.instancia_estado", "workflow.evento", "workflow.resposta"):
        assert one(env, f"SELECT COUNT(*) FROM {table} WHERE idinstancia = %s", (inst,)) == 0
    assert one(env, "SELECT COUNT(*) FROM workflow.checklist_opcao WHERE iditem = %s", (own["lista"],)) == 0
    assert one(env, "SELECT COUNT(*) FROM workflow.transicao WHERE idetapa_destino = %s", (own["stages"][1],)) == 0
    expect(env.call("os_modelo.excluir", {"id": 0}), "error", "id obrigatório")


def test_load_and_render(env):
    foreign = sample(env, codemp=OTHER)
    for cmd in ("os_modelo.carregar", "os_modelo.render", "os_modelo.duplicar", "os_modelo.exportar"):
        expect(env.call(cmd, {"id": foreign["model"]}), "error", "Modelo não encontrado")

    shared = sample(env, codemp=0)
    env.db("UPDATE workflow.checklist SET config = '\"texto\"'::jsonb WHERE id = %s", (shared["lista"],))
    loaded = env.call("os_modelo.carregar", {"id": shared["model"]})
    expect(loaded, "success", "Modelo carregado")
    data = loaded["data"]
    assert list(data) == ["modelo", "etapas", "checklists", "opcoes"]
    assert [c["nome"] for c in data["checklists"]] == ["Estado", "Foto"]
    assert [c["config"] for c in data["checklists"]] == ['"texto"', '{"max_fotos": 2}']
    assert [o["label"] for o in data["opcoes"]] == ["Bom", "Ruim"]
    assert list(data["etapas"][0]) == ["id", "idmodelo", "ordem", "nome", "descricao", "cor", "sigla", "finaliza",
                                       "entrega"]

    rendered = env.call("os_modelo.render", {"id": shared["model"]})
    expect(rendered, "success", "Modelo renderizado")
    etapas = rendered["data"]["etapas"]
    assert list(etapas[0]) == ["id", "nome", "ordem", "cor", "sigla", "finaliza", "entrega", "campos"]
    campo = etapas[0]["campos"][0]
    assert list(campo) == ["id", "nome", "descricao", "tipo", "obrigatorio", "ordem", "config", "opcoes"]
    assert (campo["tipo"], campo["obrigatorio"], campo["config"]) == ("lista", False, {})
    assert campo["opcoes"] == [{"valor": "bom", "label": "Bom", "cor": None},
                               {"valor": "ruim", "label": "Ruim", "cor": None}]
    assert etapas[1]["campos"][0]["config"] == {"max_fotos": 2}


def test_duplicate(env):
    src = sample(env, codemp=0, nome="Base")
    env.db("INSERT INTO workflow.checklist_regra (idchecklist, acao) VALUES (%s, 'mostrar')", (src["lista"],))
    for nome, expected in ((None, "Base (cópia)"), ("  Cópia nova ", "Cópia nova")):
        reply = env.call("os_modelo.duplicar", {"id": src["model"], **({"nome": nome} if nome else {})})
        expect(reply, "success", "Modelo duplicado com sucesso")
        new = reply["data"]["id"]
        assert reply["data"]["nome"] == expected
        assert env.db("SELECT codemp, ativo, metadata->>'aplicacao' FROM workflow.modelo WHERE id = %s",
                      (new,)) == [(COMPANY, True, "os")]
        stages = env.db("SELECT id, nome, ordem FROM workflow.etapa WHERE idmodelo = %s ORDER BY ordem", (new,))
        assert [(n, o) for _, n, o in stages] == [("Recepção", 1), ("Entrega", 2)]
        assert not {s for s, _, _ in stages} & set(src["stages"])
        fields = env.db("SELECT c.nome, e.nome, c.config::text FROM workflow.checklist c "
                        "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = %s ORDER BY c.id", (new,))
        assert fields == [("Estado", "Recepção", None), ("Foto", "Entrega", '{"max_fotos": 2}')]
        assert env.db("SELECT o.label FROM workflow.checklist_opcao o JOIN workflow.checklist c ON c.id = o.iditem "
                      "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = %s ORDER BY o.ordem",
                      (new,)) == [("Bom",), ("Ruim",)]
        assert one(env, "SELECT COUNT(*) FROM workflow.transicao t JOIN workflow.etapa e ON e.id = t.idetapa_origem "
                   "WHERE e.idmodelo = %s", (new,)) == 0


def test_export_then_import(env):
    src = sample(env, nome="Exportável")
    exported = env.call("os_modelo.exportar", {"id": src["model"]})
    expect(exported, "success", "Modelo exportado")
    doc = exported["data"]["json"]
    assert list(doc) == ["versao", "exportado", "modelo", "etapas", "checklists", "opcoes"]
    assert doc["versao"] == "1.0" and doc["exportado"][10] == "T" and len(doc["exportado"]) == 19

    imported = env.call("os_modelo.importar", {"json": doc})
    expect(imported, "success", "Modelo importado com sucesso")
    new = imported["data"]["id"]
    assert new != src["model"]
    assert env.db("SELECT codemp, nome, ativo, metadata::text FROM workflow.modelo WHERE id = %s", (new,)) == \
        [(COMPANY, "Exportável", True, "{}")]
    fields = env.db("SELECT c.id, c.nome, c.tipo, c.config::text FROM workflow.checklist c "
                    "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = %s ORDER BY c.id", (new,))
    assert [f[1:] for f in fields] == [("Estado", "lista", "null"), ("Foto", "foto", '{"max_fotos": 2}')]
    assert fields[0][0] not in (src["lista"], src["foto"])
    assert env.db("SELECT label FROM workflow.checklist_opcao WHERE iditem = %s ORDER BY ordem", (fields[0][0],)) == \
        [("Bom",), ("Ruim",)]


def test_import_skips_orphans_and_fails_whole(env):
    doc = {"modelo": {"nome": "Órfãos"},
           "etapas": [{"id": 10, "nome": "Única"}],
           "checklists": [{"id": 20, "idetapa": 10, "nome": "Fica", "config": {"a": 1}},
                          {"id": 21, "idetapa": 99, "nome": "Sem etapa"}],
           "opcoes": [{"iditem": 20, "label": "Sim", "valor": "s"}, {"iditem": 77, "label": "Perdida"}]}
    new = ok(env.call("os_modelo.importar", {"json": doc}))["id"]
    assert env.db("SELECT e.ordem, c.nome, c.ordem, c.config::text FROM workflow.checklist c "
                  "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = %s", (new,)) == \
        [(1, "Fica", 1, '{"a": 1}')]
    assert one(env, "SELECT COUNT(*) FROM workflow.checklist_opcao o JOIN workflow.checklist c ON c.id = o.iditem "
               "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = %s", (new,)) == 1

    before = one(env, "SELECT COUNT(*) FROM workflow.modelo")
    doc["checklists"][0]["nome"] = "x" * 500   # longer than the column: the insert fails half-way
    reply = env.call("os_modelo.importar", {"json": doc})
    assert reply["status"] == "error"
    assert one(env, "SELECT COUNT(*) FROM workflow.modelo") == before
    assert one(env, "SELECT COUNT(*) FROM workflow.etapa WHERE nome = 'Única'") == 1
    # an element that is not an object fails the import as a whole too
    reply = env.call("os_modelo.importar", {"json": {"modelo": {"nome": "Torto"}, "etapas": [{"nome": "A"}, "B"]}})
    assert reply["status"] == "error"
    assert one(env, "SELECT COUNT(*) FROM workflow.modelo") == before

    expect(env.call("os_modelo.importar", {"json": "{}"}), "error", "Campo json obrigatório (objeto exportado)")
    expect(env.call("os_modelo.importar", {"json": {"etapas": []}}), "error", "JSON inválido: campo modelo ausente")


# ------------------------------------------------------------------ stages

def test_stage_positions_and_reorder(env):
    m = model(env, "Etapas")
    save = lambda **d: ok(env.call("os_modelo_etapa.salvar", dict({"idmodelo": m}, **d)))["id"]  # noqa: E731
    first, second, negative = save(nome="A"), save(nome="B"), save(nome="C", ordem=-3)
    pos = lambda i: one(env, "SELECT ordem FROM workflow.etapa WHERE id = %s", (i,))  # noqa: E731
    assert (pos(first), pos(second), pos(negative)) == (1, 2, -3)
    expect(env.call("os_modelo_etapa.salvar", {"id": first, "nome": "A2", "ordem": 0}), "success", "Etapa atualizada")
    assert (pos(first), one(env, "SELECT nome FROM workflow.etapa WHERE id = %s", (first,))) == (1, "A2")
    env.call("os_modelo_etapa.salvar", {"id": first, "nome": "A2", "ordem": 5})
    assert (pos(first), pos(second)) == (5, 2)

    expect(env.call("os_modelo_etapa.reordenar", {"ids": [negative, first, second]}), "success",
           "Etapas reordenadas")
    assert (pos(negative), pos(first), pos(second)) == (1, 2, 3)
    expect(env.call("os_modelo_etapa.reordenar", {"ids": "[1, 2]"}), "error", "ids[] obrigatório")
    assert env.call("os_modelo_etapa.reordenar", {"ids": [second, "x"]})["status"] == "error"
    assert pos(second) == 3  # nothing half-renumbered

    listed = ok(env.call("os_modelo_etapa.listar", {"idmodelo": m}))["etapas"]
    assert [e["nome"] for e in listed] == ["C", "A2", "B"]
    assert list(listed[0])[-1] == "total_checklists"
    expect(env.call("os_modelo_etapa.salvar", {"nome": " "}), "error", "Nome da etapa é obrigatório")
    expect(env.call("os_modelo_etapa.salvar", {"nome": "X"}), "error", "idmodelo obrigatório")
    expect(env.call("os_modelo_etapa.listar", {}), "error", "idmodelo obrigatório")


def test_permissions_and_stage_delete(env):
    src = sample(env)
    s1 = src["stages"][0]
    created = env.call("os_modelo_etapa.permissao.salvar", {"idetapa": s1, "perfil": " tecnico "})
    expect(created, "success", "Permissão criada")
    perms = ok(env.call("os_modelo_etapa.permissao.listar", {"idetapa": s1}))["permissoes"]
    assert perms == [{"id": created["data"]["id"], "idetapa": s1, "perfil": "tecnico", "pode_visualizar": True,
                      "pode_editar": False, "pode_aprovar": False, "pode_avancar": False}]
    expect(env.call("os_modelo_etapa.permissao.salvar", {"idetapa": s1}), "error", "perfil obrigatório")
    env.db("INSERT INTO workflow.checklist_regra (idchecklist, acao) VALUES (%s, 'mostrar')", (src["lista"],))

    expect(env.call("os_modelo_etapa.excluir", {"id": s1}), "success", "Etapa excluída")
    for sql in ("SELECT COUNT(*) FROM workflow.checklist WHERE idetapa = %s",
                "SELECT COUNT(*) FROM workflow.etapa_permissao WHERE idetapa = %s",
                "SELECT COUNT(*) FROM workflow.transicao WHERE idetapa_origem = %s"):
        assert one(env, sql, (s1,)) == 0
    for sql in ("SELECT COUNT(*) FROM workflow.checklist_opcao WHERE iditem = %s",
                "SELECT COUNT(*) FROM workflow.checklist_regra WHERE idchecklist = %s"):
        assert one(env, sql, (src["lista"],)) == 0


def test_other_company_rows_refused_and_left_unchanged(env):
    foreign = sample(env, codemp=OTHER)
    s1, lista = foreign["stages"][0], foreign["lista"]
    rule = one(env, "INSERT INTO workflow.checklist_regra (idchecklist, acao) VALUES (%s, 'mostrar') RETURNING id",
               (lista,))
    snapshot = lambda: (env.db("SELECT * FROM workflow.etapa ORDER BY id"),  # noqa: E731
                        env.db("SELECT * FROM workflow.checklist ORDER BY id"),
                        env.db("SELECT * FROM workflow.checklist_opcao ORDER BY id"),
                        env.db("SELECT * FROM workflow.checklist_regra ORDER BY id"),
                        env.db("SELECT * FROM workflow.etapa_permissao ORDER BY id"))
    own = sample(env, nome="Própria")
    calls = [("os_modelo_etapa.salvar", {"id": s1, "nome": "Tomada", "ordem": 9}, "Etapa não encontrada"),
             ("os_modelo_etapa.salvar", {"idmodelo": foreign["model"], "nome": "Nova"}, "Modelo não encontrado"),
             ("os_modelo_etapa.excluir", {"id": s1}, "Etapa não encontrada"),
             # one foreign stage among own ones: none is reordered
             ("os_modelo_etapa.reordenar", {"ids": [own["stages"][1], foreign["stages"][1], own["stages"][0]]},
              "Etapa não encontrada"),
             ("os_modelo_etapa.permissao.salvar", {"idetapa": s1, "perfil": "x"}, "Etapa não encontrada"),
             ("os_modelo_etapa.permissao.listar", {"idetapa": s1}, "Etapa não encontrada"),
             ("os_checklist.salvar", {"id": lista, "nome": "Tomado"}, "Item não encontrado"),
             ("os_checklist.salvar", {"idetapa": s1, "nome": "Novo"}, "Etapa não encontrada"),
             ("os_checklist.excluir", {"id": lista}, "Item não encontrado"),
             ("os_checklist.reordenar", {"ids": [own["foto"], foreign["foto"]]}, "Item não encontrado"),
             ("os_checklist_opcao.salvar", {"iditem": lista, "label": "Nova"}, "Item não encontrado"),
             ("os_checklist_opcao.listar", {"iditem": lista}, "Item não encontrado"),
             ("os_checklist_regra.salvar", {"id": rule, "acao": "ocultar"}, "Regra não encontrada"),
             ("os_checklist_regra.excluir", {"id": rule}, "Regra não encontrada"),
             ("os_componente.aplicar", {"idcomp": 9001, "idetapa": s1}, "Etapa não encontrada")]
    before = snapshot()
    for cmd, data, message in calls:
        expect(env.call(cmd, data), "error", message)
    assert snapshot() == before


# ------------------------------------------------------------------ fields, options, rules

def test_field_positions_and_config(env):
    m = model(env, "Campos")
    s = stage(env, m, "Única", 1)
    save = lambda **d: env.call("os_checklist.salvar", d)  # noqa: E731
    cases = [({"config": {"min": 1}}, '{"min": 1}'), ({"config": "livre"}, '"livre"'),
             ({"config": None}, "null"), ({}, "null")]
    ids = []
    for extra, stored in cases:
        reply = save(idetapa=s, nome="Campo", tipo="inventado", **extra)
        expect(reply, "success", "Item criado")
        ids.append(reply["data"]["id"])
    listed = ok(env.call("os_checklist.listar", {"idetapa": s}))["checklists"]
    assert [(c["ordem"], c["config"], c["tipo"]) for c in listed] == \
        [(i + 1, stored, "inventado") for i, (_, stored) in enumerate(cases)]
    assert list(listed[0]) == ["id", "idetapa", "ordem", "nome", "descricao", "tipo", "obrigatorio", "config",
                               "ativo", "total_opcoes", "total_regras"]
    expect(save(id=ids[0], nome="Renomeado"), "success", "Item atualizado")
    assert env.db("SELECT ordem, tipo, config::text FROM workflow.checklist WHERE id = %s", (ids[0],)) == \
        [(0, "checkbox", "null")]
    expect(env.call("os_checklist.excluir", {"id": ids[1]}), "success", "Item removido")
    assert ids[1] not in [c["id"] for c in ok(env.call("os_checklist.listar", {"idetapa": s}))["checklists"]]
    expect(save(idetapa=s, nome=" "), "error", "Nome do item é obrigatório")
    expect(save(nome="Sem etapa"), "error", "idetapa obrigatório")
    expect(env.call("os_checklist.reordenar", {"ids": [ids[3], ids[2]]}), "success", "Itens reordenados")
    assert env.db("SELECT id, ordem FROM workflow.checklist WHERE id IN (%s, %s) ORDER BY ordem",
                  (ids[2], ids[3])) == [(ids[3], 1), (ids[2], 2)]


def test_options_and_rules(env):
    src = sample(env)
    lista, foto = src["lista"], src["foto"]
    created = env.call("os_checklist_opcao.salvar", {"iditem": lista, "label": " Regular "})
    expect(created, "success", "Opção criada")
    oid = created["data"]["id"]
    assert env.db("SELECT valor, label, ordem FROM workflow.checklist_opcao WHERE id = %s", (oid,)) == \
        [("Regular", "Regular", 3)]
    expect(env.call("os_checklist_opcao.salvar", {"id": oid, "label": "Médio", "valor": "m"}), "success",
           "Opção atualizada")
    assert env.db("SELECT valor, ordem FROM workflow.checklist_opcao WHERE id = %s", (oid,)) == [("m", 0)]
    expect(env.call("os_checklist_opcao.salvar", {"iditem": lista}), "error", "label obrigatório")
    expect(env.call("os_checklist_opcao.excluir", {"id": oid}), "success", "Opção excluída")
    assert [o["label"] for o in ok(env.call("os_checklist_opcao.listar", {"iditem": lista}))["opcoes"]] == \
        ["Bom", "Ruim"]

    rule = env.call("os_checklist_regra.salvar", {"idchecklist": lista, "campo_origem": lista, "operador": "",
                                                  "valor": "ruim", "campo_alvo": foto, "config": {"x": 1}})
    expect(rule, "success", "Regra criada")
    rid = rule["data"]["id"]
    plain = ok(env.call("os_checklist_regra.salvar", {"idchecklist": lista}))["id"]
    assert env.db("SELECT operador, acao, campo_origem, config::text FROM workflow.checklist_regra WHERE id = %s",
                  (rid,)) == [(None, "mostrar", lista, '{"x": 1}')]
    assert env.db("SELECT operador, campo_origem, campo_alvo, config::text FROM workflow.checklist_regra "
                  "WHERE id = %s", (plain,)) == [("=", None, None, "null")]
    expect(env.call("os_checklist_regra.salvar", {"id": rid, "operador": "", "acao": "ocultar"}), "success",
           "Regra atualizada")
    assert one(env, "SELECT operador FROM workflow.checklist_regra WHERE id = %s", (rid,)) == ""
    expect(env.call("os_checklist_regra.salvar", {"idchecklist": lista, "acao": "  "}), "error", "acao obrigatória")
    listed = ok(env.call("os_checklist_regra.listar", {"idchecklist": lista}))["regras"]
    assert [(r["id"], r["nome_campo_origem"], r["nome_campo_alvo"]) for r in listed] == \
        [(rid, None, None), (plain, None, None)]
    expect(env.call("os_checklist_regra.excluir", {"id": plain}), "success", "Regra removida")
    assert [r["id"] for r in ok(env.call("os_checklist_regra.listar", {"idchecklist": lista}))["regras"]] == [rid]
    counts = ok(env.call("os_checklist.listar", {"idetapa": src["stages"][0]}))["checklists"][0]
    assert (counts["total_opcoes"], counts["total_regras"]) == (2, 1)


def test_components_and_field_types(env):
    m = model(env, "Componentes")
    s = stage(env, m, "Única", 1)
    field(env, s, "Quarto", 4)
    comps = ok(env.call("os_componente.listar", {}))["componentes"]
    assert [(c["id"], c["codemp"], c["total_campos"]) for c in comps] == [(9001, 0, 3)]
    assert ok(env.call("os_componente.listar", {"categoria": "Outra"}))["componentes"] == []
    campos = ok(env.call("os_componente.buscar", {"id": 9001}))["campos"]
    assert [c["ordem"] for c in campos] == [1, 2, 3]

    applied = env.call("os_componente.aplicar", {"idcomp": 9001, "idetapa": s})
    expect(applied, "success", "Componente aplicado à etapa com sucesso", {"total_campos": 7})
    assert env.db("SELECT ordem, tipo, config::text FROM workflow.checklist WHERE idetapa = %s AND ordem > 4 "
                  "ORDER BY ordem", (s,)) == [(5, "checkbox", "null"), (6, "texto_grande", '{"linhas": 4}'),
                                              (7, "foto", '{"max_fotos": 3}')]
    expect(env.call("os_componente.aplicar", {"idcomp": 424242, "idetapa": s}), "error", "Componente não encontrado")
    expect(env.call("os_componente.aplicar", {"idcomp": 9001}), "error", "idcomp e idetapa são obrigatórios")

    tipos = ok(env.call("os_campo_tipo.listar", {}))["tipos"]
    assert [t["tipo"] for t in tipos] == ["checkbox", "texto", "texto_grande", "numero", "moeda", "data", "hora",
                                          "lista", "foto", "assinatura", "barcode", "qrcode", "gps"]
    assert [t["tipo"] for t in tipos if t["tem_opcoes"]] == ["lista"]
    assert [t["tipo"] for t in tipos if t["tem_config"]] == ["texto", "texto_grande", "numero", "foto", "barcode"]
    assert tipos[4] == {"tipo": "moeda", "label": "Moeda", "icone": "DollarSign", "descricao": "Valor monetário R$",
                        "tem_opcoes": False, "tem_config": False}


@pytest.mark.parametrize("command, message", [
    ("os_modelo.Voar", "Comando OSModelo não reconhecido: os_modelo.Voar"),
    ("os_modelo_etapa.voar", "Comando não reconhecido: os_modelo_etapa.voar"),
    ("os_checklist.voar", "Comando não reconhecido: os_checklist.voar"),
    ("os_campo_tipo.Voar", "Comando não reconhecido: os_campo_tipo.Voar"),
])
def test_unknown_actions(env, command, message):
    expect(env.call(command, {}), "error", message)
