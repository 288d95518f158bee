"""Module "mdfe": the INI description of a manifest, sending, query,
cancellation, closing, files and e-mail through the fiscal service."""

import base64
import dataclasses
import re
import threading

import pytest

import velmar
from tordix_stub import Answer, Autoridade, Porta, ok
from mdfe_fixtures import (CANCELAR, CERT, CHAVE, CHAVE_NFE, CONSULTAR, ENCERRAR, ENVIAR,  # noqa: F401
                           INICIAL_AUTORIZADO, autoridade_mdfe, chave_da_descricao, emissao, env, filhos, linha,
                           manifesto, mdfe_env, q)

call, expect = velmar.call, velmar.expect

DOCUMENTOS = "/api/v1/mdfe/documentos"
EMAIL = "/api/v1/nfe/email"


def enviar_ini(env, id_):
    env.stub.script("POST", ENVIAR, ok({"cStat": 999}))
    call(env.c, "mdfe.enviar", {"id": id_})
    return env.stub.last("POST", ENVIAR).json["ini_mdfe"]


def ini(*linhas):
    return "".join(linha_ + "\r\n" for linha_ in linhas)


INI_EMIT = (
    "[Emit]", "CNPJCPF=11222333000181", "IE=123", "xNome=Velmar Transportes", "xFant=Velmar", "xLgr=Rua A",
    "nro=10", "xBairro=Centro", "cMun=5103403", "xMun=Cuiaba", "CEP=78000000", "UF=MT", "fone=6533330000")


def test_ini_rodoviario(emissao):
    env = emissao
    id_ = manifesto(
        env, status="L", ide_serie=1, ide_nmdf=7, ide_cmdf=12345678, ide_modal=1, ide_tpemit=2,
        ide_dhemi="2024-05-01 14:30:00", ide_ufini="MT", ide_uffim="SP", rodo_rntrc="12345678",
        rodo_ciot="123456789012", rodo_cpfcnpj="11222333000181", rodo_veictracao_cint="V1",
        rodo_veictracao_placa="ABC1D23", rodo_veictracao_renavam="00123456789", rodo_veictracao_tara=8000,
        rodo_veictracao_capkg=30000, rodo_veictracao_tprod=3, rodo_veictracao_uf="MT",
        prodpred_xprod=" Soja em grãos ", prodpred_tpcarga="5", prodpred_ncm="12019000", crg_cmun=5103403,
        crg_xmun="Cuiabá", tot_vcarga=1500.5, tot_cunid=1, tot_qcarga=28000.25,
        infcpl="Linha 1\r\nLinha\x07 2\nfim\rok", infpag_xnome="Contratante SA", infpag_cnpjcpf="99888777000166",
        infpag_indpag=1)
    filhos(env, id_, "mdfe_condutor", ["nome", "cpf"], [("Joao", "11111111111"), ("Maria", "22222222222")])
    filhos(env, id_, "mdfe_veic_reboque", ["cint", "placa", "renavam", "tara", "capkg", "capm3", "tpcar", "uf"],
           [("R1", "REB1A11", "999", 5000, 25000, None, None, "PR")])
    filhos(env, id_, "mdfe_percurso", ["nome"], [("GO",), ("MG",)])
    filhos(env, id_, "mdfe_cte", ["chcte", "segcodbarra", "codmun", "nomemun"],
           [("K2", "", "3550308", "São Paulo"), ("K1", "S1", "3106200", "Belo Horizonte")])
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    filhos(env, id_, "mdfe_parcela", ["nparcela", "vparcela"], [(2, 500), (1, 1000.5)])
    filhos(env, id_, "mdfe_componente", ["tpcomp", "vcomp", "xcomp"],
           [("01", 100, "Frete"), ("02", 50.25, "Pedagio"), ("99", None, "Outros")])
    q(env, "INSERT INTO mdfe.mdfe_nf (idmdfe, nnf) VALUES (%s, '55')", (id_,))  # paper invoices: never described

    comps = lambda n: sum(((f"[Comp{n:03d}{j:03d}]", f"tpComp={tp}", f"vComp={v}", f"xComp={x}")  # noqa: E731
                           for j, (tp, v, x) in enumerate([("01", "1.0000000000000000E+002", "Frete"),
                                                           ("02", "5.0250000000000000E+001", "Pedagio"),
                                                           ("99", "0.00", "Outros")], 1)), ())
    assert enviar_ini(env, id_) == ini(
        "[Ide]", "cUF=51", "tpAmb=2", "tpEmit=2", "tpTransp=0", "mod=58", "serie=1", "nMDF=7", "cMDF=12345678",
        "modal=1", "dhEmi=2024-05-01 14:30:00", "tpEmis=1", "procEmi=0", "verProc=Quenoa 1.0", "UFIni=MT",
        "UFFim=SP",
        "[CARR001]", "cMunCarrega=5103403", "xMunCarrega=Cuiabá",
        *INI_EMIT,
        "[Rodo]",
        "[infCIOT001]", "CIOT=123456789012", "CNPJCPF=11222333000181",
        "[veicTracao]", "cInt=V1", "placa=ABC1D23", "RENAVAM=00123456789", "tara=8000", "capKG=30000", "capM3=0",
        "tpRod=03", "tpCar=02", "UF=MT",
        "[infANTT]", "RNTRC=12345678",
        "[ProdPred]", "tpCarga=05", "xProd=Soja em grãos", "cEAN=", "NCM=12019000",
        "[Tot]", "qCTe=2", "qNFe=1", "qNF=0", "vCarga=1.5005000000000000E+003", "cUnid=01",
        "qCarga=2.8000250000000000E+004",
        "[infAdic]", "infCpl=Linha 1|Linha 2|fim|ok", "infAdFisco=",
        "[moto001]", "xNome=Joao", "CPF=11111111111",
        "[moto002]", "xNome=Maria", "CPF=22222222222",
        "[reboque01]", "cInt=R1", "placa=REB1A11", "RENAVAM=999", "tara=5000", "capKG=25000", "capM3=0", "tpCar=02",
        "UF=PR",
        "[perc001]", "UFPer=GO",
        "[perc002]", "UFPer=MG",
        "[DESC001]", "cMunDescarga=3106200", "xMunDescarga=Belo Horizonte",
        "[infCTe001001]", "chCTe=K1", "SegCodBarra=S1",
        "[DESC002]", "cMunDescarga=3550308", "xMunDescarga=São Paulo",
        "[infCTe002001]", "chCTe=K2", "SegCodBarra=",
        "[infNFe002001]", "chNFe=N1", "SegCodBarra=",
        "[infPag001]", "xNome=Contratante SA", "CNPJCPF=99888777000166", "vContrato=1.0005000000000000E+003",
        "indPag=1", *comps(1),
        "[infPag002]", "xNome=Contratante SA", "CNPJCPF=99888777000166", "vContrato=5.0000000000000000E+002",
        "indPag=1", *comps(2))


def test_ini_cnpj_alfanumerico(emissao):
    """The company stored with mask and lower-case letters, the CIOT's and the
    contracting party's CNPJ in lower case: each written as its 14 characters
    without mask, the letters in capitals."""
    env = emissao
    q(env, "UPDATE public.empresa SET cnpj = '12.abc.345/01de-35' WHERE cod = 1")
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=8, ide_modal=1, ide_dhemi="2024-05-01 14:30:00",
                    ide_ufini="MT", ide_uffim="SP", rodo_ciot="123456789012", rodo_cpfcnpj="12abc34501de35",
                    infpag_xnome="Contratante SA", infpag_cnpjcpf="12abc34501de35", infpag_indpag=1)
    filhos(env, id_, "mdfe_parcela", ["nparcela", "vparcela"], [(1, 10)])
    texto = enviar_ini(env, id_)
    secoes = dict(re.findall(r"^\[(\w+)\]\r\n((?:[^\[\r][^\r]*\r\n)*)", texto, re.M))
    for secao in ("Emit", "infCIOT001", "infPag001"):
        assert "\r\nCNPJCPF=12ABC34501DE35\r\n" in "\r\n" + secoes[secao], (secao, texto)


def test_ini_nao_rodoviario(emissao):
    env = emissao
    id_ = manifesto(env, status="L", ide_nmdf=8, ide_modal=2, tot_vcarga=0, rodo_ciot="123456789012",
                    rodo_rntrc="1", prodpred_xprod="Soja")
    filhos(env, id_, "mdfe_condutor", ["nome", "cpf"], [("Joao", "11111111111")])
    filhos(env, id_, "mdfe_veic_reboque", ["placa", "tara"], [("REB1A11", None)])
    filhos(env, id_, "mdfe_percurso", ["nome"], [("GO",)])
    filhos(env, id_, "mdfe_cte", ["chcte", "codmun", "nomemun"], [("K9", "5103403", "Cuiabá"), ("K0", "", "")])
    filhos(env, id_, "mdfe_nfe", ["chnfe", "codmun", "nomemun"], [("N1", "3550308", "São Paulo")])
    filhos(env, id_, "mdfe_componente", ["tpcomp", "vcomp"], [("01", 1)])  # no instalment: no payment groups

    texto = enviar_ini(env, id_)
    dh = re.search(r"dhEmi=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-03:00)\r\n", texto)
    assert dh, texto
    assert texto == ini(
        "[Ide]", "cUF=51", "tpAmb=2", "tpEmit=1", "tpTransp=0", "mod=58", "serie=1", "nMDF=8", "cMDF=0", "modal=2",
        f"dhEmi={dh.group(1)}", "tpEmis=1", "procEmi=0", "verProc=Quenoa 1.0", "UFIni=", "UFFim=",
        *INI_EMIT,
        "[Tot]", "qCTe=2", "qNFe=1", "qNF=0", "vCarga=0.0000000000000000E+000", "cUnid=01",
        "qCarga=0.0000000000000000E+000",
        "[moto001]", "xNome=Joao", "CPF=11111111111",
        "[reboque01]", "cInt=", "placa=REB1A11", "RENAVAM=", "tara=0", "capKG=0", "capM3=0", "tpCar=02", "UF=",
        "[perc001]", "UFPer=GO",
        "[infCTe000001]", "chCTe=K0", "SegCodBarra=",
        "[DESC001]", "cMunDescarga=5103403", "xMunDescarga=Cuiabá",
        "[infCTe001001]", "chCTe=K9", "SegCodBarra=",
        "[DESC002]", "cMunDescarga=3550308", "xMunDescarga=São Paulo",
        "[infNFe002001]", "chNFe=N1", "SegCodBarra=")


@pytest.mark.parametrize("tpcarga", ["5", "ab", None])
def test_ini_tipo_de_carga(emissao, tpcarga):
    id_ = manifesto(emissao, status="L", prodpred_xprod="Milho", prodpred_tpcarga=tpcarga, crg_cmun=0)
    texto = enviar_ini(emissao, id_)
    assert "\r\n[ProdPred]\r\ntpCarga=05\r\nxProd=Milho\r\n" in texto
    assert "\r\n[CARR001]\r\ncMunCarrega=0\r\nxMunCarrega=\r\n[Emit]" in texto  # a stored 0 is written


def test_ini_empresa_sem_municipio_e_sem_produto(emissao):
    q(emissao, "UPDATE public.empresa SET cidade = 'Outra', codmuncp = NULL WHERE cod = 1")
    id_ = manifesto(emissao, status="L", prodpred_ncm="1234", prodpred_tpcarga="01")
    texto = enviar_ini(emissao, id_)
    assert "\r\ncMun=0\r\nxMun=Outra\r\n" in texto
    assert "[ProdPred]" not in texto and "[infANTT]" not in texto and "[infCIOT001]" not in texto


def test_enviar_falhas_antes_da_chamada(emissao):
    env = emissao
    outra = manifesto(env, idemp=2, status="L")
    expect(call(env.c, "mdfe.enviar", {"id": outra}), "error", f"mdfe.enviar: MDF-e id={outra} não encontrado")
    expect(call(env.c, "mdfe.enviar", {}), "error", 'mdfe.enviar: "id" obrigatório')
    for cols, wording in [(dict(status="A", cstat=100), "Autorizado"), (dict(status="A", cstat=101), "Cancelado"),
                          (dict(status="F", cstat=135), "Encerrado")]:
        id_ = manifesto(env, chavemdfe=CHAVE, protocolo="P1", **cols)
        expect(call(env.c, "mdfe.enviar", {"id": id_}), "error",
               f"mdfe.enviar: Somente MDF-e em Rascunho pode ser enviado (situação atual: {wording})")
        assert linha(env, id_, "status", "cstat", "chavemdfe") == (cols["status"], cols["cstat"], CHAVE)
    assert env.stub.count("POST", ENVIAR) == 0


NA_SEFAZ = "MDF-e em transmissão na SEFAZ: não pode ser alterado até o resultado ser registrado"


def test_enviar_marca_o_manifesto_e_recusa_mudancas_durante_a_chamada(emissao):
    """While the manifest is at the authority a second station can change
    neither its NF-e keys, its other lists nor its header, nor send it again;
    it is recorded authorised with exactly the keys it was sent with."""
    env = emissao
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    [(nfe_row,)] = q(env, "SELECT id FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,))
    porta = Porta()
    env.stub.script("POST", ENVIAR, lambda request: Answer(gate=porta, json={
        "status": "ok", "message": "Processado", "data": {
            "cStat": 100, "chMDFe": chave_da_descricao(request.json["ini_mdfe"]), "nProt": "151240000001",
            "xMotivo": "Autorizado o uso"}}))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(env.c, "mdfe.enviar", {"id": id_})))
    t.start()
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        env.stub.wait_for(1, "POST", ENVIAR)
        for command, data, message in [
            ("mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": CHAVE_NFE}, NA_SEFAZ),
            ("mdfe.nfe.excluir", {"id": nfe_row}, NA_SEFAZ),
            ("mdfe.condutor.inserir", {"idmdfe": id_, "nome": "Ana", "cpf": "11111111111"}, NA_SEFAZ),
            ("mdfe.salvar", {"id": id_, "ufini": "RJ"}, "mdfe.salvar: " + NA_SEFAZ),
            ("mdfe.excluir", {"id": id_}, "Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: "
                                          "Em transmissão na SEFAZ)"),
            ("mdfe.enviar", {"id": id_}, "mdfe.enviar: MDF-e em transmissão na SEFAZ; aguarde o resultado antes de "
                                         "enviar novamente"),
        ]:
            expect(call(outro, command, data), "error", message)
        assert env.stub.count("POST", ENVIAR) == 1
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["status"] == "success", reply
    enviada = chave_da_descricao(env.stub.last("POST", ENVIAR).json["ini_mdfe"])
    assert linha(env, id_, "status", "cstat", "chavemdfe", "transmissao_desde") == ("A", 100, enviada, None)
    assert q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,)) == [("N1",)]
    assert q(env, "SELECT count(*) FROM mdfe.mdfe_condutor WHERE idmdfe = %s", (id_,)) == [(0,)]
    assert "chNFe=N1" in env.stub.last("POST", ENVIAR).json["ini_mdfe"]
    assert CHAVE_NFE not in env.stub.last("POST", ENVIAR).json["ini_mdfe"]


def test_enviar_recusado_com_o_codigo_da_autoridade_devolve_a_marca(emissao):
    env = emissao
    id_ = manifesto(env, status="L")
    env.stub.script("POST", ENVIAR, Answer(json={"status": "error", "message": "Rejeição", "data": {"cStat": 215}}))
    assert call(env.c, "mdfe.enviar", {"id": id_})["status"] == "error"
    assert linha(env, id_, "transmissao_desde") == (None,)
    r = call(env.c, "mdfe.salvar", {"id": id_, "dhemi": "2024-05-01T10:00:00", "ufini": "RJ"})
    assert r["status"] == "success", r


def mudancas_do_manifesto(id_, nfe_row):
    """A manifest whose mark stands, lapsed or not, reads as at the authority."""
    return [
        ("mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": CHAVE_NFE}, NA_SEFAZ),
        ("mdfe.nfe.excluir", {"id": nfe_row}, NA_SEFAZ),
        ("mdfe.condutor.inserir", {"idmdfe": id_, "nome": "Ana", "cpf": "11111111111"}, NA_SEFAZ),
        ("mdfe.salvar", {"id": id_, "ufini": "RJ"}, "mdfe.salvar: " + NA_SEFAZ),
    ]


@pytest.mark.parametrize("falha", [Answer(close=True), Answer(status=502, body="<html>502 Bad Gateway</html>"),
                                   Answer(body="")], ids=["fechada-apos-receber", "http-502", "200-vazia"])
def test_sefaz_registrou_sem_resposta_mudanca_recusada_e_consulta_registra(emissao, falha):
    """The service has the manifest registered and then fails to answer: the
    mark stays, a second station's change is refused, and the status query
    records exactly what the authority holds."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(falha))
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    [(nfe_row,)] = q(env, "SELECT id FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,))
    r = call(env.c, "mdfe.enviar", {"id": id_})
    assert (r["status"], r["data"]) == ("error", {"id": id_, "resultado": "desconhecido"}), r
    assert r["message"].startswith("Resultado desconhecido: o MDF-e pode ter chegado à SEFAZ"), r
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        for command, data, message in mudancas_do_manifesto(id_, nfe_row):
            expect(call(outro, command, data), "error", message)
    finally:
        outro.close()
    assert call(env.c, "mdfe.consultar", {"id": id_})["status"] == "success"
    [(chave, nfes)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe", "protocolo", "transmissao_desde") == (
        "A", 100, chave, Autoridade.protocolo(chave), None)
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes
    assert q(env, "SELECT count(*) FROM mdfe.mdfe_condutor WHERE idmdfe = %s", (id_,)) == [(0,)]
    assert env.stub.count("POST", ENVIAR) == 1


def test_539_no_reenvio_consultado_pela_chave_enviada(emissao):
    """The first send reaches the authority and its answer is lost; the
    status query before the resend hears "not there" (the first send not
    landed yet), and the resend is answered 539: the status query that
    settles it asks under the key the manifest was sent with, never under a
    key an earlier answer left on the row."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)), ok({
        "cStat": 539, "xMotivo": "Rejeição: Duplicidade de MDF-e com diferença na Chave de Acesso"}))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta na base"}),
                    sefaz.consulta())
    # A key an earlier rejected send left on the row.
    id_ = manifesto(env, status="L", situacao="REJEITADO", chavemdfe=CHAVE, ide_serie=1, ide_nmdf=11,
                    ide_cmdf=12345678, ide_dhemi="2024-05-01 14:30:00")
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    segundo = call(env.c, "mdfe.enviar", {"id": id_})
    [(enviada, nfes)] = sefaz.registrados.items()
    assert [r.json["chave"] for r in env.stub.calls("POST", CONSULTAR)] == [enviada, enviada], segundo
    assert linha(env, id_, "status", "cstat", "chavemdfe", "protocolo", "transmissao_desde") == (
        "A", 100, enviada, Autoridade.protocolo(enviada), None), segundo
    assert nfes == ["N1"] and env.stub.count("POST", ENVIAR) == 2


def test_manifesto_sem_momento_de_emissao_guarda_o_enviado(emissao):
    """A manifest without an emission moment is described with the current
    one; that moment is kept, so the send after an unknown outcome describes
    it again and goes under the same key, and the authority's duplicate is
    settled by the status query under that key."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)), sefaz.registra())
    env.stub.script("POST", CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta na base"}),
                    sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=12, ide_cmdf=12345678)
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    segundo = call(env.c, "mdfe.enviar", {"id": id_})
    primeiro, reenvio = [r.json["ini_mdfe"] for r in env.stub.calls("POST", ENVIAR)]
    momento = re.search(r"\r\ndhEmi=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)-03:00\r\n", primeiro)
    assert momento, primeiro
    assert linha(env, id_, "to_char(ide_dhemi, 'YYYY-MM-DD\"T\"HH24:MI:SS')") == (momento.group(1),), segundo
    [(chave, _)] = sefaz.registrados.items()
    assert chave_da_descricao(reenvio) == chave, segundo
    assert linha(env, id_, "status", "cstat", "chavemdfe") == ("A", 100, chave), segundo


@pytest.mark.parametrize("resposta,status,guardado", [
    (ok({"cStat": 611, "xMotivo": "Rejeição: chave"}, "Processado"), "L", False),
    (ok({"cStat": 611, "xMotivo": "Rejeição: chave"}, "Rejeitado", status="error"), "L", False),
    (ok({"cStat": 110, "xMotivo": "Uso Denegado"}, "Processado"), "D", True),
], ids=["recusa", "recusa-com-falha-do-servico", "denegado"])
def test_recusa_nao_guarda_o_momento_so_descrito(emissao, resposta, status, guardado):
    """A send the authority refused leaves nothing under its key: a manifest
    that had no emission moment has none again, and the next send describes
    its own. A denial holds the key (and its moment) for good, and a moment
    the manifest had is its own either way."""
    env = emissao
    env.stub.script("POST", ENVIAR, resposta)
    sem = manifesto(env, status="L", ide_serie=1, ide_nmdf=13, ide_cmdf=12345678)
    com = manifesto(env, status="L", ide_serie=1, ide_nmdf=14, ide_cmdf=12345678, ide_dhemi="2026-12-01 10:00:00")
    for id_ in (sem, com):
        r = call(env.c, "mdfe.enviar", {"id": id_})
        assert "resultado" not in r["data"], r
    assert linha(env, sem, "status", "ide_dhemi IS NOT NULL", "transmissao_desde") == (status, guardado, None)
    assert linha(env, com, "status", "CAST(ide_dhemi AS text)", "transmissao_desde") == (
        status, "2026-12-01 10:00:00", None)


def test_duplicidade_de_um_manifesto_que_a_sefaz_tem_e_assentada_pela_consulta(emissao):
    """Sent again after its mark went (an older server), the manifest the
    authority holds is answered 204: recorded from the status query, never
    a rejection."""
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)), sefaz.registra())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=8)
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    q(env, "UPDATE mdfe.mdfe SET transmissao_desde = NULL, transmissao_dono = NULL WHERE id = %s", (id_,))
    r = call(env.c, "mdfe.enviar", {"id": id_})
    assert r["message"].startswith("MDF-e já registrado na SEFAZ (duplicidade): "), r
    assert env.stub.count("POST", ENVIAR) == 2
    [(chave, _)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe", "transmissao_desde") == ("A", 100, chave, None)


# Outcome of each answer: the reply is the service's; the stored status,
# cStat, situation word, key, protocol and authorisation time follow.
# ENVIADA: the key the description sent gives.
ENVIADA = object()


@pytest.mark.parametrize("comando, caminho, inicial, pedido, answer, gravado", [
    # the answer names the key sent (ENVIADA in "chMDFe")
    ("mdfe.enviar", ENVIAR, dict(status="L"), {},
     ok({"cStat": 100, "chMDFe": ENVIADA, "nProt": "151240000001", "xMotivo": "Autorizado o uso"}, "Processado"),
     ("A", 100, "AUTORIZADO", "Autorizado o uso", ENVIADA, "151240000001", True)),
    # A rejection without a key leaves the key the send went under.
    ("mdfe.enviar", ENVIAR, dict(status="L", situacao="REJEITADO", chavemdfe="K-ANTIGA", protocolo="P-ANTIGO"), {},
     ok({"cStat": 611, "chMDFe": "", "xMotivo": "Rejeição: chave"}, "Processado"),
     ("L", 611, "REJEITADO", "Rejeição: chave", ENVIADA, "P-ANTIGO", False)),
    ("mdfe.consultar", CONSULTAR, dict(status="L", chavemdfe=CHAVE, protocolo="P1"), {},
     ok({"cStat": 100}, "Autorizado o uso"), ("A", 100, "AUTORIZADO", "Autorizado o uso", CHAVE, "P1", True)),
    ("mdfe.consultar", CONSULTAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 101}, "Cancelamento homologado"),
     ("A", 101, "CANCELADO", "Cancelamento homologado", CHAVE, "P1", False)),
    ("mdfe.consultar", CONSULTAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 132}, "Encerramento homologado"),
     ("F", 132, "ENCERRADO", "Encerramento homologado", CHAVE, "P1", False)),
    ("mdfe.consultar", CONSULTAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 135}, "Evento registrado"),
     ("F", 135, "ENCERRADO", "Evento registrado", CHAVE, "P1", False)),
    ("mdfe.consultar", CONSULTAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 217}, "Não consta"),
     ("A", 100, "AUTORIZADO", "Autorizado o uso", CHAVE, "P1", False)),
    ("mdfe.cancelar", CANCELAR, INICIAL_AUTORIZADO, {"justificativa": "x"}, ok({"cStat": 101}, "Homologado"),
     ("A", 101, "CANCELADO", "Homologado", CHAVE, "P1", False)),
    ("mdfe.cancelar", CANCELAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 135}, "Evento registrado"),
     ("A", 135, "CANCELADO", "Evento registrado", CHAVE, "P1", False)),
    ("mdfe.cancelar", CANCELAR, INICIAL_AUTORIZADO, {}, ok({}, "Cancelado"),
     ("A", 101, "CANCELADO", "Cancelado", CHAVE, "P1", False)),
    ("mdfe.encerrar", ENCERRAR, INICIAL_AUTORIZADO, {"c_mun": "5103403"}, ok({"cStat": 132}, "Encerrado"),
     ("F", 132, "ENCERRADO", "Encerrado", CHAVE, "P1", False)),
    ("mdfe.encerrar", ENCERRAR, INICIAL_AUTORIZADO, {}, ok({"cStat": 135}, "Evento registrado"),
     ("F", 135, "ENCERRADO", "Evento registrado", CHAVE, "P1", False)),
])
def test_resultados(emissao, comando, caminho, inicial, pedido, answer, gravado):
    env = emissao
    id_ = manifesto(env, **inicial)

    def nomeia_a_enviada(data, request):
        return {k: chave_da_descricao(request.json["ini_mdfe"]) if v is ENVIADA else v for k, v in data.items()}

    env.stub.script("POST", caminho, lambda request: dataclasses.replace(
        answer, json=dict(answer.json, data=nomeia_a_enviada(answer.json["data"], request))))
    r = call(env.c, comando, dict(pedido, id=id_))
    if comando == "mdfe.enviar":
        answer = dataclasses.replace(answer, json=dict(answer.json, data=nomeia_a_enviada(
            answer.json["data"], env.stub.last("POST", ENVIAR))))
    if comando == "mdfe.enviar" and gravado[2] == "REJEITADO":  # a refusal the service answered "ok"
        velmar.expect(r, "error", f"mdfe.enviar: SEFAZ rejeitou o MDF-e (cStat {gravado[1]}): {gravado[3]}")
    else:
        assert r["status"] == "success" and r["message"] == answer.json["message"], r
    assert r["data"] == answer.json["data"], r
    assert env.stub.count("POST", caminho) == 1
    got = linha(env, id_, "status", "cstat", "situacao", "xmotivo", "chavemdfe", "protocolo",
                "ide_dhemi_autorizado IS NOT NULL")
    if gravado[4] is ENVIADA:
        gravado = gravado[:4] + (chave_da_descricao(env.stub.last("POST", ENVIAR).json["ini_mdfe"]),) + gravado[5:]
    assert got == gravado
    if comando == "mdfe.enviar" and gravado[0] == "A":  # both key and both protocol columns
        assert linha(env, id_, "chmdfe", "nprot") == gravado[4:6]


@pytest.mark.parametrize("comando, caminho, answer, texto, resultado", [
    ("mdfe.cancelar", CANCELAR, ok({"cStat": 501}, "Rejeição: prazo de cancelamento superior"),
     "SEFAZ rejeitou o cancelamento (cStat 501)", None),
    ("mdfe.cancelar", CANCELAR, ok({"cStat": 656}, "Rejeição: Consumo Indevido"),
     "cancelamento não confirmado pela SEFAZ (cStat 656)", "desconhecido"),
    ("mdfe.cancelar", CANCELAR, ok({"cStat": 108}, "Serviço Paralisado"),
     "cancelamento não confirmado pela SEFAZ (cStat 108)", "desconhecido"),
    ("mdfe.encerrar", ENCERRAR, ok({"cStat": 631, "xMotivo": "Rejeição: Duplicidade de evento"}, "Processado"),
     "mdfe.encerrar: SEFAZ rejeitou o encerramento (cStat 631): Rejeição: Duplicidade de evento", None),
    ("mdfe.encerrar", ENCERRAR, ok({"cStat": 656}, "Rejeição: Consumo Indevido"),
     "mdfe.encerrar: encerramento não confirmado pela SEFAZ (cStat 656)", "desconhecido"),
    ("mdfe.encerrar", ENCERRAR, ok({"cStat": 101}, "Cancelamento homologado"),
     "encerramento não confirmado pela SEFAZ (cStat 101)", "desconhecido"),
    ("mdfe.encerrar", ENCERRAR, ok({}, "Processado"), "encerramento não confirmado pela SEFAZ (cStat 0)",
     "desconhecido"),
], ids=["cancelar_501", "cancelar_656", "cancelar_108", "encerrar_631", "encerrar_656", "encerrar_101",
        "encerrar_sem_codigo"])
def test_evento_sem_o_seu_codigo_nada_registra(emissao, comando, caminho, answer, texto, resultado):
    env = emissao
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    env.stub.script("POST", caminho, answer)
    r = call(env.c, comando, {"id": id_, "justificativa": "erro de digitação"})
    assert r["status"] == "error" and texto in r["message"], r
    assert r["data"].get("resultado") == resultado, r
    assert linha(env, id_, "status", "cstat", "situacao") == ("A", 100, "AUTORIZADO")


@pytest.mark.parametrize("comando, caminho, inicial", [
    ("mdfe.enviar", ENVIAR, dict(status="L")),
    ("mdfe.consultar", CONSULTAR, INICIAL_AUTORIZADO),
    ("mdfe.cancelar", CANCELAR, INICIAL_AUTORIZADO),
    ("mdfe.encerrar", ENCERRAR, INICIAL_AUTORIZADO),
])
@pytest.mark.parametrize("answer, message", [
    (Answer(body=""), "Tordix encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de "
                      "tentar transmitir novamente."),
    (Answer(json={"status": "error", "message": "Certificado vencido", "data": {"cStat": 100}}),
     "Certificado vencido"),
])
def test_falha_do_servico_nada_grava(emissao, comando, caminho, inicial, answer, message):
    id_ = manifesto(emissao, **inicial)
    antes = linha(emissao, id_, "status", "cstat", "situacao", "xmotivo")
    emissao.stub.script("POST", caminho, answer)
    r = call(emissao.c, comando, {"id": id_})
    if comando == "mdfe.enviar" and not answer.json:  # sent, no code came back: the outcome is unknown
        message = ("Resultado desconhecido: o MDF-e pode ter chegado à SEFAZ sem que a resposta voltasse ({}). O "
                   "MDF-e fica bloqueado para alterações até a situação ser conferida na SEFAZ: consulte a situação "
                   "ou envie o MDF-e novamente (o novo envio confere antes)").format(message)
    assert linha(emissao, id_, "status", "cstat", "situacao", "xmotivo") == antes


def test_pedidos_ao_servico(emissao):
    env = emissao
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    filhos(env, id_, "mdfe_cte", ["chcte", "codmun"], [("K1", "3106200")])

    call(env.c, "mdfe.consultar", {"id": id_})
    body = env.stub.last("POST", CONSULTAR).json
    assert list(body)[:3] == ["chave", "mdfe_id", "ini_mdfe"] and body["chave"] == CHAVE
    assert body["ini_mdfe"].startswith("[Ide]\r\n") and body["tenant_id"] == 1 and body["cert_base64"] == CERT

    call(env.c, "mdfe.cancelar", {"id": id_, "justificativa": "  erro de digitação  "})
    body = env.stub.last("POST", CANCELAR).json
    assert list(body)[:4] == ["ch_mdfe", "n_prot", "x_just", "mdfe_id"]
    assert (body["ch_mdfe"], body["n_prot"], body["x_just"], body["mdfe_id"]) == (CHAVE, "P1", "  erro de digitação  ",
                                                                                 id_)
    q(env, "UPDATE mdfe.mdfe SET status = 'A', cstat = 100 WHERE id = %s", (id_,))
    env.stub.script("POST", ENCERRAR, ok({"cStat": 631}))
    call(env.c, "mdfe.encerrar", {"id": id_, "dt_enc": "2024-05-02"})
    body = env.stub.last("POST", ENCERRAR).json
    assert list(body)[:6] == ["ch_mdfe", "n_prot", "c_mun", "cnpj_enc", "dt_enc", "mdfe_id"]
    assert (body["c_mun"], body["cnpj_enc"], body["dt_enc"], body["uf"]) == ("3106200", "11.222.333/0001-81",
                                                                             "2024-05-02", "MT")


@pytest.mark.parametrize("pedido, cte, nfe, c_mun", [
    ({"c_mun": " 4106902 "}, [("K1", "3106200")], [], "4106902"),
    ({}, [("K1", "3550308"), ("K2", "3106200")], [("N1", "5103403")], "3106200"),  # the CT-e key added last
    ({"c_mun": "  "}, [("K1", None)], [("N1", "5103403"), ("N2", "3304557")], "3304557"),
    ({}, [], [], ""),
])
def test_municipio_de_encerramento(emissao, pedido, cte, nfe, c_mun):
    id_ = manifesto(emissao, **INICIAL_AUTORIZADO)
    filhos(emissao, id_, "mdfe_cte", ["chcte", "codmun"], cte)
    filhos(emissao, id_, "mdfe_nfe", ["chnfe", "codmun"], nfe)
    emissao.stub.script("POST", ENCERRAR, ok({"cStat": 631}))
    call(emissao.c, "mdfe.encerrar", dict(pedido, id=id_))
    assert emissao.stub.last("POST", ENCERRAR).json["c_mun"] == c_mun


@pytest.mark.parametrize("comando, cols, message", [
    ("mdfe.cancelar", dict(status="L"), "mdfe.cancelar: Somente MDF-e autorizado pode ser cancelado"),
    ("mdfe.cancelar", dict(status="F", cstat=135), "mdfe.cancelar: Somente MDF-e autorizado pode ser cancelado"),
    ("mdfe.encerrar", dict(status="L", chavemdfe=CHAVE, protocolo="P"),
     "mdfe.encerrar: Somente MDF-e autorizado pode ser encerrado"),
    ("mdfe.encerrar", dict(status="A", protocolo="P"),
     "mdfe.encerrar: MDF-e sem chave de acesso — autorize antes de encerrar"),
    ("mdfe.encerrar", dict(status="A", chavemdfe=CHAVE, protocolo="  "),
     "mdfe.encerrar: MDF-e sem protocolo de autorização — consulte o status na SEFAZ"),
    ("mdfe.consultar", dict(idemp=2, status="A"), "mdfe.consultar: MDF-e não encontrado"),
    ("mdfe.cancelar", dict(idemp=2, status="A"), "mdfe.cancelar: MDF-e não encontrado"),
    ("mdfe.encerrar", dict(idemp=2, status="A"), "mdfe.encerrar: MDF-e não encontrado"),
])
def test_recusas_antes_da_chamada(emissao, comando, cols, message):
    id_ = manifesto(emissao, **cols)
    expect(call(emissao.c, comando, {"id": id_}), "error", message)
    expect(call(emissao.c, comando, {"id": "1"}), "error", f'{comando}: "id" obrigatório')
    assert emissao.stub.calls("POST") == []


# --- files and e-mail -----------------------------------------------------------


@pytest.mark.parametrize("pdf, enviado", [("true", False), (True, True), (None, False), (1, False)])
def test_documentos(emissao, pdf, enviado):
    id_ = manifesto(emissao, status="F", chavemdfe=CHAVE)
    answer = ok({"xml": "<mdfeProc/>", "pdf_base64": "JVBERg=="}, "Arquivos")
    emissao.stub.script("POST", DOCUMENTOS, answer)
    pedido = {"id": id_} if pdf is None else {"id": id_, "pdf": pdf}
    expect(call(emissao.c, "mdfe.documentos", pedido), "success", "Arquivos", answer.json["data"])
    body = emissao.stub.last("POST", DOCUMENTOS).json
    assert list(body)[:3] == ["mdfe_id", "chave", "pdf"]
    assert (body["mdfe_id"], body["chave"], body["pdf"]) == (id_, CHAVE, enviado)


@pytest.mark.parametrize("comando", ["mdfe.documentos", "mdfe.enviar_email"])
def test_documentos_recusas(emissao, comando):
    for status in ["L", "X", None]:
        id_ = manifesto(emissao, status=status, chavemdfe=CHAVE)
        expect(call(emissao.c, comando, {"id": id_, "email": "a@b.c"}), "error",
               "Arquivos disponíveis após autorização do MDF-e")
    expect(call(emissao.c, comando, {"id": manifesto(emissao, idemp=2, status="A")}), "error",
           "MDF-e não encontrado")
    assert emissao.stub.calls("POST") == []


def test_enviar_email(emissao):
    env = emissao
    id_ = manifesto(env, status="A", cstat=100, chavemdfe=CHAVE)
    xml = "<mdfeProc>ção</mdfeProc>"
    env.stub.script("POST", DOCUMENTOS, ok({"xml": xml, "pdf_base64": "JVBERi0x"}))
    env.stub.script("POST", EMAIL, ok({"enviado": True}, "E-mail enviado"))
    expect(call(env.c, "mdfe.enviar_email", {"id": id_, "email": "  cliente@exemplo.com  "}), "success",
           "E-mail enviado", {"enviado": True})
    assert env.stub.last("POST", DOCUMENTOS).json["pdf"] is True
    body = env.stub.last("POST", EMAIL).json
    assert list(body)[:10] == ["smtp_host", "smtp_port", "smtp_user", "smtp_passwd", "smtp_ssl", "destinatario",
                               "assunto", "corpo", "remetente_nome", "anexos"]
    assert {k: body[k] for k in list(body)[:9]} == {
        "smtp_host": "smtp.velmar.test", "smtp_port": 465, "smtp_user": "fiscal", "smtp_passwd": "segredo-smtp",
        "smtp_ssl": True, "destinatario": "cliente@exemplo.com", "assunto": "MDF-e - XML e DAMDFE",
        "corpo": "Seguem anexos o XML autorizado e o DAMDFE.", "remetente_nome": "Velmar Transportes"}
    assert body["anexos"] == [
        {"filename": CHAVE + ".xml", "content_base64": base64.b64encode(xml.encode()).decode()},
        {"filename": CHAVE + ".pdf", "content_base64": "JVBERi0x"}]
    # The SMTP password travels in that request and nowhere else.
    logs = "".join(p.read_text(errors="replace") for p in env.srv.logs_dir.rglob("*") if p.is_file())
    assert "segredo-smtp" not in logs


@pytest.mark.parametrize("email, docs, empresa, message", [
    ("sem-arroba", None, None, "Informe o e-mail do destinatário"),
    ("   ", None, None, "Informe o e-mail do destinatário"),
    ("a@b.c", Answer(json={"status": "error", "message": "Sem XML"}), None, "Sem XML"),
    ("a@b.c", ok({"xml": "<x/>", "pdf_base64": ""}), None, "XML e PDF obrigatórios para enviar o e-mail"),
    ("a@b.c", ok({"xml": "<x/>", "pdf_base64": "JV"}), "email_smtp = '  '", "Configure o SMTP nos dados da empresa"),
    ("a@b.c", ok({"xml": "<x/>", "pdf_base64": "JV"}), "email_smtp = NULL", "Configure o SMTP nos dados da empresa"),
])
def test_enviar_email_recusas(emissao, email, docs, empresa, message):
    id_ = manifesto(emissao, status="A", chavemdfe=CHAVE)
    if docs:
        emissao.stub.script("POST", DOCUMENTOS, docs)
    if empresa:
        q(emissao, f"UPDATE public.empresa SET {empresa} WHERE cod = 1")
    expect(call(emissao.c, "mdfe.enviar_email", {"id": id_, "email": email}), "error", message)
    assert emissao.stub.count("POST", EMAIL) == 0
    assert emissao.stub.count("POST", DOCUMENTOS) == (1 if docs else 0)


@pytest.mark.parametrize("porta, ssl, esperado", [("abc", True, (587, True)), (None, False, (587, False)),
                                                  (" 25 ", None, (25, True))])
def test_enviar_email_porta_e_ssl(emissao, porta, ssl, esperado):
    q(emissao, "UPDATE public.empresa SET email_smtpport = %s, email_smtpssl = %s WHERE cod = 1", (porta, ssl))
    id_ = manifesto(emissao, status="A", chavemdfe=CHAVE)
    emissao.stub.script("POST", DOCUMENTOS, ok({"xml": "<x/>", "pdf_base64": "JV"}))
    call(emissao.c, "mdfe.enviar_email", {"id": id_, "email": "a@b.c"})
    body = emissao.stub.last("POST", EMAIL).json
    assert (body["smtp_port"], body["smtp_ssl"]) == esperado


def test_consultar_nao_encerrado_passa_o_pedido(emissao):
    caminho = "/api/v1/mdfe/consultar-nao-encerrado"
    emissao.stub.script("POST", caminho, ok({"abertos": ["x"]}, "ok"))
    expect(call(emissao.c, "mdfe.consultar_nao_encerrado", {"ambiente": 1, "cnpj": "000"}), "success", "ok",
           {"abertos": ["x"]})
    body = emissao.stub.last("POST", caminho).json
    assert (body["ambiente"], body["cnpj"], body["uf"], body["tenant_id"]) == (1, "000", "MT", 1)
