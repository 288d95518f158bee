"""What the authority's code decides of an NF-e correction letter: a code
that decides nothing keeps the letter's sequence pending, a 573 to a
sequence the authority held before records the letter it holds, and the
status query records every letter the authority lists registered."""

import pytest

from nfe_eventos_fixtures import CHAVE, call, env, eventos_env, nova_nfe  # noqa: F401  (fixtures)
from tordix_stub import CCeAutoridade, ok

CCE = "/api/v1/nfe/cce"
CONSULTAR = "/api/v1/nfe/consultar"
CORRECAO = "Endereço do destinatário: Rua Nova, 10"
OUTRA = "Quantidade do item 1: 12 unidades"
DE_FORA = "Texto registrado por outro sistema emissor"
SEM_RESULTADO = ("CC-e sem resultado da SEFAZ ({}): a sequência {} fica pendente e será conferida pela próxima "
                 "CC-e ou pela consulta desta NF-e")


def carta(env, nfe_id, correcao=CORRECAO, **extra):
    return call(env, "nfe.cce", dict({"nfe_id": nfe_id, "correcao": correcao}, **extra))


def listadas(env, nfe_id):
    r = call(env, "nfe.cce_listar", {"nfe_id": nfe_id})
    assert r["status"] == "success", r
    return [(c["num_evento"], c["xcorrecao"], c["status"]) for c in r["data"]["cartas"]]


def enviadas(env):
    return [(b.json["nseq_evento"], b.json["correcao"]) for b in env.stub.calls("POST", CCE)]


def registradas(sefaz):
    return {n: texto for (chave, n), texto in sefaz.registradas.items() if chave == CHAVE}


# a code that decides nothing of the letter, as the authority answers it
# after registering the letter
SEM_DECISAO = [
    pytest.param(105, "Lote em processamento", id="105_em_processamento"),
    pytest.param(999, "Rejeição: Erro não catalogado", id="999_erro_nao_catalogado"),
    pytest.param(108, "Serviço paralisado momentaneamente", id="108_paralisado"),
]


@pytest.mark.parametrize("assenta", ["proxima_carta", "nfe.consultar"])
@pytest.mark.parametrize("cstat,motivo", SEM_DECISAO)
def test_cce_code_that_decides_nothing_keeps_the_sequence(env, cstat, motivo, assenta):
    """The authority registers the letter and answers a code that decides
    nothing of it: the sequence stays the letter's, pending, until the next
    letter's 573 or the status query settles it with the text sent; later
    letters take the next sequences and are registered."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.registra_e_responde(ok({"cStat": cstat, "xMotivo": motivo})), sefaz.responde())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    r = carta(env, nfe_id, nseq_evento=0)
    assert (r["status"], r["message"]) == ("error", SEM_RESULTADO.format(f"cStat {cstat}: {motivo}", 1)), r
    assert (r["data"]["num_evento"], r["data"]["pendente"]) == (1, True), r
    assert listadas(env, nfe_id) == [(1, CORRECAO, "PENDENTE")]

    if assenta == "nfe.consultar":
        r = call(env, "nfe.consultar", {"nfe_id": nfe_id})
        assert r["status"] == "success", r
        assert listadas(env, nfe_id) == [(1, CORRECAO, "135")]
    r = carta(env, nfe_id, OUTRA, nseq_evento=0)
    assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135"), (2, OUTRA, "135")]
    assert registradas(sefaz) == {1: CORRECAO, 2: OUTRA}
    r = carta(env, nfe_id, CORRECAO + ".", nseq_evento=0)
    assert (r["status"], r["data"]["num_evento"]) == ("success", 3), r
    assert registradas(sefaz) == {1: CORRECAO, 2: OUTRA, 3: CORRECAO + "."}


@pytest.mark.parametrize("com_texto", [True, False], ids=["consulta_com_texto", "consulta_sem_texto"])
def test_cce_letter_registered_elsewhere_under_sequence_1(env, com_texto):
    """Another system registered letter 1 of the NF-e. A letter sent under
    sequence 1 (the default) is answered 573: the authority's letter 1 is
    recorded (its text as the status query names it, else unconfirmed), and
    this letter goes under sequence 2; the next ones under 3, 4..."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    sefaz.registrar_de_fora(CHAVE, 1, DE_FORA)
    env.stub.script("POST", CCE, sefaz.responde())
    env.stub.script("POST", CONSULTAR, sefaz.consulta(com_texto=com_texto))
    r = carta(env, nfe_id)  # no sequence: 1
    assert (r["status"], r["data"]["nfe_id"], r["data"]["num_evento"]) == ("success", nfe_id, 2), r
    assert enviadas(env) == [(1, CORRECAO), (2, CORRECAO)]
    primeira = (1, DE_FORA, "135") if com_texto else (1, "", "INCERTA")
    assert listadas(env, nfe_id) == [primeira, (2, CORRECAO, "135")]
    for seq, texto in [(3, OUTRA), (4, CORRECAO + ".")]:
        r = carta(env, nfe_id, texto, nseq_evento=0)
        assert (r["status"], r["data"]["num_evento"]) == ("success", seq), r
    assert registradas(sefaz) == {1: DE_FORA, 2: CORRECAO, 3: OUTRA, 4: CORRECAO + "."}
    if not com_texto:
        # a status answer naming the text settles it
        env.stub.script("POST", CONSULTAR, sefaz.consulta(com_texto=True))
        assert call(env, "nfe.consultar", {"nfe_id": nfe_id})["status"] == "success"
        assert listadas(env, nfe_id)[0] == (1, DE_FORA, "135")


def test_cce_status_query_records_every_letter_the_authority_lists(env):
    """Letters 1 and 2 registered by another system: the NF-e's status query
    records both, and the next letter takes sequence 3 at once."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    sefaz.registrar_de_fora(CHAVE, 1, DE_FORA)
    sefaz.registrar_de_fora(CHAVE, 2, OUTRA)
    env.stub.script("POST", CCE, sefaz.responde())
    env.stub.script("POST", CONSULTAR, sefaz.consulta(com_texto=True))
    for comando in ["nfe.consultar", "nfe.atualizar_status"]:
        r = call(env, comando, {"nfe_id": nfe_id, "chave": CHAVE})
        assert r["status"] == "success", r
        assert listadas(env, nfe_id) == [(1, DE_FORA, "135"), (2, OUTRA, "135")], comando
    r = carta(env, nfe_id, nseq_evento=0)
    assert (r["status"], r["data"]["num_evento"]) == ("success", 3), r
    assert enviadas(env) == [(3, CORRECAO)]
