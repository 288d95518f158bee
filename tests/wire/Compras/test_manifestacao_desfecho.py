"""What the authority's answer to the recipient's manifestation decides
("nfeentrada.manifestar", "nfeentrada.enviar_ciencia"): the event is
recorded, and the document's situation set, only on the registration code
(135, 136) or the authority's duplicate (573: it holds the event already);
a refusal is answered with its code and records nothing; no code is an
unknown outcome that records nothing."""

import pytest

from fiscal_docs import chave
from nfe_eventos_fixtures import call, env, eventos_env, linha, linhas  # noqa: F401  (fixtures)
from tordix_stub import Answer, ok

MANIF = "/api/v1/nfe/manifestacao"
KEY = chave("3526011122233300018155001000001238100001238")
CNPJ = "11222333000181"

# each command with what it sends, and the situation a registration sets
COMANDOS = [
    pytest.param("nfeentrada.manifestar", {"tp_evento": "210200"}, "2", id="manifestar"),
    pytest.param("nfeentrada.enviar_ciencia", {}, "Autorizado", id="enviar_ciencia"),
]


@pytest.fixture
def doc(env):
    with env.sql.cursor() as cur:
        cur.execute("DELETE FROM nfe.manifestacoes_enviadas WHERE chave = %s", (KEY,))
        cur.execute("DELETE FROM nfe.distribuicao_documentos WHERE chave = %s", (KEY,))
        cur.execute("INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, cnpj, xnome, tipo_documento,"
                    " dh_emissao, valor, situacao, data_inclusao) VALUES (1, '0', 'resNFe', %s, %s, 'Fornecedor',"
                    " 'NFe', '2026-01-15 10:20:30', 125.5, 'Autorizado', '2026-01-16 08:00')", (KEY, CNPJ))
    return env


def registradas(env):
    return linhas(env, "SELECT tipo_manifestacao, status_retorno FROM nfe.manifestacoes_enviadas WHERE chave = %s"
                       " ORDER BY id", KEY)


def situacao(env):
    return linha(env, "SELECT situacao FROM nfe.distribuicao_documentos WHERE chave = %s", KEY)[0]


RECUSAS = [
    pytest.param(ok({"cStat": 596, "xMotivo": "Rejeição: Evento apresentado após o prazo permitido"}), 596,
                 "Rejeição: Evento apresentado após o prazo permitido", id="ok_596"),
    pytest.param(ok({"cStat": 494, "xMotivo": "Rejeição: Chave de acesso inexistente"}), 494,
                 "Rejeição: Chave de acesso inexistente", id="ok_494"),
    pytest.param(ok({"cStat": 494}), 494, "SEFAZ rejeitou o evento", id="ok_494_sem_motivo"),
    pytest.param(Answer(json={"status": "error", "message": "Rejeitado", "data": {
        "cStat": 596, "xMotivo": "Rejeição: Evento apresentado após o prazo permitido"}}), 596,
        "Rejeição: Evento apresentado após o prazo permitido", id="falha_do_servico_596"),
]


@pytest.mark.parametrize("comando,extra,registrada", COMANDOS)
@pytest.mark.parametrize("resposta,cstat,motivo", RECUSAS)
def test_manifestacao_recusada_nao_registra_nada(doc, comando, extra, registrada, resposta, cstat, motivo):
    env = doc
    env.stub.script("POST", MANIF, resposta)
    r = call(env, comando, dict({"chave": KEY}, **extra))
    assert (r["status"], r["message"], r["data"]) == (
        "error", f"SEFAZ rejeitou a manifestação (cStat {cstat}): {motivo}", {"cStat": cstat}), r
    assert registradas(env) == []
    assert situacao(env) == "Autorizado"


SEM_CODIGO = [
    pytest.param(ok({}), "resposta sem o código da SEFAZ", id="ok_sem_codigo"),
    pytest.param(ok({"nProt": "135260000000009", "dhRegEvento": "10/05/2024 14:30:00"}),
                 "resposta sem o código da SEFAZ", id="ok_com_protocolo_sem_codigo"),
    pytest.param(ok({"cStat": 999, "xMotivo": "Rejeição: Erro não catalogado"}), "cStat 999", id="ok_999"),
    pytest.param(ok({"cStat": 105, "xMotivo": "Lote em processamento"}), "cStat 105", id="ok_105"),
    pytest.param(Answer(json={"status": "error", "message": "Falha interna do serviço"}), None,
                 id="falha_do_servico_sem_codigo"),
    pytest.param(Answer(close=True), None, id="resposta_perdida"),
    pytest.param(Answer(status=502, body="<html>Bad Gateway</html>"), None, id="http_502"),
]


@pytest.mark.parametrize("comando,extra,registrada", COMANDOS)
@pytest.mark.parametrize("resposta,causa", SEM_CODIGO)
def test_manifestacao_sem_codigo_e_desconhecida(doc, comando, extra, registrada, resposta, causa):
    env = doc
    env.stub.script("POST", MANIF, resposta)
    r = call(env, comando, dict({"chave": KEY}, **extra))
    assert (r["status"], r["data"]["resultado"]) == ("error", "desconhecido"), r
    if causa is not None:
        assert r["message"] == (f"Manifestação sem resultado da SEFAZ ({causa}): nada foi registrado; busque a chave "
                                "antes de enviar de novo"), r
    assert env.stub.count("POST", MANIF) == 1
    assert registradas(env) == []
    assert situacao(env) == "Autorizado"


@pytest.mark.parametrize("comando,extra,registrada", COMANDOS)
@pytest.mark.parametrize("cstat", [135, 136])
def test_manifestacao_registrada_grava_o_evento(doc, comando, extra, registrada, cstat):
    env = doc
    env.stub.script("POST", MANIF, ok({"cStat": cstat, "nProt": "P1", "dhRegEvento": "10/05/2024 14:30:00"}))
    r = call(env, comando, dict({"chave": KEY}, **extra))
    assert (r["status"], r["data"]["cStat"]) == ("success", cstat), r
    tipo = extra.get("tp_evento", "210210")
    assert registradas(env) == [(tipo, cstat)]
    assert situacao(env) == registrada


def test_manifestacao_ja_registrada_na_sefaz(doc):
    """An earlier send whose answer was lost: the resend is answered 573, the
    authority holds the event; it is recorded as such, with the situation."""
    env = doc
    env.stub.script("POST", MANIF, ok({"cStat": 573, "xMotivo": "Rejeição: Duplicidade de evento"}),
                    Answer(json={"status": "error", "message": "Rejeição 573: Duplicidade de evento"}))
    r = call(env, "nfeentrada.manifestar", {"chave": KEY, "tp_evento": "210200"})
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Manifestação já registrada na SEFAZ (cStat=573)",
        {"cStat": 573, "nProt": "", "duplicidade": True}), r
    assert registradas(env) == [("210200", 573)]
    assert situacao(env) == "2"
    r = call(env, "nfeentrada.enviar_ciencia", {"chave": KEY})
    assert (r["status"], r["data"]) == ("success", {"cStat": 573, "duplicidade": True, "aguardar_seg": 5}), r
    assert registradas(env) == [("210200", 573)]
