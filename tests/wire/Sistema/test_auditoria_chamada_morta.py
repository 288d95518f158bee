"""A command that calls an outside service, killed midway: the audit event its change committed with is
settled, once a server is back, by what is known. A request that left says its outcome is unknown; a
server killed before the request left says none was sent; neither is written as a success nobody
answered."""

import signal

import velmar
from emissao_morta import esperar_corte, morta_no_passo
from tordix_stub import Answer, Porta, ok, tordix  # noqa: F401  (the fixture)

ENVIAR = "/api/v1/mdfe/enviar"
EVENTO = ("SELECT sucesso, mensagem_erro, resultado FROM auditoria.evento"
          " WHERE comando = 'mdfe.enviar' AND entidade_id = %s")
NADA_ENVIADO = ("Alteração gravada; nenhum pedido ao serviço externo foi registrado como enviado (a resposta do "
                "comando não foi registrada)")
DESCONHECIDO = ("Alteração gravada; pedido enviado ao serviço externo sem resposta registrada: o resultado da "
                "chamada não é conhecido")


def manifesto(t):
    """A manifest ready to be sent, of a company with its address; its id."""
    velmar.sql(t, "UPDATE public.empresa SET cnpj = '11.222.333/0001-81', insc_estadual = '123',"
                  " nome = 'Velmar Transportes', ender = 'Rua A', numero = '10', bairro = 'Centro', cep = '78000000',"
                  " uf = 'MT', cidade = 'CUIABÁ', operacional = 'false' WHERE cod = 1")
    id_ = velmar.sql(t, "INSERT INTO mdfe.mdfe (idemp, status, ide_serie, ide_nmdf) VALUES (1, 'L', 1, 31)"
                        " RETURNING id")[0][0]
    velmar.sql(t, "INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, codmun, nomemun)"
                  " VALUES (%s, '51240511222333000181550010000000421000000421', '5103403', 'Cuiabá')", (id_,))
    return id_


def settled(make_server, t, id_):
    """The event of the manifest's emission once a new server's first audit of the database settled it."""
    [(sucesso, erro, _)] = velmar.sql(t, EVENTO, (id_,))
    assert (sucesso, erro.startswith("Resultado ainda não conhecido")) == (False, True), erro
    srv = make_server(for_tenant=t)
    c = velmar.sign_in(srv, t)
    try:
        assert velmar.call(c, "und.novo", {"nome": "MORTA", "nomedsc": "Depois da morte"})["status"] == "success"
    finally:
        c.close()
    return velmar.sql(t, EVENTO, (id_,))


def test_killed_before_the_request_left_says_nothing_was_sent(make_server, migrated_tenant, tordix):  # noqa: F811
    t = migrated_tenant
    id_ = manifesto(t)
    # Killed once the key written before the send is cut on its way: the mark and its event committed.
    morta_no_passo(make_server, t, tordix.url, {"command": "mdfe.enviar", "data": {"id": id_}}, esperar_corte,
                   corte=dict(pattern=r"^UPDATE mdfe\.mdfe m SET chavemdfe", forward=False, then_refuse=True))
    assert tordix.count("POST", ENVIAR) == 0
    assert settled(make_server, t, id_) == [(False, NADA_ENVIADO, {"desfecho": NADA_ENVIADO})]


def test_killed_while_the_request_is_out_says_its_outcome_is_unknown(make_server, migrated_tenant,
                                                                      tordix):  # noqa: F811
    t = migrated_tenant
    id_ = manifesto(t)
    porta = Porta()
    tordix.script("POST", ENVIAR, Answer(json={"status": "ok", "data": {"cStat": 100}}, gate=porta))
    srv = make_server(for_tenant=t, env={"TORDIX_URL": tordix.url})
    c = velmar.sign_in(srv, t)
    try:
        c.send({"command": "mdfe.enviar", "data": {"id": id_}, "token": c.token})
        tordix.wait_for(1, "POST", ENVIAR)
        srv.stop(sig=signal.SIGKILL)
    finally:
        c.close()
        porta.set()
    assert settled(make_server, t, id_) == [(False, DESCONHECIDO, {"desfecho": DESCONHECIDO})]
