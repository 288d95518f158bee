"""Workflow runtime on service orders over the wire: transitions kept and
executed under the model's control mode, approvals, checklist answers,
starting an instance, the timeline and attachments.

Service orders are addressed by id; every action first finds the order and
its company, so the fixture makes orders 1-199 of company 1 (a number the
demo's orders of company 2 already hold stays theirs).
"""

import json
import re
import threading
import time

import pytest

import velmar

from stock_fixtures import Env, expect, ok  # noqa: F401

COMPANY = 1


@pytest.fixture
def env(fresh_signed_client):
    e = Env(fresh_signed_client)
    e.db("INSERT INTO servico.os (cod, codemp, staos) SELECT g, %s, 'A' FROM generate_series(1, 199) g"
         " ON CONFLICT (cod) DO NOTHING", (COMPANY,))
    e.db("SELECT setval(pg_get_serial_sequence('servico.os', 'cod'), (SELECT MAX(cod) FROM servico.os))")
    yield e
    e.close()


def one(env, statement, args=()):
    return env.db(statement, args)[0][0]


def model(env, controle=None, nome="Bancada"):
    meta = json.dumps({"controle": controle} if controle is not None else {})
    return one(env, "INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES (%s, %s, %s::jsonb) RETURNING id",
               (COMPANY, nome, meta))


def stage(env, idmodelo, nome, ordem, ativo=True):
    return one(env, "INSERT INTO workflow.etapa (idmodelo, nome, ordem, ativo) VALUES (%s, %s, %s, %s) RETURNING id",
               (idmodelo, nome, ordem, ativo))


def field(env, idetapa, nome, obrigatorio=False, ativo=True):
    return one(env, "INSERT INTO workflow.checklist (idetapa, nome, ordem, obrigatorio, ativo, tipo) "
               "VALUES (%s, %s, 1, %s, %s, 'texto') RETURNING id", (idetapa, nome, obrigatorio, ativo))


def transition(env, origem, destino, label="Seguir", aprovacao=False, ativo=True, acao=None):
    return one(env, "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, exige_aprovacao, ativo,"
               " acao_automatica) VALUES (%s, %s, %s, %s, %s, %s) RETURNING id",
               (origem, destino, label, aprovacao, ativo, acao))


def instance(env, idos, idmodelo, idetapa):
    return one(env, "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
               "VALUES ('os', %s, %s, %s) RETURNING id", (idos, idmodelo, idetapa))


def events(env, idinstancia):
    return env.db("SELECT tipo, titulo, descricao, dados FROM workflow.evento WHERE idinstancia = %s ORDER BY id",
                  (idinstancia,))


def current_stage(env, idinstancia):
    return one(env, "SELECT idetapa_atual FROM workflow.instancia WHERE id = %s", (idinstancia,))


# ------------------------------------------------------------ execution

# (mode or None for the default, extra control keys, transition kind, open
#  mandatory field, needs approval, request extras)
#  -> (status, message, reply data besides the stage, moved to, event types)
EXEC_CASES = [
    ("livre", {}, "other", False, False, {}, "success", "Etapa avançada: Seguir", {}, "dest", ["etapa"]),
    ("orientado", {}, "other", False, False, {},
     "error", "Esta ação não pertence à etapa atual da Ordem de Serviço.", {}, "cur", []),
    ("orientado", {"permitirPularEtapas": True}, "other", False, False, {},
     "success", "Etapa avançada: Seguir", {}, "dest", ["etapa"]),
    ("Manual", {}, "other", False, False, {},
     "error", "Esta ação não pertence à etapa atual da Ordem de Serviço.", {}, "cur", []),
    ("livre", {"permitirRetrocesso": False}, "back", False, False, {},
     "error", "Este processo não permite retornar para uma etapa anterior.", {}, "cur", []),
    (None, {}, "back", False, False, {}, "success", "Etapa avançada: Seguir", {}, "back", ["etapa"]),
    ("orientado", {}, "fwd", True, False, {},
     "error", "Existem itens obrigatórios não preenchidos nesta etapa.", {"permite_excecao": True}, "cur", []),
    ("orientado", {}, "fwd", True, False, {"forcar": True, "motivo_excecao": "  "},
     "error", "Informe o motivo para prosseguir por exceção.", {}, "cur", []),
    ("orientado", {"exigirMotivoExcecao": False}, "fwd", True, False, {"forcar": True},
     "success", "Etapa avançada: Seguir", {}, "dest", ["excecao", "etapa"]),
    ("ORIENTADO", {}, "fwd", True, False, {"forcar": True, "motivo_excecao": " cliente com pressa "},
     "success", "Etapa avançada: Seguir", {}, "dest", ["excecao", "etapa"]),
    ("rigido", {}, "fwd", True, False, {"forcar": True, "motivo_excecao": "x"},
     "error", "Existem itens obrigatórios não preenchidos nesta etapa.", {}, "cur", []),
    ("orientado", {"permitirExcecao": False}, "fwd", True, False, {"forcar": True, "motivo_excecao": "x"},
     "error", "Existem itens obrigatórios não preenchidos nesta etapa.", {}, "cur", []),
    ("Manual", {}, "fwd", True, False, {"forcar": True, "motivo_excecao": "x"},
     "success", "Etapa avançada: Seguir", {}, "dest", ["excecao", "etapa"]),
    ("livre", {}, "fwd", True, False, {},
     "success", "Etapa avançada: Seguir", {"aviso": "A etapa possui itens obrigatórios não preenchidos."},
     "dest", ["etapa"]),
    ("orientado", {"exigirObrigatorios": False}, "fwd", True, False, {},
     "success", "Etapa avançada: Seguir", {}, "dest", ["etapa"]),
    ("orientado", {}, "fwd", False, True, {},
     "success", "Aprovação solicitada. Aguardando resposta.", {"pendente_aprovacao": True}, "cur", ["aprovacao"]),
    ("orientado", {}, "fwd", True, True, {"forcar": True, "motivo_excecao": "x"},
     "success", "Aprovação solicitada. Aguardando resposta.", {"pendente_aprovacao": True}, "cur",
     ["excecao", "aprovacao"]),
    ("orientado", {"exigirAprovacoes": False}, "fwd", False, True, {},
     "success", "Etapa avançada: Seguir", {}, "dest", ["etapa"]),
    ("livre", {}, "fwd", False, True, {}, "success", "Etapa avançada: Seguir", {}, "dest", ["etapa"]),
]


def test_execution_under_control_modes(env):
    for n, (mode, extra, kind, open_field, approval, req, status, message, data, moved, kinds) in \
            enumerate(EXEC_CASES):
        controle = dict(extra)
        if mode is not None:
            controle["modo"] = mode
        m = model(env, controle)
        s1, s2, s3 = stage(env, m, "Recepção", 1), stage(env, m, "Bancada", 2), stage(env, m, "Entrega", 3)
        if open_field:
            field(env, s2, "Laudo", obrigatorio=True)
            field(env, s2, "Opcional")
        origem, destino = {"fwd": (s2, s3), "other": (s1, s3), "back": (s2, s1)}[kind]
        tr = transition(env, origem, destino, aprovacao=approval)
        idos = 100 + n
        inst = instance(env, idos, m, s2)

        reply = env.call("os_workflow.transicao.executar", dict({"idos": idos, "idtransicao": tr}, **req))
        case = (n, mode, extra, kind, reply)
        assert (reply["status"], reply["message"]) == (status, message), case
        got = dict(reply.get("data") or {})
        if status == "success" and "pendente_aprovacao" not in data:
            assert got.pop("idetapa_destino") == destino, case
            assert got.pop("modo_controle") == (mode or "orientado").lower(), case
        assert got == data, case
        assert current_stage(env, inst) == {"cur": s2, "dest": destino, "back": destino}[moved], case
        written = events(env, inst)
        assert [e[0] for e in written] == kinds, case
        for tipo, titulo, descricao, dados in written:
            if tipo == "excecao":
                assert (titulo, descricao) == ("Etapa avançada por exceção", (req.get("motivo_excecao") or "").strip())
            if tipo == "aprovacao":
                assert (titulo, descricao) == ("Aprovação solicitada: Seguir", "Aguardando aprovação para prosseguir.")
            if tipo == "etapa":
                assert (titulo, descricao) == ("Seguir", "")
                assert dados == {"idtransicao": tr, "idetapa_destino": destino, "label": "Seguir"}
        pend = one(env, "SELECT COUNT(*) FROM workflow.aprovacao WHERE idinstancia = %s", (inst,))
        assert pend == (1 if "pendente_aprovacao" in data else 0), case
        # No stage history and no status change come from this path.
        assert env.db("SELECT status FROM workflow.instancia WHERE id = %s", (inst,)) == [("ativo",)]
        assert one(env, "SELECT COUNT(*) FROM workflow.instancia_estado WHERE idinstancia = %s", (inst,)) == 0


def test_execution_refusals_terminal_and_repeated_approvals(env):
    m = model(env)
    s1, s2 = stage(env, m, "Recepção", 1), stage(env, m, "Entrega", 2)
    fim = transition(env, s2, None, label="Encerrar", acao="enviar_email")
    dead = transition(env, s1, s2, ativo=False)
    aprov = transition(env, s1, s2, label="Liberar", aprovacao=True)
    inst = instance(env, 77, m, s1)

    for data in ({}, {"idos": 77}, {"idtransicao": fim}, {"idos": "x", "idtransicao": fim}):
        expect(env.call("os_workflow.transicao.executar", data), "error", "idos e idtransicao são obrigatórios")
    expect(env.call("os_workflow.transicao.executar", {"idos": 77, "idtransicao": dead}),
           "error", "Transição não encontrada")
    expect(env.call("os_workflow.transicao.executar", {"idos": 78, "idtransicao": fim}),
           "error", "OS não possui instância de workflow")

    # Each execution of a transition that needs approval asks for one more.
    for _ in range(2):
        expect(env.call("os_workflow.transicao.executar", {"idos": 77, "idtransicao": aprov}),
               "success", "Aprovação solicitada. Aguardando resposta.", {"pendente_aprovacao": True})
    assert current_stage(env, inst) == s1

    env.db("UPDATE workflow.instancia SET idetapa_atual = %s WHERE id = %s", (s2, inst))
    reply = env.call("os_workflow.transicao.executar", {"idos": 77, "idtransicao": fim})
    expect(reply, "success", "Etapa avançada: Encerrar", {"idetapa_destino": 0, "modo_controle": "orientado"})
    assert list(reply["data"]) == ["idetapa_destino", "modo_controle"]
    assert env.db("SELECT idetapa_atual, status FROM workflow.instancia WHERE id = %s", (inst,)) == [(s2, "ativo")]
    assert events(env, inst)[-1][3] == {"idtransicao": fim, "idetapa_destino": 0, "label": "Encerrar"}

    # Approvals: listed by status, newest first; answered (twice) without moving.
    env.db("UPDATE workflow.aprovacao SET dtasolicit = dtasolicit - (id || ' minutes')::interval")
    ids = [r[0] for r in env.db("SELECT id FROM workflow.aprovacao ORDER BY id")]
    pend = ok(env.call("os_workflow.aprovacao.listar", {"idos": 77}))["aprovacoes"]
    assert [a["id"] for a in pend] == ids
    assert list(pend[0]) == ["id", "idinstancia", "idtransicao", "status", "perfil_alvo", "coduser_aprov", "obs",
                             "dtasolicit", "dtaresposta", "transicao_label"]
    assert pend[0]["transicao_label"] == "Liberar"
    expect(env.call("os_workflow.aprovacao.responder", {"id": ids[0], "status": "aprovado", "obs": " ok "}),
           "success", "Aprovado com sucesso", {"status": "aprovado"})
    expect(env.call("os_workflow.aprovacao.responder", {"id": ids[0], "status": "reprovado"}),
           "success", "Reprovado", {"status": "reprovado"})
    for data, msg in (({"status": "aprovado"}, "id obrigatório"),
                      ({"id": ids[1], "status": "Aprovado"}, "status deve ser aprovado ou reprovado")):
        expect(env.call("os_workflow.aprovacao.responder", data), "error", msg)
    assert [a["id"] for a in ok(env.call("os_workflow.aprovacao.listar", {"idos": 77}))["aprovacoes"]] == [ids[1]]
    done = ok(env.call("os_workflow.aprovacao.listar", {"idos": 77, "status": "reprovado"}))["aprovacoes"]
    assert [(a["id"], a["coduser_aprov"], a["obs"]) for a in done] == [(ids[0], env.user_id, "")]
    assert len(ok(env.call("os_workflow.aprovacao.listar", {"idos": 77, "status": ""}))["aprovacoes"]) == 2
    assert ok(env.call("os_workflow.aprovacao.listar", {"idos": 5})) == {"aprovacoes": []}
    expect(env.call("os_workflow.aprovacao.listar", {}), "error", "idos obrigatório")
    answers = env.db("SELECT titulo, descricao, nome_user, coduser FROM workflow.evento"
                     " WHERE idinstancia = %s AND titulo LIKE 'Aprovação %%' ORDER BY id", (inst,))
    assert answers[-2:] == [("Aprovação concedida", "ok", None, env.user_id),
                            ("Aprovação reprovada", "", None, env.user_id)]
    assert current_stage(env, inst) == s2


def test_transition_save_list_and_remove(env):
    m = model(env)
    s1, s2 = stage(env, m, "Recepção", 1), stage(env, m, "Entrega", 2)
    created = ok(env.call("os_workflow.transicao.salvar", {"idetapa_origem": s1, "idetapa_destino": s2}),
                 "Transição criada")
    tid = created["id"]
    row = env.db("SELECT label, cor, condicao_campo, condicao_operador, acao_automatica, acao_config,"
                 " exige_checklists_obrig, exige_aprovacao, ativo FROM workflow.transicao WHERE id = %s", (tid,))
    assert row == [("Avançar", "#3B82F6", None, None, None, None, True, False, True)]

    expect(env.call("os_workflow.transicao.salvar", {"idetapa_origem": s1, "label": "   "}),
           "error", "label obrigatório")
    expect(env.call("os_workflow.transicao.salvar", {"label": "X"}), "error", "idetapa_origem obrigatório")

    ok(env.call("os_workflow.transicao.salvar",
                {"id": tid, "idetapa_origem": s2, "idetapa_destino": s2, "label": " Fechar ", "condicao_campo": 9,
                 "condicao_operador": "=", "condicao_valor": "sim", "acao_automatica": " faturar ",
                 "acao_config": {"a": [1]}, "exige_aprovacao": True, "ordem": 2}), "Transição atualizada")
    terminal = ok(env.call("os_workflow.transicao.salvar", {"idetapa_origem": s1, "label": "Cancelar"}))["id"]
    listed = ok(env.call("os_workflow.transicao.listar", {"idetapa_origem": s1}))["transicoes"]
    assert [t["id"] for t in listed] == [terminal, tid]
    assert list(listed[1]) == ["id", "idetapa_origem", "idetapa_destino", "label", "cor", "icone", "ordem",
                               "condicao_campo", "condicao_operador", "condicao_valor", "exige_checklists_obrig",
                               "exige_aprovacao", "acao_automatica", "ativo", "nome_destino"]
    assert {k: listed[1][k] for k in ("idetapa_origem", "label", "condicao_campo", "acao_automatica",
                                      "nome_destino", "exige_aprovacao")} == \
        {"idetapa_origem": s1, "label": "Fechar", "condicao_campo": 9, "acao_automatica": "faturar",
         "nome_destino": "Entrega", "exige_aprovacao": True}
    assert listed[0]["nome_destino"] is None and listed[0]["idetapa_destino"] is None
    assert one(env, "SELECT acao_config FROM workflow.transicao WHERE id = %s", (tid,)) == {"a": [1]}

    ok(env.call("os_workflow.transicao.salvar", {"id": tid, "label": "Fechar", "condicao_campo": 0,
                                                 "idetapa_destino": 0, "acao_config": None}))
    assert env.db("SELECT idetapa_destino, condicao_campo, condicao_operador, acao_config, idetapa_origem"
                  " FROM workflow.transicao WHERE id = %s", (tid,)) == [(None, None, None, None, s1)]

    expect(env.call("os_workflow.transicao.excluir", {"id": tid}), "success", "Transição removida")
    assert [t["id"] for t in ok(env.call("os_workflow.transicao.listar", {"idetapa_origem": s1}))["transicoes"]] \
        == [terminal]
    expect(env.call("os_workflow.transicao.excluir", {}), "error", "id obrigatório")
    expect(env.call("os_workflow.transicao.listar", {}), "error", "idetapa_origem obrigatório")


def test_answers_and_start(env):
    m = model(env, {"bloquearEdicaoConcluida": True})
    s1, s2, s3 = stage(env, m, "Recepção", 1), stage(env, m, "Bancada", 2), stage(env, m, "Entrega", 3)
    f1, f2, f3 = field(env, s1, "A"), field(env, s2, "B", obrigatorio=True), field(env, s3, "C")

    started = ok(env.call("os_workflow.iniciar", {"idos": 50, "idmodelo": m}), "Workflow iniciado")
    inst = started["idinstancia"]
    assert started == {"idinstancia": inst, "idmodelo": m, "idetapa": s1}
    assert events(env, inst) == [("criada", "OS iniciada", "Workflow iniciado", None)]
    assert one(env, "SELECT COUNT(*) FROM workflow.resposta WHERE idinstancia = %s", (inst,)) == 0
    assert one(env, "SELECT COUNT(*) FROM workflow.instancia_estado WHERE idinstancia = %s", (inst,)) == 0
    expect(env.call("os_workflow.iniciar", {"idos": 50, "idmodelo": m}), "success", "Instância já existe",
           {"idinstancia": inst})
    assert one(env, "SELECT COUNT(*) FROM workflow.instancia WHERE entidade_id = 50") == 1
    expect(env.call("os_workflow.iniciar", {"idos": 50}), "error", "idos e idmodelo são obrigatórios")
    empty = model(env, nome="Vazio")
    stage(env, empty, "Inativa", 1, ativo=False)
    expect(env.call("os_workflow.iniciar", {"idos": 51, "idmodelo": empty}),
           "error", "Modelo não possui etapas configuradas")

    env.db("UPDATE workflow.instancia SET idetapa_atual = %s WHERE id = %s", (s2, inst))
    for f in (f1, f3):  # an earlier and a later stage
        expect(env.call("os_workflow.resposta.salvar", {"idos": 50, "idchecklist": f, "valor_texto": "x"}),
               "error", "O processo rígido não permite alterar uma etapa já concluída.")
    expect(env.call("os_workflow.resposta.salvar", {"idos": 50, "idchecklist": f2, "valor_texto": " feito "}),
           "success", "Resposta salva", {"idinstancia": inst, "idchecklist": f2})
    assert one(env, "SELECT valor_texto FROM workflow.resposta WHERE idinstancia = %s", (inst,)) == " feito "
    for value in ("", 12):
        ok(env.call("os_workflow.resposta.salvar", {"idos": 50, "idchecklist": f2, "valor_texto": value}))
        assert one(env, "SELECT valor_texto FROM workflow.resposta WHERE idinstancia = %s", (inst,)) is None
    for data, msg in (({"idchecklist": f2}, "idos obrigatório"), ({"idos": 50}, "idchecklist obrigatório"),
                      ({"idos": 52, "idchecklist": f2}, "Instância de workflow não encontrada para esta OS")):
        expect(env.call("os_workflow.resposta.salvar", data), "error", msg)

    # Without the lock setting any field may be answered.
    free = model(env, nome="Livre")
    fs = stage(env, free, "Única", 1)
    instance(env, 60, free, fs)
    ok(env.call("os_workflow.resposta.salvar", {"idos": 60, "idchecklist": f1, "valor_texto": "y"}), "Resposta salva")


# ------------------------------------------------------------ timeline and attachments

def test_timeline(env):
    m = model(env)
    s1 = stage(env, m, "Recepção", 1)
    old = instance(env, 70, m, s1)
    inst = instance(env, 70, m, s1)
    expect(env.call("os_timeline.inserir", {"idos": 70, "titulo": " Cliente ligou ", "descricao": "x"}),
           "success", "Evento registrado")
    # Free entries go to the latest instance; listings read the first.
    assert events(env, inst) == [("comentario", "Cliente ligou", "x", None)]
    assert events(env, old) == []
    env.db("INSERT INTO workflow.evento (idinstancia, dtaevento, tipo, titulo)"
           " SELECT %s, TIMESTAMP '2026-03-04 17:05:59' + g * INTERVAL '1 minute', 'nota', 'n' || g"
           " FROM generate_series(1, 120) g", (old,))
    listed = ok(env.call("os_timeline.listar", {"idos": 70}))["eventos"]
    assert len(listed) == 100
    assert listed[0]["titulo"] == "n120" and listed[0]["dtaevento"] == "04/03/2026 19:05"
    assert list(listed[0]) == ["id", "idinstancia", "dtaevento", "coduser", "nome_user", "tipo", "titulo",
                               "descricao", "dados"]
    assert [e["titulo"] for e in ok(env.call("os_timeline.listar", {"idos": 70, "limite": 2}))["eventos"]] == \
        ["n120", "n119"]
    assert env.call("os_timeline.listar", {"idos": 70, "limite": -1})["status"] == "error"
    assert ok(env.call("os_timeline.listar", {"idos": 71})) == {"eventos": []}
    expect(env.call("os_timeline.inserir", {"idos": 71, "titulo": "t"}), "success", "Evento registrado")
    expect(env.call("os_timeline.inserir", {"idos": 70, "titulo": "  "}), "error", "titulo obrigatório")
    expect(env.call("os_timeline.listar", {}), "error", "idos obrigatório")
    # The session user's name is stamped on the entry.
    env.db("INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo) VALUES ('os', 72, %s)", (m,))
    ok(env.call("os_timeline.inserir", {"idos": 72, "titulo": "t", "tipo": "ligacao"}))
    row = env.db("SELECT e.tipo, e.coduser, e.nome_user = COALESCE(u.nome, u.login) FROM workflow.evento e"
                 " JOIN usuario.\"user\" u ON u.cod = e.coduser"
                 " JOIN workflow.instancia i ON i.id = e.idinstancia WHERE i.entidade_id = 72")
    assert row == [("ligacao", env.user_id, True)]


def test_attachments(env):
    m = model(env)
    s1 = stage(env, m, "Recepção", 1)
    inst = instance(env, 80, m, s1)
    payload = bytes(range(256)) * 2
    import base64
    b64 = base64.b64encode(payload).decode()

    foto = ok(env.call("os_anexo.salvar", {"idos": 80, "dados_base64": b64, "iditem": 5, "legenda": "frente",
                                           "tamanho": 512, "meta": {"w": 10}}), "Anexo salvo com sucesso")["id"]
    link = ok(env.call("os_anexo.salvar", {"idos": 80, "tipo": "documento", "nome": " nota.pdf ",
                                           "url": "https://x/y", "mime": "application/pdf"}))["id"]
    assert events(env, inst) == [("anexo", "foto anexado", "frente", None), ("anexo", "nota.pdf anexado", "", None)]

    got = ok(env.call("os_anexo.buscar", {"id": foto}))["anexo"]
    assert list(got) == ["id", "idinstancia", "iditem", "tipo", "nome", "mime", "tamanho", "dados_base64", "url",
                         "meta", "dtaanexo", "coduser", "legenda"]
    lines = got["dados_base64"].split("\n")
    assert all(len(line) == 76 for line in lines[:-1]) and len(lines) > 1
    assert base64.b64decode("".join(lines)) == payload
    assert (got["tipo"], got["mime"], got["iditem"], got["meta"], got["coduser"]) == \
        ("foto", "image/jpeg", 5, '{"w": 10}', env.user_id)
    doc = ok(env.call("os_anexo.buscar", {"id": link}))["anexo"]
    assert (doc["dados_base64"], doc["iditem"], doc["meta"], doc["url"]) == (None, None, "null", "https://x/y")

    listed = ok(env.call("os_anexo.listar", {"idos": 80}))["anexos"]
    assert [a["id"] for a in listed] == [link, foto]
    assert "dados_base64" not in listed[0] and "dados" not in listed[0]
    assert re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d", listed[0]["dtaanexo"])
    assert [a["id"] for a in ok(env.call("os_anexo.listar", {"idos": 80, "iditem": 5}))["anexos"]] == [foto]
    assert [a["id"] for a in ok(env.call("os_anexo.listar", {"idos": 80, "tipo": "documento"}))["anexos"]] == [link]
    assert ok(env.call("os_anexo.listar", {"idos": 81})) == {"anexos": []}

    bad = env.call("os_anexo.salvar", {"idos": 80, "dados_base64": "@@@", "nome": "ruim"})
    assert bad["status"] == "error" and bad["message"]
    assert one(env, "SELECT COUNT(*) FROM workflow.anexo") == 2
    assert len(events(env, inst)) == 2
    expect(env.call("os_anexo.salvar", {"idos": 81}), "error", "OS não possui instância de workflow")
    expect(env.call("os_anexo.salvar", {}), "error", "idos obrigatório")

    expect(env.call("os_anexo.excluir", {"id": link}), "success", "Anexo excluído")
    expect(env.call("os_anexo.excluir", {"id": 999999}), "success", "Anexo excluído")
    expect(env.call("os_anexo.buscar", {"id": link}), "error", "Anexo não encontrado")
    for cmd in ("os_anexo.buscar", "os_anexo.excluir"):
        expect(env.call(cmd, {}), "error", "id obrigatório")


def test_unknown_actions(env):
    for cmd in ("os_workflow.Avancar", "os_timeline.apagar", "os_anexo.mover"):
        expect(env.call(cmd, {}), "error", "Comando não reconhecido: " + cmd)


def test_start_waits_for_a_concurrent_start_of_the_same_order(env):
    # Another writer starts order 90 under the order's lock: the waiting start
    # must see that instance once the lock is granted, not make a second one.
    m = model(env)
    stage(env, m, "Recepção", 1)
    holder = velmar.pg_connect(env.client.tenant["db"])
    holder.autocommit = False
    result = {}
    try:
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(hashtext('workflow.instancia.os.90'))")
            cur.execute("INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo) VALUES ('os', 90, %s)"
                        " RETURNING id", (m,))
            (other,), = cur.fetchall()

            def start():
                try:
                    result.update(env.call("os_workflow.iniciar", {"idos": 90, "idmodelo": m}))
                except Exception as e:  # noqa: BLE001 - shown by the assertion below
                    result["exception"] = repr(e)

            th = threading.Thread(target=start)
            th.start()
            deadline = time.monotonic() + velmar.EVENT_WAIT
            while not env.db("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                             " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"):
                assert time.monotonic() < deadline, ("the start never waited for the lock", result)
                time.sleep(0.05)
        holder.commit()
        th.join(15)
        expect(result, "success", "Instância já existe", {"idinstancia": other})
        assert one(env, "SELECT COUNT(*) FROM workflow.instancia WHERE entidade_id = 90") == 1
    finally:
        holder.close()


def test_a_failed_event_takes_the_whole_write_back(env):
    # The timeline refuses these titles: the write before the event must go too.
    env.db("ALTER TABLE workflow.evento ADD CONSTRAINT evento_teste CHECK (titulo NOT IN ('Quebra', 'q.png anexado'))")
    m = model(env)
    s1, s2 = stage(env, m, "Recepção", 1), stage(env, m, "Entrega", 2)
    tr = transition(env, s1, s2, label="Quebra")
    inst = instance(env, 95, m, s1)
    reply = env.call("os_workflow.transicao.executar", {"idos": 95, "idtransicao": tr})
    assert reply["message"] == velmar.banco_recusou("23514"), reply
    assert current_stage(env, inst) == s1
    reply = env.call("os_anexo.salvar", {"idos": 95, "nome": "q.png", "dados_base64": "AAAA"})
    assert reply["message"] == velmar.banco_recusou("23514"), reply
    assert one(env, "SELECT COUNT(*) FROM workflow.anexo") == 0
    assert events(env, inst) == []
