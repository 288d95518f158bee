"""What the audit keeps is storable: a fiscal service's answer holding a NUL character (U+0000), which
PostgreSQL's jsonb refuses, is kept with U+FFFD in its place and the row says so; the event is completed
with its change, and the commands audited after it are recorded without an error line each."""

import pytest

import velmar
from conftest import clone_when_free
from fiscal_docs import chave
from tordix_stub import ok, servidor_fiscal

CTE = chave("3526011122233300018157001000000011100000001")
XML = "<cteProc versao=\"4.00\">\u0000</cteProc>"


@pytest.fixture
def env(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as m:
        yield m


def log_errors(env):
    text = "".join(p.read_text(encoding="utf-8", errors="replace") for p in env.srv.logs_dir.glob("*_server.log"))
    return [line for line in text.splitlines() if "[ERROR]" in line]


def test_answer_holding_nul_is_audited_and_later_events_settle(env):
    cte_id = velmar.sql(env.sql, "INSERT INTO cte.cte (idemp, chave_acesso, xml_cte_original, ambiente)"
                                 " VALUES (1, %s, '<CTe/>', 2) RETURNING id", (CTE,))[0][0]
    env.stub.script("POST", "/api/v1/cte/consultar", ok({
        "cStat": 100, "nProt": "135260000000001", "xMotivo": "Autorizado o uso do CT-e", "chCTe": CTE,
        "xmlCompleto": XML}))
    r = velmar.call(env.c, "cte.consultar", {"id": cte_id}, timeout=15)
    assert (r["status"], r["data"]["xmlCompleto"]) == ("success", XML), r
    assert velmar.sql(env.sql, "SELECT status FROM cte.cte WHERE id = %s", (cte_id,)) == [("Autorizado",)]
    nomes = [f"Depois do NUL {i}" for i in range(3)]
    for nome in nomes:
        assert velmar.call(env.c, "und.novo", {"nome": nome[-5:], "nomedsc": nome})["status"] == "success"

    [(sucesso, erro, xml, aviso)] = velmar.sql(
        env.sql, "SELECT sucesso, mensagem_erro, resultado->>'xmlCompleto', resultado->'_auditoria_nul'"
                 " FROM auditoria.evento WHERE comando = 'cte.consultar' AND entidade_id = %s", (cte_id,))
    assert (sucesso, erro, xml) == (True, None, XML.replace("\u0000", "\ufffd"))
    assert aviso == {"aviso": "caractere NUL (U+0000) substituído por U+FFFD para o registro",
                     "membros": ["xmlCompleto"]}
    assert velmar.sql(env.sql, "SELECT dados_novos->>'nomedsc', sucesso, mensagem_erro FROM auditoria.evento"
                               " WHERE comando = 'und.novo' ORDER BY id") == [(n, True, None) for n in nomes]
    assert velmar.sql(env.sql, "SELECT count(*) FROM auditoria.evento WHERE mensagem_erro LIKE 'Resultado%%'") == \
        [(0,)]
    assert [e for e in log_errors(env) if "AUDITORIA" in e or "22P05" in e] == []
