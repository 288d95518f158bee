"""Module "cte": the INI description (through what reaches the fiscal service),
emission with its numbering, checks and outcomes, the query, cancellation,
correction letter, voiding, DACTE, the hand-registered authorisation and the
e-mail, against the Tordix stub."""

import base64
import dataclasses
import re
import signal
import threading

import pytest

import velmar
from cte_fixtures import (CANCELAR, CCE, CHAVE, COMPLETO, CONSULTAR, DOCUMENTO, ENVIAR, FAMILIAS, GERAR,  # noqa: F401
                          INUTILIZAR, NUMERICOS, assina_sob, autoridade_cte, call, chave_do_ini, com_indice, completo,
                          cte_row, durante_o_envio, em, env, estado, gerada, indice_status, modulo, mudancas_do_cte, q,
                          registrado_pela_consulta)
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, Autoridade, Porta, ok

DACTE = "/api/v1/cte/dacte"
EMAIL = "/api/v1/nfe/email"


CTE001 = ("[CTe001]\r\ncUF=SP\r\nCNPJ=11222333000181\r\nIE=123456789\r\nxNome=Velmar Demonstração Ltda\r\n"
          "CEP=01001000\r\nxLgr=Rua das Flores\r\nnro=100\r\nxBairro=Centro\r\ncMun=3550308\r\nxMun=São Paulo\r\n"
          "UF=SP\r\nCRT=1\r\n\r\n")

GOLDEN = (CTE001 +
          "[Identificacao]\r\ncUF=SP\r\ncCT={cct}\r\nCFOP=5353\r\nnatOp=Frete de carga\r\nmod=57\r\nserie=1\r\n"
          "nCT=10\r\ndhEmi=2026-03-05T14:07:09\r\ntpImp=1\r\ntpEmis=1\r\ntpAmb=2\r\ntpCTe=0\r\ntpModal=1\r\ncDV=0\r\n"
          "cMunIni=3550308\r\nxMunIni=SÃO PAULO\r\nUFIni=SP\r\ncMunFim=3304557\r\nxMunFim=RIO DE JANEIRO\r\n"
          "UFFim=RJ\r\n\r\n"
          "[Remetente]\r\nxNome=Alfa Cargas\r\nCNPJ=12345678000190\r\nIE=111\r\nxLgr=Rua A\r\nnro=1\r\n"
          "xBairro=Bairro A\r\ncMun=3550308\r\nxMun=SÃO PAULO\r\nCEP=0100100\r\nUF=SP\r\n\r\n"
          "[Destinatario]\r\nxNome=Beta Comércio\r\nCNPJ=98765432000155\r\nIE=222\r\nxLgr=Av B\r\nnro=200\r\n"
          "xBairro=Bairro B\r\ncMun=3304557\r\nxMun=RIO DE JANEIRO\r\nCEP=20040002\r\nUF=RJ\r\n\r\n"
          "[Valores]\r\nvTPrest=150.50\r\nvRec=140.00\r\n\r\n"
          "[ICMS00]\r\nCST=00\r\nvBC=150.50\r\npICMS=12.0000\r\nvICMS=18.06\r\n\r\n"
          "[infCTeNorm]\r\n\r\n"
          "[infCarga]\r\nvCarga=150.50\r\nproPred=Caixas\r\n\r\n"
          "[infQ001]\r\ncUnid=01\r\ntpMed=KG\r\nqCarga=10.0000\r\n\r\n"
          "[ModalRod]\r\nRNTC=1234567\r\n\r\n")

FILHOS = ("[Documentos]\r\nqtde=2\r\n"
          "[Documento001]\r\ntpDoc=0\r\nchave=" + "3" * 44 + "\r\nserie=1\r\nnumero=123\r\n\r\n"
          "[Documento002]\r\ntpDoc=99\r\nchave=\r\nserie=\r\nnumero=77\r\n\r\n"
          "[Veiculos]\r\nqtde=1\r\n"
          "[Veiculo001]\r\nplaca=ABC1D23\r\nRNTC=87654321\r\nUF=MG\r\n\r\n"
          "[Componentes]\r\nqtde=2\r\n"
          "[Componente001]\r\nxNome=FRETE\r\nvComp=1234.50\r\n\r\n"
          "[Componente002]\r\nxNome=PEDAGIO\r\nvComp=0.00\r\n\r\n")


def ini_de(env, cte_id):
    """The description the fiscal service receives for a DACTE of the CT-e."""
    env.stub.script("POST", DACTE, ok({"pdf_base64": "UERG"}))
    r = call(env, "cte.dacte", id=cte_id)
    assert r["status"] == "success", r
    return env.stub.last("POST", DACTE).json.get("ini_cte")


def cct(ini):
    return re.search(r"\r\ncCT=(\d*)\r\n", ini).group(1)


def secao(ini, nome):
    """One section and its lines, up to the next section."""
    m = re.search(r"(^\[" + re.escape(nome) + r"\]\r\n.*?)(?=^\[|\Z)", ini, re.S | re.M)
    return m.group(1) if m else None


def linha(ini, secao_nome, chave):
    return re.search(re.escape(chave) + r"=(.*?)\r\n", secao(ini, secao_nome)).group(1)


# --- INI description ---------------------------------------------------------------


def test_ini_golden_com_filhos_e_sem_filhos(em):
    cte_id = completo(em, documento=False)
    q(em, "INSERT INTO cte.cte_documento (id_cte, tipo, chave, serie, numero) VALUES"
          " (%s, '00', %s, '1', '123'), (%s, '99', '', '', '77')", (cte_id, "3" * 44, cte_id))
    q(em, "INSERT INTO cte.cte_veiculo (id_cte, placa, uf, proprietario_rntrc) VALUES (%s, 'ABC1D23', 'MG', '87654321')",
      (cte_id,))
    q(em, "INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES (%s, 'FRETE', 1234.5), (%s, 'PEDAGIO', 0)",
      (cte_id, cte_id))
    ini = ini_de(em, cte_id)
    assert re.fullmatch(r"\d{8}", cct(ini)), ini
    assert ini == GOLDEN.format(cct=cct(ini)) + FILHOS

    sem_filhos = completo(em, documento=False)
    ini = ini_de(em, sem_filhos)
    assert ini == GOLDEN.format(cct=cct(ini))
    assert ini.endswith("[ModalRod]\r\nRNTC=1234567\r\n\r\n")

    # Another company's CT-e: no description sent.
    assert ini_de(em, cte_row(em, idemp=2, **COMPLETO)) is None


@pytest.mark.parametrize("guardado", ["12ABC34501DE35", "12.ABC.345/01DE-35", "12.abc.345/01de-35"])
def test_ini_cnpj_alfanumerico(em, guardado):
    """The company's and the parties' CNPJ as their 14 characters without
    mask, the letters of an alphanumeric CNPJ kept in capitals."""
    antigo = q(em, "SELECT cnpj FROM public.empresa WHERE cod = 1")[0][0]
    q(em, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", (guardado,))
    try:
        ini = ini_de(em, completo(em, remetente_cpf_cnpj="12abc34501de35", destinatario_cpf_cnpj="12ABC34501DE35"))
    finally:
        q(em, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", (antigo,))
    assert [linha(ini, s, "CNPJ") for s in ("CTe001", "Remetente", "Destinatario")] == ["12ABC34501DE35"] * 3


def test_ini_codigo_numerico(em):
    sem_chave = completo(em)
    primeiro, segundo = ini_de(em, sem_chave), ini_de(em, sem_chave)
    tira = lambda ini: re.sub(r"cCT=\d{8}", "cCT=", ini)  # noqa: E731
    assert tira(primeiro) == tira(segundo) and cct(primeiro) != cct(segundo)

    cases = [(CHAVE, "12345678"), (CHAVE[:43], None), (CHAVE[:40] + "A123", None)]
    for chave, esperado in cases:
        cte_id = completo(em, chave_acesso=chave)
        codigo = cct(ini_de(em, cte_id))
        assert re.fullmatch(r"\d{8}", codigo), chave
        if esperado:
            assert codigo == esperado


def test_ini_icms_unidades_partes_e_rotas(em):
    q(em, "ALTER TABLE cte.cte ALTER COLUMN icms_situacao_tributaria DROP NOT NULL,"
          " ALTER COLUMN und_quantidade DROP NOT NULL")
    icms = [
        # stored situation, section written
        ("SN", "[ICMSSN]\r\nCST=90\r\nindSN=1\r\n\r\n"),
        ("sn", "[ICMSsn]\r\nCST=sn\r\n\r\n"),
        ("", "[ICMS45]\r\nCST=45\r\n\r\n"),
        (None, "[ICMS00]\r\nCST=00\r\nvBC=150.50\r\npICMS=12.0000\r\nvICMS=18.06\r\n\r\n"),
        ("40", "[ICMS40]\r\nCST=40\r\n\r\n"),
        ("00", "[ICMS00]\r\nCST=00\r\nvBC=150.50\r\npICMS=12.0000\r\nvICMS=18.06\r\n\r\n"),
        (" 90", "[ICMS90]\r\nCST=90\r\nvBC=150.50\r\npICMS=12.0000\r\nvICMS=18.06\r\n\r\n"),
    ]
    for situacao, esperado in icms:
        ini = ini_de(em, completo(em, icms_situacao_tributaria=situacao))
        assert ini.split("[Valores]")[1].split("\r\n\r\n", 1)[1].split("[infCTeNorm]")[0] == esperado, situacao

    for unidade, medida in [("01", "KG"), ("00", "M3"), ("05", "MMBTU"), ("07", "07"), (None, "KG")]:
        ini = ini_de(em, completo(em, und_quantidade=unidade))
        assert secao(ini, "infQ001") == f"[infQ001]\r\ncUnid={unidade or '01'}\r\ntpMed={medida}\r\nqCarga=10.0000\r\n\r\n"

    # A sender's CPF under "CNPJ="; a name with line breaks and control characters
    # stays on its line; route codes looked up when stored empty or "0".
    cte_id = completo(em, remetente_cpf_cnpj="12345678909", remetente_razao_social="Alfa\r\nCargas\nLtda\r\tX",
                      natureza_carga="Frete\n[Remetente]", cmun_ini="0", xmun_ini="campinas", uf_ini="SP",
                      cmun_fim="", xmun_fim="Nenhures", uf_fim="SP", tipo_cte="x", tipo_emissao="2 ",
                      serie="01", valor_total="150.5")
    ini = ini_de(em, cte_id)
    assert linha(ini, "Remetente", "CNPJ") == "12345678909"
    assert linha(ini, "Remetente", "xNome") == "Alfa|Cargas|Ltda|X"
    assert linha(ini, "Identificacao", "natOp") == "Frete|[Remetente]"
    assert ini.count("\r\n[Remetente]\r\n") == 1
    ident = secao(ini, "Identificacao")
    for chave, valor in [("cMunIni", "3509502"), ("xMunIni", "campinas"), ("cMunFim", "0"), ("tpCTe", "0"),
                         ("tpEmis", "2"), ("serie", "1")]:
        assert f"\r\n{chave}={valor}\r\n" in ident, chave
    assert linha(ini, "Valores", "vTPrest") == "150.50"
    assert q(em, "SELECT cmun_ini, cmun_fim FROM cte.cte WHERE id = %s", (cte_id,)) == [("0", "")]


# --- emission ---------------------------------------------------------------------


def test_enviar_numeracao(em):
    cte_row(em, serie="1", numero=9)
    cte_row(em, serie="1", numero=50, status="L")
    cte_row(em, serie="2", numero=30)
    cte_row(em, idemp=2, serie="1", numero=99)
    cases = [
        # series and number stored, number after "cte.enviar"
        ("1", None, 10),
        ("1", 0, 11),
        (" 01", None, 12),  # read as an integer: series 1
        ("2", None, 31),
        ("1", 7, 7),
    ]
    for serie, numero, esperado in cases:
        cte_id = cte_row(em, serie=serie, numero=numero)  # incomplete: the checks fail
        r = call(em, "cte.enviar", id=cte_id)
        assert r["status"] == "error" and r["message"].startswith("Corrija os seguintes campos"), r
        assert q(em, "SELECT numero FROM cte.cte WHERE id = %s", (cte_id,)) == [(esperado,)], (serie, numero)
    assert em.stub.count() == 0


def test_enviar_verificacoes(em):
    cte_id = cte_row(em, serie="1")
    r = call(em, "cte.enviar", id=cte_id)
    velmar.expect(r, "error", "Corrija os seguintes campos antes de emitir:\n" + "".join(m + "\r\n" for m in [
        "CFOP não informado", "RNTC do transportador não informado", "Valor total deve ser maior que zero",
        "Razão social do remetente não informada", "CPF/CNPJ do remetente não informado",
        "Razão social do destinatário não informada", "CPF/CNPJ do destinatário não informado",
        "Natureza da carga não informada", "Data de emissão não informada",
        "Município de início (origem) não informado", "UF de início (origem) não informada",
        "Município de fim (destino) não informado", "UF de fim (destino) não informada",
        "Nenhum documento referenciado (NF-e ou outro) informado"]))

    cases = [
        # columns changed from a complete CT-e, the one message
        ({"rntrc": "  "}, "RNTC do transportador não informado"),
        ({"cfop": "x"}, "CFOP não informado"),
        ({"serie": "0"}, "Série não informada"),
        ({"valor_total": "0"}, "Valor total deve ser maior que zero"),
        ({"uf_fim": " "}, "UF de fim (destino) não informada"),
    ]
    for cols, mensagem in cases:
        velmar.expect(call(em, "cte.enviar", id=completo(em, **cols)), "error", mensagem)

    cte_id = completo(em, documento=False)
    q(em, "INSERT INTO cte.cte_documento (id_cte, chave, numero) VALUES (%s, %s, '5'), (%s, '', ''),"
          " (%s, '', '0,0'), (%s, %s, '8'), (%s, %s, '9')",
      (cte_id, "1" * 43, cte_id, cte_id, cte_id, " " + "3" * 43, cte_id, "4" * 44))
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error", "Corrija os seguintes campos antes de emitir:\n"
                  "Documento 1: chave de acesso inválida (43 dígitos, esperado 44)\r\n"
                  "Documento 2: número da NF-e não informado\r\n"
                  "Documento 3: número da NF-e não informado\r\n"
                  "Documento 4: chave de acesso inválida (43 dígitos, esperado 44)\r\n")

    for request in ({}, {"id": "5"}, {"id": 0}):
        velmar.expect(call(em, "cte.enviar", **request), "error", "Parâmetro id obrigatório")
    velmar.expect(call(em, "cte.enviar", id=cte_id + 1000), "error", "CT-e não encontrado")
    velmar.expect(call(em, "cte.enviar", id=cte_row(em, idemp=2, **COMPLETO)), "error", "CT-e não encontrado")
    assert em.stub.count() == 0


def test_enviar_pedido_e_membro_duplicado(em):
    cte_id = completo(em, ambiente=1)
    assina_sob(em, CHAVE)
    em.stub.script("POST", ENVIAR, ok({"cStat": "100", "chCTe": CHAVE, "nProt": "135260000000001"}, "Autorizado"))
    r = call(em, "cte.enviar", id=cte_id, extra="fica")
    assert r["status"] == "success", r
    body = em.stub.last("POST", ENVIAR).json
    assert list(body) == ["id", "extra", "cte_id", "ini_cte", "ambiente", "tenant_id", "uf", "cnpj"]
    assert (body["cte_id"], body["ambiente"], body["extra"]) == (cte_id, 1, "fica")
    assert body["ini_cte"].startswith("[CTe001]\r\n") and "\r\ntpAmb=1\r\n" in body["ini_cte"]

    outro = completo(em)
    for membro in ("ambiente", "cte_id", "ini_cte"):
        velmar.expect(call(em, "cte.enviar", id=outro, **{membro: 2}), "error",
                      f'Erro ao enviar CT-e: Duplicate object member: "{membro}"')
    assert em.stub.count("POST", ENVIAR) == 1


G = "gerada"  # the key (or signed XML) recorded before sending

# Answers with the authority's code (cStat) give the mark back with the outcome. An authorisation the service
# failed around (its own "error" carrying the code 100) is recorded from the status query run at once.
CONSULTADO = ok({"cStat": "100", "nProt": "135260000000002", "xMotivo": "Autorizado o uso do CT-e",
                 "xmlCompleto": "<cteProc/>"}, "Consultado")
RESULTADOS = [
    # service answer, reply status and message, stored (status, situacao, key, protocol, cstat, msnstat,
    # signed XML, authorised XML), index (status, has XML), whether the status query ran
    (ok({"cStat": "100", "chCTe": G, "nProt": "135260000000001", "xMotivo": "Autorizado o uso do CT-e",
         "xmlAssinado": "<CTe/>", "xmlCompleto": "<cteProc/>"}, "Processado"),
     ("success", "Processado"),
     ("Autorizado", 2, G, "135260000000001", 100, "Autorizado o uso do CT-e", "<CTe/>", "<cteProc/>"),
     ("AUTORIZADO", True), False),
    # an authorisation without the key is recorded under the key written before the send
    (ok({"cStat": "100", "nProt": "135260000000001", "xMotivo": "Autorizado o uso do CT-e"}, "Processado"),
     ("success", "Processado"),
     ("Autorizado", 2, G, "135260000000001", 100, "Autorizado o uso do CT-e", G, None),
     ("AUTORIZADO", True), False),
    # a refusal naming another key (the one the authority holds the number under) keeps the key sent
    (ok({"cStat": "539", "chCTe": CHAVE, "xMotivo": "Rejeição: chave diferente", "xmlAssinado": "<CTe/>"}),
     ("error", "[539] Rejeição: chave diferente"),
     ("Rejeitado", 0, G, "", 539, "Rejeição: chave diferente", "<CTe/>", None),
     ("REJEITADO", True), False),
    # the service may write its code as a number, too
    (ok({"cStat": 100, "chCTe": G, "nProt": "135260000000001", "xMotivo": "Autorizado o uso do CT-e"},
        "Processado"),
     ("success", "Processado"),
     ("Autorizado", 2, G, "135260000000001", 100, "Autorizado o uso do CT-e", G, None),
     ("AUTORIZADO", True), False),
    (ok({"cStat": 539, "chCTe": CHAVE, "xMotivo": "Rejeição: chave diferente"}),
     ("error", "[539] Rejeição: chave diferente"),
     ("Rejeitado", 0, G, "", 539, "Rejeição: chave diferente", G, None),
     ("REJEITADO", True), False),
    (ok({"cStat": "100"}, "Serviço paralisado", status="error"),
     ("success", "CT-e autorizado pela SEFAZ (cStat 100), mas o serviço fiscal falhou (Serviço paralisado); "
                 "situação consultada e nada mais foi enviado: Consultado"),
     ("Autorizado", 2, G, "135260000000002", 100, "Autorizado o uso do CT-e", G, "<cteProc/>"),
     ("AUTORIZADO", True), True),
]


@pytest.mark.parametrize("resposta,resposta_cliente,gravado,indice,consultou", RESULTADOS,
                         ids=["100", "100-sem-chave", "539", "100-numero", "539-numero", "erro-com-autorizacao"])
def test_enviar_resultados(em, resposta, resposta_cliente, gravado, indice, consultou):
    cte_id = com_indice(em, completo(em))

    def responde(request):  # G in "chCTe": the answer names the key sent
        data = resposta.json["data"]
        if data.get("chCTe") == G:
            data = dict(data, chCTe=chave_do_ini(request.json["ini_cte"]))
        return dataclasses.replace(resposta, json=dict(resposta.json, data=data))

    em.stub.script("POST", ENVIAR, responde)
    em.stub.script("POST", CONSULTAR, CONSULTADO)
    r = call(em, "cte.enviar", id=cte_id)
    assert (r["status"], r["message"]) == resposta_cliente, r
    chave, xml = gerada(em)
    # the service's data stay, also on a rejection; the status query's when it ran
    esperado = (CONSULTADO if consultou else resposta).json["data"]
    assert r["data"] == {k: chave if v == G else v for k, v in esperado.items()}
    assert estado(em, cte_id) == tuple({2: chave, 6: xml}.get(i, v) if v == G else v for i, v in enumerate(gravado))
    assert indice_status(em, cte_id) == [indice]
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    # the key went in before the emission, from the description that was sent
    assert [c.path for c in em.stub.calls()] == [GERAR, ENVIAR] + ([CONSULTAR] if consultou else [])
    assert em.stub.last("POST", GERAR).json["ini_cte"] == em.stub.last("POST", ENVIAR).json["ini_cte"]


DESCONHECIDO = ("Resultado desconhecido: o CT-e pode ter chegado à SEFAZ sem que a resposta voltasse ({}). O CT-e "
                "fica bloqueado para alterações até a situação ser conferida na SEFAZ: consulte a situação ou envie "
                "o CT-e novamente (o novo envio confere antes)")
CADUCADA = ("CT-e enviado à SEFAZ sem resultado registrado: não pode ser alterado antes de a situação ser "
            "consultada (consulte ou envie o CT-e novamente)")
NAO_CONSTA_AINDA = ("CT-e ainda não consta na SEFAZ (cStat 217: Rejeição: CT-e não consta), mas o envio anterior ainda "
                    "pode chegar: o CT-e continua bloqueado para alterações. Envie o CT-e novamente (o mesmo conteúdo, "
                    "sob a mesma chave) ou consulte mais tarde")

# The request left and no code of the authority came back: whatever the transport said, the outcome is unknown.
SEM_RESULTADO = [
    (Answer(close=True), "Tordix indisponível"),
    (Answer(status=502, body="<html><body>502 Bad Gateway</body></html>"),
     "Tordix HTTP 502: Erro ao processar resposta Tordix"),
    (Answer(status=504, body="<html><body>504 Gateway Time-out</body></html>"),
     "Tordix HTTP 504: Erro ao processar resposta Tordix"),
    (Answer(body=""), "Resposta vazia ou inválida do Tordix"),
    (Answer(body="{\"status\": \"ok\", \"da"), "Erro ao processar resposta Tordix"),
    (Answer(status=500, json={"status": "error", "message": "quebrou"}), "Tordix HTTP 500: quebrou"),
    (ok({"xMotivo": 5}), ""),
    (Answer(status=400, json={"status": "error", "message": "Certificado vencido"}),
     "Tordix HTTP 400: Certificado vencido"),
]


@pytest.mark.parametrize("resposta,detalhe", SEM_RESULTADO, ids=[
    "fechada", "502", "504", "vazia", "ilegivel", "500", "sem-cstat", "recusa-sem-codigo"])
def test_enviar_sem_resultado_mantem_a_marca(em, resposta, detalhe):
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    em.stub.script("POST", ENVIAR, resposta)
    r = call(em, "cte.enviar", id=cte_id)
    velmar.expect(r, "error", DESCONHECIDO.format(detalhe or "resposta sem o código da autoridade"),
                  {"id": cte_id, "resultado": "desconhecido"})
    chave, xml = gerada(em)
    assert estado(em, cte_id) == ("A", 0, chave, "", 0, "", xml, None)
    assert indice_status(em, cte_id) == [("RASCUNHO", False)]
    for command, data in mudancas_do_cte(cte_id, doc_id):
        velmar.expect(call(em, command, **data), "error", CADUCADA)
    assert q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [("5",)]


def test_enviar_autorizado_ou_cancelado_recusado_sem_chamada(em):
    for situacao in (2, 3):
        cte_id = completo(em, situacao=situacao, status="A", numero=None)
        velmar.expect(call(em, "cte.enviar", id=cte_id), "error",
                      "CT-e já autorizado ou cancelado não pode ser enviado novamente")
        assert q(em, "SELECT numero, status, situacao FROM cte.cte WHERE id = %s", (cte_id,)) == [
            (None, "A", situacao)]
    assert em.stub.count() == 0

    # A rejected CT-e is sent again and keeps its number.
    rejeitado = completo(em, status="Rejeitado", numero=33)
    assina_sob(em, CHAVE)
    em.stub.script("POST", ENVIAR, ok({"cStat": "100", "chCTe": CHAVE, "nProt": "1"}))
    velmar.expect(call(em, "cte.enviar", id=rejeitado), "success", "")
    assert estado(em, rejeitado)[:2] == ("Autorizado", 2)
    assert q(em, "SELECT numero FROM cte.cte WHERE id = %s", (rejeitado,)) == [(33,)]


def test_enviar_rejeicao_nao_sobrescreve_autorizacao_registrada_durante_o_envio(em):
    cte_id = com_indice(em, completo(em))
    em.stub.script("POST", ENVIAR, Answer(delay=1.5, json={"status": "ok", "message": "", "data": {
        "cStat": "539", "chCTe": CHAVE, "xMotivo": "Rejeição: chave diferente", "xmlAssinado": "<segundo/>"}}))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(em, "cte.enviar", id=cte_id)))
    t.start()
    em.stub.wait_for(1, "POST", ENVIAR)
    # Meanwhile the authorisation of the first emission is recorded.
    q(em, "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = %s, protocolo_autorizacao = '1',"
          " cstat = 100, msnstat = 'Autorizado o uso do CT-e', xml_cte_original = '<primeiro/>' WHERE id = %s",
      (CHAVE, cte_id))
    t.join()
    velmar.expect(reply, "error", "[539] Rejeição: chave diferente")
    assert estado(em, cte_id) == ("Autorizado", 2, CHAVE, "1", 100, "Autorizado o uso do CT-e", "<primeiro/>", None)


def test_enviar_concorrente_numeros_distintos(em):
    cte_row(em, serie="1", numero=20)
    em.stub.script("POST", ENVIAR, ok({"cStat": "215"}))
    rascunhos = [completo(em, numero=None) for _ in range(6)]
    clients = [velmar.sign_in(em.srv, em.t) for _ in rascunhos]
    replies = [None] * len(clients)

    def run(i):
        replies[i] = clients[i].call({"command": "cte.enviar", "data": {"id": rascunhos[i]}}, timeout=30)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert all(r["message"] == "[215] Rejeição SEFAZ" for r in replies), replies
    numeros = sorted(n for (n,) in q(em, "SELECT numero FROM cte.cte WHERE id = ANY(%s)", (rascunhos,)))
    assert numeros == list(range(21, 27))
    assert sorted(int(re.search(r"\r\nnCT=(\d+)\r\n", r.json["ini_cte"]).group(1))
                  for r in em.stub.calls("POST", ENVIAR)) == numeros


NA_SEFAZ = "CT-e em transmissão na SEFAZ: não pode ser alterado até o resultado ser registrado"
AUTORIZADO = {"status": "ok", "message": "", "data": {
    "cStat": "100", "chCTe": CHAVE, "nProt": "135", "xMotivo": "Autorizado o uso do CT-e", "xmlAssinado": "<a/>",
    "xmlCompleto": "<c/>"}}


def test_enviar_marca_o_cte_e_recusa_mudancas_durante_a_chamada(em):
    """While the CT-e is at the authority a second station can change neither
    its lists nor its header, nor send it again; it is recorded authorised
    with exactly the documents it was sent with."""
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    porta = Porta()
    assina_sob(em, CHAVE)
    em.stub.script("POST", ENVIAR, Answer(json=AUTORIZADO, gate=porta))
    with durante_o_envio(em, cte_id, porta) as (outro, reply):
        for command, data in mudancas_do_cte(cte_id, doc_id):
            velmar.expect(velmar.call(outro, command, data), "error", NA_SEFAZ)
        velmar.expect(velmar.call(outro, "cte.enviar", {"id": cte_id}), "error",
                      "CT-e em transmissão na SEFAZ; aguarde o resultado antes de enviar novamente")
        assert em.stub.count("POST", ENVIAR) == 1
    assert reply["status"] == "success", reply
    assert estado(em, cte_id)[:3] == ("Autorizado", 2, CHAVE)
    assert q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [("5",)]
    enviado = em.stub.last("POST", ENVIAR).json["ini_cte"]
    assert re.findall(r"\r\nnumero=(.*?)\r\n", enviado) == ["5"]
    assert q(em, "SELECT transmissao_desde, transmissao_dono FROM cte.cte WHERE id = %s", (cte_id,)) == [(None, None)]


def test_enviar_devolve_a_marca_so_sem_envio_ou_com_o_codigo_da_autoridade(em):
    """The mark goes back when the authority's code came back; a refusal
    without the code keeps it. The status query's "not registered" does not
    give it back (the send may still land); the next emission sends the same
    content again, and its answer does."""
    cte_id = completo(em)
    em.stub.script("POST", ENVIAR, Answer(status=400, json={"status": "error", "message": "Rejeição",
                                                            "data": {"cStat": "215"}}))
    assert call(em, "cte.enviar", id=cte_id)["status"] == "error"
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    assert call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="7"))["status"] == "success"

    em.stub.script("POST", ENVIAR, Answer(status=400, json={"status": "error", "message": "Certificado vencido"}))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="8")), "error", CADUCADA)
    # "Not there" does not settle it: the send may still land.
    em.stub.script("POST", CONSULTAR, ok({"cStat": "217", "xMotivo": "Rejeição: CT-e não consta"}))
    r = call(em, "cte.consultar", id=cte_id)
    velmar.expect(r, "error", NAO_CONSTA_AINDA)
    assert (r["data"]["cStat"], r["data"]["resultado"]) == ("217", "desconhecido"), r
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="8")), "error", CADUCADA)
    # Sent again, it asks first and, still not there, sends the same content under the same key; its
    # rejection gives the mark back.
    enviado = em.stub.last("POST", ENVIAR).json["ini_cte"]
    em.stub.script("POST", ENVIAR, ok({"cStat": "539", "xMotivo": "Rejeição: chave diferente"}))
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error", "[539] Rejeição: chave diferente")
    assert em.stub.last("POST", ENVIAR).json["ini_cte"] == enviado
    assert em.stub.count("POST", CONSULTAR) == 2
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    assert call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="8"))["status"] == "success"


def test_marca_de_um_servidor_que_morreu_e_assentada_pela_consulta(em):
    """A mark older than the longest call (the server died during it) still
    refuses changes; the next emission asks the authority instead of sending,
    records the authorisation and removes the mark."""
    cte_id = completo(em, numero=10, chave_acesso=CHAVE)
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    q(em, "UPDATE cte.cte SET transmissao_desde = now() - interval '1 day', transmissao_dono = 'morto'"
          " WHERE id = %s", (cte_id,))
    caducada = ("CT-e enviado à SEFAZ sem resultado registrado: não pode ser alterado antes de a situação ser "
                "consultada (consulte ou envie o CT-e novamente)")
    velmar.expect(call(em, "cte.documento.excluir", id=doc_id), "error", caducada)
    em.stub.script("POST", CONSULTAR, ok({"cStat": "100", "nProt": "135", "xMotivo": "Autorizado o uso do CT-e"}))
    r = call(em, "cte.enviar", id=cte_id)
    assert r["message"].startswith("CT-e enviado antes sem resultado registrado; situação consultada na SEFAZ e nada "
                                   "foi enviado: "), r
    assert em.stub.count("POST", ENVIAR) == 0
    assert estado(em, cte_id)[:3] == ("Autorizado", 2, CHAVE)
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]


def test_marca_caducada_antes_da_chave_nada_foi_enviado(em):
    """A mark that lapsed before the key was written (the server died in the
    key step): nothing reached the authority, and the refusal says so; the
    next emission sends without asking."""
    cte_id = completo(em)
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    q(em, "UPDATE cte.cte SET transmissao_desde = now() - interval '1 day', transmissao_dono = 'morto'"
          " WHERE id = %s", (cte_id,))
    velmar.expect(call(em, "cte.documento.excluir", id=doc_id), "error",
                  "CT-e com emissão interrompida antes do envio à SEFAZ (nada foi enviado): não pode ser alterado "
                  "antes de ser enviado novamente (envie o CT-e novamente)")
    assina_sob(em, CHAVE)
    em.stub.script("POST", ENVIAR, ok({"cStat": "100", "chCTe": CHAVE, "nProt": "1"}))
    velmar.expect(call(em, "cte.enviar", id=cte_id), "success", "")
    assert (em.stub.count("POST", CONSULTAR), em.stub.count("POST", ENVIAR)) == (0, 1)
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]


FALHAS_APOS_RECEBER = [Answer(close=True), Answer(status=502, body="<html><body>502 Bad Gateway</body></html>"),
                       Answer(body="")]
IDS_FALHAS = ["fechada-apos-receber", "http-502", "200-vazia"]


@pytest.mark.parametrize("falha", FALHAS_APOS_RECEBER, ids=IDS_FALHAS)
def test_sefaz_registrou_sem_resposta_mudanca_recusada_e_consulta_registra(em, falha):
    """The service has the CT-e registered and then fails to answer: a second
    station's change is refused, and the status query records exactly what
    the authority holds."""
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(falha))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    outro = velmar.sign_in(em.srv, em.t)
    try:
        for command, data in mudancas_do_cte(cte_id, doc_id):
            velmar.expect(velmar.call(outro, command, data), "error", CADUCADA)
    finally:
        outro.close()
    r = call(em, "cte.consultar", id=cte_id)
    assert (r["status"], r["data"]["cStat"]) == ("success", "100"), r
    registrado_pela_consulta(em, sefaz, cte_id)


def test_duplicidade_de_um_cte_que_a_sefaz_tem_e_assentada_pela_consulta(em):
    """A duplicate (204) answered to a CT-e the authority holds is never
    recorded "Rejeitado" nor frees the CT-e: the status query records the
    authorisation."""
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)), sefaz.registra())
    em.stub.script("POST", CONSULTAR, ok({}, "Consulta sem retorno da SEFAZ"), sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    # The mark given up as by an older server, the same CT-e sent again: the authority answers 204.
    q(em, "UPDATE cte.cte SET transmissao_desde = NULL, transmissao_dono = NULL WHERE id = %s", (cte_id,))
    r = call(em, "cte.enviar", id=cte_id)
    assert r["message"].startswith("CT-e já registrado na SEFAZ (Rejeição: Duplicidade); situação consultada e nada "
                                   "mais foi enviado: "), r
    assert em.stub.count("POST", ENVIAR) == 2
    assert estado(em, cte_id)[0] != "Rejeitado"
    # The first query has no answer of the authority's own: the CT-e stays held for the next one.
    assert estado(em, cte_id)[:2] == ("A", 0)
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202")), "error",
                  CADUCADA)
    assert call(em, "cte.consultar", id=cte_id)["status"] == "success"
    [(chave, _)] = sefaz.registrados.items()
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, Autoridade.protocolo(chave), 100)
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]


def test_servidor_morto_durante_a_chamada_o_cliente_segue_os_textos(em, make_server):
    """SIGKILL while the authority registers the CT-e: the client that follows
    the server's texts (change refused, send again once the mark lapsed) never
    changes the CT-e; the next emission asks instead of sending, and the CT-e
    ends recorded with what the authority holds."""
    sefaz = autoridade_cte()
    porta = Porta()
    em.stub.script("POST", ENVIAR, sefaz.registra(Answer(gate=porta, close=True)))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    srv = make_server(for_tenant=em.t, env={"TORDIX_URL": em.stub.url})
    c = velmar.sign_in(srv, em.t)
    try:
        c.send({"command": "cte.enviar", "token": c.token, "data": {"id": cte_id}})
        em.stub.wait_for(1, "POST", ENVIAR)
        srv.stop(sig=signal.SIGKILL)
    finally:
        c.close()
        porta.set()
    assert sefaz.registrados
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202")), "error",
                  NA_SEFAZ)
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error",
                  "CT-e em transmissão na SEFAZ; aguarde o resultado antes de enviar novamente")
    # the mark's lapse (the longest call and its margin) instead of waiting for it
    q(em, "UPDATE cte.cte SET transmissao_desde = now() - interval '81 seconds' WHERE id = %s", (cte_id,))
    velmar.expect(call(em, "cte.documento.excluir", id=doc_id), "error", CADUCADA)
    r = call(em, "cte.enviar", id=cte_id)
    assert r["message"] == ("CT-e enviado antes sem resultado registrado; situação consultada na SEFAZ e nada foi "
                            "enviado: Consultado"), r
    registrado_pela_consulta(em, sefaz, cte_id)


def test_banco_inalcancavel_ao_gravar_o_resultado(em, make_server):
    """The authority authorises while the tenant database is unreachable when
    the outcome is written: the reply says it is not recorded, the CT-e stays
    held, and the status query the reply points to records what the authority
    holds; nothing is sent twice."""
    sefaz = autoridade_cte()
    porta = Porta()
    em.stub.script("POST", ENVIAR, sefaz.registra(porta=porta))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    proxy = FaultProxy(em.t["pgport"])
    try:
        srv = make_server(for_tenant=em.t, env={"TORDIX_URL": em.stub.url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, em.t)
        reply = {}
        t = threading.Thread(target=lambda: reply.update(c.call({"command": "cte.enviar", "data": {"id": cte_id}},
                                                                timeout=60)))
        t.start()
        em.stub.wait_for(1, "POST", ENVIAR)
        proxy.drop_reply(r".", forward=False, then_refuse=True)  # every connection cut, new ones refused
        porta.set()
        t.join(60)
        assert (reply["status"], reply["data"]) == ("error", {"id": cte_id, "resultado": "nao_registrado"}), reply
        assert reply["message"] == ("CT-e respondido pela SEFAZ (cStat 100), mas o resultado não foi registrado; o "
                                    "CT-e fica bloqueado para alterações até a consulta da situação registrá-lo")
        proxy.clear()
        velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202")), "error",
                      NA_SEFAZ)
        velmar.expect(call(em, "cte.documento.excluir", id=doc_id), "error", NA_SEFAZ)
        # the status query of the server that made the call, right away
        consulta = velmar.assim_que_o_banco_voltar(c, "cte.consultar", {"id": cte_id})
        c.close()
    finally:
        proxy.close()
    assert consulta["status"] == "success", consulta
    [(chave, documentos)] = sefaz.registrados.items()
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, Autoridade.protocolo(chave), 100)
    # it settled the mark at once, not after its lapse
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    assert [n for (n,) in q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))] == documentos
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202")), "error",
                  "CT-e autorizado ou cancelado não pode ser alterado")
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error",
                  "CT-e já autorizado ou cancelado não pode ser enviado novamente")
    assert em.stub.count("POST", ENVIAR) == 1


# --- query, cancellation, hand registration ----------------------------------------------


def test_consultar(em):
    sem_chave = completo(em)
    velmar.expect(call(em, "cte.consultar", id=sem_chave), "error", "CT-e não possui chave de acesso — emita primeiro.")
    velmar.expect(call(em, "cte.consultar", id=sem_chave + 1000), "error",
                  "CT-e não possui chave de acesso — emita primeiro.")
    assert em.stub.count() == 0

    cte_id = com_indice(em, completo(em, chave_acesso=CHAVE, ambiente=1, status="Rejeitado"))
    em.stub.script("POST", GERAR, ok({"xmlAssinado": "<CTe gerado/>"}))
    em.stub.script("POST", CONSULTAR, ok({"cStat": "100", "nProt": "135", "xMotivo": "Autorizado o uso do CT-e",
                                          "xmlCompleto": "<cteProc/>", "xmlAssinado": "<outro/>"}, "Consultado"))
    r = call(em, "cte.consultar", id=cte_id, chave="do cliente", ambiente=2)
    assert (r["status"], r["message"]) == ("success", "Consultado"), r
    gerar = em.stub.last("POST", GERAR).json
    assert list(gerar) == ["cte_id", "ini_cte", "ambiente", "tenant_id", "uf", "cnpj"]
    assert (gerar["cte_id"], gerar["ambiente"]) == (cte_id, 1)
    assert "\r\ncCT=12345678\r\n" in gerar["ini_cte"]  # the stored key's own numeric code
    body = em.stub.last("POST", CONSULTAR).json
    assert list(body)[:5] == ["id", "cte_id", "chave", "ambiente", "xml_cte_original"]
    assert (body["chave"], body["ambiente"], body["xml_cte_original"]) == (CHAVE, 1, "<CTe gerado/>")
    assert estado(em, cte_id) == ("Autorizado", 2, CHAVE, "135", 100, "Autorizado o uso do CT-e", "<CTe gerado/>",
                                  "<cteProc/>")
    assert indice_status(em, cte_id) == [("AUTORIZADO", True)]

    # A signed XML is stored now: no new generation; 101 cancels, another code changes nothing.
    em.stub.script("POST", CONSULTAR, ok({"cStat": "101", "xMotivo": "Cancelamento homologado"}),
                   ok({"cStat": "217", "xMotivo": "Não consta"}))
    velmar.expect(call(em, "cte.consultar", id=cte_id), "success", "")
    assert em.stub.count("POST", GERAR) == 1
    assert estado(em, cte_id)[:6] == ("Cancelado", 3, CHAVE, "135", 101, "Cancelamento homologado")
    assert indice_status(em, cte_id) == [("CANCELADO", True)]
    velmar.expect(call(em, "cte.consultar", id=cte_id), "success", "")
    assert estado(em, cte_id)[:6] == ("Cancelado", 3, CHAVE, "135", 101, "Cancelamento homologado")

    # Generation failing is passed over; the signed XML of the answer is kept then.
    outro = completo(em, chave_acesso=CHAVE)
    em.stub.script("POST", GERAR, ok(status="error", message="sem certificado"))
    em.stub.script("POST", CONSULTAR, ok({"cStat": "217", "xmlAssinado": "<daConsulta/>"}))
    velmar.expect(call(em, "cte.consultar", id=outro), "success", "")
    assert "xml_cte_original" not in em.stub.last("POST", CONSULTAR).json
    assert estado(em, outro)[6] == "<daConsulta/>"

    # Without an id the request goes as sent, its key as its 44 characters.
    velmar.expect(call(em, "cte.consultar", chave="X", ambiente=2), "error",
                  "Chave de acesso inválida: são 44 caracteres, foram informados 1")
    espacada = " ".join(CHAVE[i:i + 4] for i in range(0, 44, 4))
    call(em, "cte.consultar", chave=espacada, ambiente=2)
    assert em.stub.last("POST", CONSULTAR).json == {"chave": CHAVE, "ambiente": 2, "tenant_id": 1, "uf": "SP",
                                                    "cnpj": "11222333000181"}


def test_cancelar(em):
    cte_id = com_indice(em, completo(em, status="Autorizado", situacao=2, chave_acesso=CHAVE, ambiente=1))
    em.stub.script("POST", CANCELAR, ok({"cStat": "135", "xMotivo": "Evento registrado"}, "Evento"))
    velmar.expect(call(em, "cte.cancelar", id=cte_id, chave=CHAVE, ambiente=2, xJust="erro de digitação"),
                  "success", "Evento", {"cStat": "135", "xMotivo": "Evento registrado"})
    body = em.stub.last("POST", CANCELAR).json
    # the CT-e's own key and environment replace the client's
    assert list(body)[:5] == ["id", "xJust", "cte_id", "chave", "ambiente"]
    assert (body["chave"], body["ambiente"]) == (CHAVE, 1)
    # the event registered is the cancellation: recorded as such
    assert estado(em, cte_id)[:2] == ("Cancelado", 3)

    em.stub.script("POST", CANCELAR, ok({"cStat": "101", "nProt": "999", "xMotivo": "Cancelamento homologado"}))
    velmar.expect(call(em, "cte.cancelar", id=cte_id, chave="  "), "success", "")
    assert em.stub.last("POST", CANCELAR).json["chave"] == CHAVE
    assert estado(em, cte_id)[:6] == ("Cancelado", 3, CHAVE, "999", 101, "Cancelamento homologado")
    assert indice_status(em, cte_id) == [("CANCELADO", False)]  # the key is kept, not written again

    velmar.expect(call(em, "cte.cancelar", id=cte_id, cte_id=1), "error",
                  'Erro ao cancelar CT-e: Duplicate object member: "cte_id"')
    call(em, "cte.cancelar", chave=CHAVE)
    assert em.stub.last("POST", CANCELAR).json["ambiente"] == 2  # the company's


@pytest.mark.parametrize("cstat,mensagem,resultado", [
    ("220", "SEFAZ rejeitou o cancelamento (cStat 220): Rejeição: prazo de cancelamento superior", None),
    ("999", "Cancelamento não confirmado pela SEFAZ (cStat 999): o CT-e não foi registrado como cancelado. Consulte a"
            " situação (cte.consultar) antes de tentar novamente", "desconhecido"),
], ids=["recusado", "sem_situacao"])
def test_cancelar_sem_o_codigo_de_cancelamento_nunca_e_sucesso(em, cstat, mensagem, resultado):
    """The service says ok around the authority's refusal, or around a code
    that tells nothing of the CT-e: an error, nothing recorded."""
    cte_id = com_indice(em, completo(em, status="Autorizado", situacao=2, chave_acesso=CHAVE, ambiente=1))
    em.stub.script("POST", CANCELAR, ok({"cStat": cstat, "xMotivo": "Rejeição: prazo de cancelamento superior"}))
    r = call(em, "cte.cancelar", id=cte_id, xJust="erro de digitação")
    assert (r["status"], r["message"], r["data"].get("resultado")) == ("error", mensagem, resultado), r
    assert estado(em, cte_id)[:2] == ("Autorizado", 2)


@pytest.mark.parametrize("desde,mensagem", [("now()", NA_SEFAZ), ("'-infinity'", CADUCADA)], ids=["viva", "caducada"])
def test_cancelar_recusado_com_a_marca_de_transmissao(em, desde, mensagem):
    """While an emission's mark stands (its call running, or its outcome
    unknown) a cancellation is refused and nothing goes to the service: the
    emission's answer would land after it."""
    cte_id = com_indice(em, completo(em, chave_acesso=CHAVE))
    q(em, f"UPDATE cte.cte SET transmissao_desde = {desde}, transmissao_dono = 'outra' WHERE id = %s", (cte_id,))
    antes = estado(em, cte_id)
    velmar.expect(call(em, "cte.cancelar", id=cte_id, chave=CHAVE, xJust="Frete desfeito"), "error", mensagem)
    assert em.stub.count("POST", CANCELAR) == 0
    assert estado(em, cte_id) == antes


def test_registrar_autorizacao(em):
    cte_id = com_indice(em, completo(em, status="Rejeitado", chave_acesso="1" * 44))
    cases = [({"chave": CHAVE, "nprot": "1"}, "id do CT-e é obrigatório"),
             ({"id": 0, "chave": CHAVE, "nprot": "1"}, "id do CT-e é obrigatório"),
             ({"id": cte_id, "chave": "  ", "nprot": "1"}, "chave de acesso é obrigatória"),
             ({"id": cte_id, "chave": CHAVE}, "protocolo de autorização é obrigatório")]
    for request, mensagem in cases:
        velmar.expect(call(em, "cte.registrar_autorizacao", **request), "error", mensagem)
    velmar.expect(call(em, "cte.registrar_autorizacao", id=str(cte_id), chave=" 123 ", nprot=" 135 "), "error",
                  "Chave de acesso inválida: são 44 caracteres, foram informados 3")
    velmar.expect(call(em, "cte.registrar_autorizacao", id=str(cte_id), chave=f" {CHAVE} ", nprot=" 135 "),
                  "success", "CT-e registrado como Autorizado (protocolo 135)",
                  {"id": cte_id, "nprot": "135", "chave": CHAVE, "cstat": 100})
    assert estado(em, cte_id)[:6] == ("Autorizado", 2, CHAVE, "135", 100, "Autorizado o uso do CT-e")
    assert indice_status(em, cte_id) == [("AUTORIZADO", True)]

    alheio = cte_row(em, idemp=2)
    call(em, "cte.registrar_autorizacao", id=alheio, chave=CHAVE, nprot="1")
    assert q(em, "SELECT status, situacao FROM cte.cte WHERE id = %s", (alheio,)) == [("A", 0)]
    assert em.stub.count() == 0


# --- correction letter, voiding, DACTE --------------------------------------------------


def test_cce_inutilizar_dacte(em):
    cte_id = completo(em, xml_autorizado="<cteProc guardado/>")
    call(em, "cte.cce", id=cte_id, xCorrecao="texto", ambiente=1)
    assert em.stub.last("POST", CCE).json == {"id": cte_id, "xCorrecao": "texto", "ambiente": 1,
                                              "cte_id": cte_id, "tenant_id": 1, "uf": "SP",
                                              "cnpj": "11222333000181"}
    call(em, "cte.cce", xCorrecao="sem id")
    assert "cte_id" not in em.stub.last("POST", CCE).json
    em.stub.script("POST", INUTILIZAR, ok({"cStat": "102"}, "Inutilizado"))
    velmar.expect(call(em, "cte.inutilizar", id=cte_id, serie=1, nIni=3, nFim=4), "success", "Inutilizado",
                  {"cStat": "102"})
    assert list(em.stub.last("POST", INUTILIZAR).json) == ["id", "serie", "nIni", "nFim", "tenant_id", "uf", "cnpj",
                                                            "ambiente"]
    assert estado(em, cte_id)[:2] == ("A", 0)

    em.stub.script("POST", DACTE, ok({"pdf_base64": "UERG"}, "DACTE gerado"))
    velmar.expect(call(em, "cte.dacte", id=cte_id), "success", "DACTE gerado", {"pdf_base64": "UERG"})
    body = em.stub.last("POST", DACTE).json
    assert list(body)[:4] == ["id", "ini_cte", "xml_cte", "cte_id"] and body["xml_cte"] == "<cteProc guardado/>"
    call(em, "cte.dacte", id=cte_id, xml_cte="<do cliente/>")
    body = em.stub.last("POST", DACTE).json
    assert list(body)[:4] == ["id", "xml_cte", "ini_cte", "cte_id"] and body["xml_cte"] == "<do cliente/>"
    sem_xml = completo(em)
    call(em, "cte.dacte", id=sem_xml)
    assert "xml_cte" not in em.stub.last("POST", DACTE).json
    for request in ({}, {"id": "1"}):
        velmar.expect(call(em, "cte.dacte", **request), "error", "Parâmetro id obrigatório para DACTE")


# --- e-mail ------------------------------------------------------------------------------


@pytest.fixture
def smtp(em):
    q(em, "UPDATE public.empresa SET email_smtp = 'smtp.velmar.demo', email_smtpport = ' 465 ',"
          " email_smtpuser = 'fiscal@velmar.demo', email_smtppasswd = 'SenhaSMTP#1', email_smtpssl = false"
          " WHERE cod = 1")
    return em


def test_enviar_email(smtp):
    em = smtp
    cte_id = completo(em, numero=42, xml_autorizado="<cteProc>ç</cteProc>")
    em.stub.script("POST", DACTE, ok({"pdf_base64": "JVBERi0x"}))
    em.stub.script("POST", EMAIL, ok({"enviado": True}, "ok"))
    r = call(em, "cte.enviar_email", id=cte_id, email="  outro@cliente.demo ")
    velmar.expect(r, "success", "E-mail enviado para outro@cliente.demo", {"enviado": True, "id": cte_id})
    dacte = em.stub.last("POST", DACTE).json
    assert list(dacte)[:3] == ["xml_cte", "cte_id", "ini_cte"] and dacte["ini_cte"].startswith("[CTe001]")
    body = em.stub.last("POST", EMAIL).json
    assert list(body) == ["smtp_host", "smtp_port", "smtp_user", "smtp_passwd", "smtp_ssl", "destinatario",
                          "assunto", "corpo", "remetente_nome", "anexos", "tenant_id", "uf", "cnpj", "ambiente"]
    assert {k: body[k] for k in list(body)[:10]} == {
        "smtp_host": "smtp.velmar.demo", "smtp_port": 465, "smtp_user": "fiscal@velmar.demo",
        "smtp_passwd": "SenhaSMTP#1", "smtp_ssl": False, "destinatario": "outro@cliente.demo",
        "assunto": "CT-e nº 42 — Velmar Matriz",
        "corpo": "Olá,\n\nSegue em anexo o Conhecimento de Transporte Eletrônico nº 42, com o XML e o DACTE (PDF)."
                 "\n\nVelmar Matriz",
        "remetente_nome": "Velmar Matriz",
        "anexos": [{"filename": "CTe_42.xml",
                    "content_base64": base64.b64encode("<cteProc>ç</cteProc>".encode()).decode()},
                   {"filename": "DACTE_42.pdf", "content_base64": "JVBERi0x"}]}
    assert q(em, "SELECT enviar_email FROM cte.cte WHERE id = %s", (cte_id,)) == [(1,)]

    # The stored address; a DACTE without a PDF: the XML alone; a number-less CT-e.
    em.stub.script("POST", DACTE, ok({}))
    em.stub.script("POST", EMAIL, ok({"id": "do serviço"}))
    sem_numero = completo(em, numero=None, xml_autorizado="<x/>")
    velmar.expect(call(em, "cte.enviar_email", id=sem_numero, email=5), "success",
                  "E-mail enviado para beta@cliente.demo", {"id": "do serviço"})
    body = em.stub.last("POST", EMAIL).json
    assert body["anexos"] == [{"filename": "CTe_.xml", "content_base64": "PHgvPg=="}]
    velmar.expect(call(em, "cte.enviar_email", id=sem_numero), "success", "E-mail enviado para beta@cliente.demo")
    assert q(em, "SELECT enviar_email FROM cte.cte WHERE id = %s", (sem_numero,)) == [(2,)]

    # Refused by the service: its answer, nothing counted.
    em.stub.script("POST", EMAIL, ok(status="error", message="SMTP recusou"))
    velmar.expect(call(em, "cte.enviar_email", id=cte_id), "error", "SMTP recusou")
    assert q(em, "SELECT enviar_email FROM cte.cte WHERE id = %s", (cte_id,)) == [(1,)]
    # every send is in the audit trail, the refused one as a failure
    assert q(em, "SELECT sucesso FROM auditoria.evento WHERE comando = 'cte.enviar_email'"
                 " AND entidade_id IN (%s, %s) ORDER BY id", (cte_id, sem_numero)) == [(True,)] * 3 + [(False,)]

    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in em.srv.logs_dir.glob("*_server.log"))
    assert "SenhaSMTP#1" not in log


def test_enviar_email_recusas(smtp):
    em = smtp
    sem_email = completo(em, destinatario_email="", xml_autorizado="<x/>")
    com_email = completo(em, xml_autorizado="<x/>")
    sem_xml = completo(em)
    cases = [
        ({}, "Parâmetro id obrigatório"),
        ({"id": 0}, "Parâmetro id obrigatório"),
        ({"id": 999999}, "CT-e não encontrado: 999999"),
        ({"id": sem_email}, "Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado"),
        ({"id": com_email, "email": "   "},
         "Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado"),
        ({"id": sem_xml}, "XML do CT-e não disponível — emita o CT-e antes de enviar por e-mail"),
    ]
    for request, mensagem in cases:
        velmar.expect(call(em, "cte.enviar_email", **request), "error", mensagem)
    assert em.stub.count() == 0

    em.stub.script("POST", DACTE, ok(status="error", message="layout inválido"))
    velmar.expect(call(em, "cte.enviar_email", id=str(com_email)), "error", "Falha ao gerar DACTE: layout inválido")
    assert em.stub.count("POST", EMAIL) == 0

    q(em, "UPDATE public.empresa SET email_smtp = '' WHERE cod = 1")
    velmar.expect(call(em, "cte.enviar_email", id=com_email), "error",
                  "Servidor SMTP não configurado (Setup > Dados da Empresa)")
    assert q(em, "SELECT count(*) FROM cte.cte WHERE enviar_email <> 0") == [(0,)]
