"""Hostile checks of the MDF-e beside the authority: the server
killed at each step of an emission, then the client following the server's
texts; a cancellation or closing whose answer is lost, or whose outcome
cannot be written (the tenant database cut); a denial answered to the status
query after a send whose outcome is unknown."""

import pytest

import velmar
from emissao_morta import PASSOS, esperar_corte, morta_no_passo
from pg_fault_proxy import FaultProxy
from mdfe_fixtures import (CANCELAR, CHAVE, CONSULTAR, ENCERRAR, ENVIAR, INICIAL_AUTORIZADO,  # noqa: F401
                           autoridade_mdfe, emissao, env, filhos, linha, manifesto, mdfe_env, q)
from tordix_stub import Answer, Porta, ok

call = velmar.call

# The statement that writes the authority's answer on the manifest.
# A read of what is sent, after the mark is taken.
LEITURA = r"FROM mdfe\.mdfe_nfe"
REGISTRO = r"^UPDATE mdfe\.mdfe\s+SET chavemdfe = CASE"


@pytest.mark.parametrize("passo", ["antes_do_envio", "durante_a_chamada", *PASSOS])
def test_mdfe_servidor_morto_em_cada_passo_o_cliente_segue_os_textos(emissao, make_server, passo):
    """SIGKILL with the mark taken and what is sent not yet read (the
    database cut), while the authority registers the manifest, after its answer
    with the write cut, with the write's COMMIT run and its reply lost, or
    never run. The client then tries a change, sends again once the mark
    lapsed and asks the status: the manifest ends recorded with what the
    authority holds, sent once."""
    env = emissao
    sefaz = autoridade_mdfe()
    porta = Porta()
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    linha_ = {"command": "mdfe.enviar", "data": {"id": id_}}
    try:
        if passo == "durante_a_chamada":
            env.stub.script("POST", ENVIAR, sefaz.registra(Answer(gate=porta, close=True)))
            morta_no_passo(make_server, env.tenant, env.stub.url, linha_,
                           lambda proxy: env.stub.wait_for(1, "POST", ENVIAR))
        elif passo == "antes_do_envio":
            env.stub.script("POST", ENVIAR, sefaz.registra())
            morta_no_passo(make_server, env.tenant, env.stub.url, linha_, esperar_corte,
                           dict(pattern=LEITURA, forward=False, then_refuse=True))
        else:
            env.stub.script("POST", ENVIAR, sefaz.registra())
            morta_no_passo(make_server, env.tenant, env.stub.url, linha_, esperar_corte, PASSOS[passo](REGISTRO))
    finally:
        porta.set()
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": "N2"})
    finally:
        outro.close()
    q(env, "UPDATE mdfe.mdfe SET transmissao_desde = now() - interval '1 hour'"
           " WHERE id = %s AND transmissao_desde IS NOT NULL", (id_,))
    reenvio = call(env.c, "mdfe.enviar", {"id": id_})
    consulta = call(env.c, "mdfe.consultar", {"id": id_})
    [(chave, nfes)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe", "transmissao_desde") == ("A", 100, chave, None), (
        mudanca, reenvio, consulta)
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes
    assert env.stub.count("POST", ENVIAR) == 1


@pytest.mark.parametrize("passo, resultado", [
    ("apos_a_resposta", "nao_registrado"), ("commit_perdido", "registro_incerto"),
    ("commit_nao_feito", "registro_incerto")])
def test_mdfe_resultado_da_emissao_sem_gravacao_confirmada(emissao, make_server, passo, resultado):
    """The authority authorises and the outcome's write fails before it
    reaches PostgreSQL, or its COMMIT's reply is lost (run or not): the reply
    says the outcome was not, or may not have been, recorded, never success
    nor a plain failure; the manifest stays closed to changes and the status
    query records what the authority holds."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=9)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    proxy = FaultProxy(env.tenant["pgport"])
    try:
        srv = make_server(for_tenant=env.tenant, env={"TORDIX_URL": env.stub.url},
                          ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, env.tenant)
        proxy.drop_reply(**PASSOS[passo](REGISTRO))
        r = c.call({"command": "mdfe.enviar", "data": {"id": id_}}, timeout=60)
        assert proxy.fired == 1
        proxy.clear()
        c.close()
    finally:
        proxy.close()
    # The client follows the reply, from a server that reaches the database.
    mudanca = call(env.c, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": "N2"})
    consulta = call(env.c, "mdfe.consultar", {"id": id_})
    talvez = "pode não ter sido registrado (a confirmação do banco de dados não chegou)"
    velmar.expect(r, "error", "mdfe.enviar: MDF-e respondido pela SEFAZ (cStat 100), mas o resultado {}; o MDF-e "
                  "fica bloqueado para alterações até a consulta da situação registrá-lo".format(
                      talvez if resultado == "registro_incerto" else "não foi registrado"),
                  {"id": id_, "resultado": resultado})
    [(chave, nfes)] = sefaz.registrados.items()
    assert (mudanca["status"], consulta["status"]) == ("error", "success"), (mudanca, consulta)
    assert linha(env, id_, "status", "cstat", "chavemdfe") == ("A", 100, chave), consulta
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes
    assert env.stub.count("POST", ENVIAR) == 1


# An event, the authority's word on it (the event's answer, then the status
# query's), and the situation it leaves.
EVENTOS = [
    pytest.param("mdfe.cancelar", CANCELAR, ok({"cStat": 101, "xMotivo": "Cancelamento homologado"}, "Homologado"),
                 ok({"cStat": 101, "xMotivo": "Cancelamento homologado"}, "Cancelamento homologado"), "CANCELADO",
                 id="cancelar"),
    pytest.param("mdfe.encerrar", ENCERRAR, ok({"cStat": 132, "xMotivo": "Encerramento homologado"}, "Encerrado"),
                 ok({"cStat": 132, "xMotivo": "Encerramento homologado"}, "Encerramento homologado"), "ENCERRADO",
                 id="encerrar"),
]


@pytest.mark.parametrize("comando,caminho,resposta,consulta,situacao", EVENTOS)
def test_mdfe_evento_sem_resposta_assentado_pela_consulta(emissao, comando, caminho, resposta, consulta, situacao):
    """The authority registers the event and the answer is lost: nothing is
    recorded on a word nobody heard; the status query records it."""
    env = emissao
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    env.stub.script("POST", caminho, Answer(close=True))
    env.stub.script("POST", CONSULTAR, consulta)
    r = call(env.c, comando, {"id": id_, "justificativa": "Viagem não realizada"})
    assert r["status"] == "error", r
    assert linha(env, id_, "situacao") == ("AUTORIZADO",)
    assert call(env.c, "mdfe.consultar", {"id": id_})["status"] == "success"
    assert linha(env, id_, "situacao", "chavemdfe") == (situacao, CHAVE)


@pytest.mark.parametrize("comando,caminho,resposta,consulta,situacao", EVENTOS)
def test_mdfe_evento_com_banco_cortado_ao_gravar(emissao, make_server, comando, caminho, resposta, consulta,
                                                situacao):
    env = emissao
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    env.stub.script("POST", caminho, resposta)
    r, _ = velmar.com_banco_cortado_ao_gravar(
        make_server, env.tenant, env.stub.url, REGISTRO,
        {"command": comando, "data": {"id": id_, "justificativa": "Viagem não realizada"}})
    gravada = linha(env, id_, "situacao")
    assert r["status"] != "success" or gravada == (situacao,), (r, gravada)
    # Not written: said so, with the service's data and the query that records it.
    evento = "cancelamento" if comando == "mdfe.cancelar" else "encerramento"
    velmar.expect(r, "error", f"{comando}: {evento} do MDF-e registrado pela SEFAZ (cStat {resposta.json['data']['cStat']}), "
                  "mas o resultado não foi registrado; execute mdfe.consultar para registrá-lo",
                  dict(resposta.json["data"], id=id_, resultado="nao_registrado"))


def test_mdfe_envio_com_banco_cortado_ao_gravar_a_consulta_assenta_logo(emissao, make_server):
    """The authority authorises and the tenant database is cut as the answer
    is written (new connections refused): nothing is written, the mark's
    lapse included. The status query right after the database is back
    records the manifest and removes the mark at once, not after its lapse."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    r, consulta = velmar.com_banco_cortado_ao_gravar(make_server, env.tenant, env.stub.url, REGISTRO,
                                                     {"command": "mdfe.enviar", "data": {"id": id_}},
                                                     ("mdfe.consultar", {"id": id_}))
    assert (r["status"], r["data"]["resultado"]) == ("error", "nao_registrado"), r
    [(chave, _)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "chavemdfe", "transmissao_desde") == ("A", chave, None), consulta
    assert env.stub.count("POST", ENVIAR) == 1


def test_mdfe_cancelar_apos_encerramento_sem_resposta(emissao):
    env = emissao
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    env.stub.script("POST", ENCERRAR, Answer(close=True))
    env.stub.script("POST", CANCELAR, ok({"cStat": 609, "xMotivo": "Rejeição: MDF-e encerrado não pode ser "
                                                                   "cancelado"}, "Processado"))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 132, "xMotivo": "Encerramento homologado"}, "Encerrado"))
    encerrar = call(env.c, "mdfe.encerrar", {"id": id_})
    cancelar = call(env.c, "mdfe.cancelar", {"id": id_, "justificativa": "Viagem não realizada"})
    depois_do_cancelamento = linha(env, id_, "situacao")
    call(env.c, "mdfe.consultar", {"id": id_})
    assert linha(env, id_, "situacao") == ("ENCERRADO",)
    assert depois_do_cancelamento == ("AUTORIZADO",), (encerrar, cancelar)


# A denial answered to the status query after an emission whose outcome is
# unknown, whether the service says ok or error around it: recorded denied as
# the emission records it, the mark gone, never changed nor sent again.
@pytest.mark.parametrize("servico", ["ok", "error"])
def test_mdfe_consulta_denegada_apos_envio_sem_resultado(emissao, servico):
    env = emissao
    env.stub.script("POST", ENVIAR, Answer(close=True))
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=12)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    [chave] = linha(env, id_, "chavemdfe")  # written before the send
    env.stub.script("POST", CONSULTAR, ok({"cStat": 301, "chMDFe": chave, "nProt": "135240000000301",
                                           "xMotivo": "Uso Denegado: Irregularidade fiscal"}, "Consultado",
                                          status=servico))
    consulta = call(env.c, "mdfe.consultar", {"id": id_})
    assert linha(env, id_, "status", "cstat", "situacao", "chavemdfe", "protocolo", "xmotivo",
                 "transmissao_desde") == ("D", 301, "DENEGADO", chave, "135240000000301",
                                          "Uso Denegado: Irregularidade fiscal", None), consulta
    velmar.expect(call(env.c, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": "N2"}), "error",
                  "Somente MDF-e em Rascunho pode ser alterado (situação atual: Denegado)")
    assert call(env.c, "mdfe.enviar", {"id": id_})["message"].endswith(
        "Somente MDF-e em Rascunho pode ser enviado (situação atual: Denegado)")
    assert q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,)) == [("N1",)]
    assert env.stub.count("POST", ENVIAR) == 1
