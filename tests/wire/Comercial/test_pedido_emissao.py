"""Staged fiscal emission of a sales order ("pedido.gerardocumento"): draft,
signing and transmission through the NF-e command class against the fiscal
service stub, the stages in the reply and the emission queue row."""

from types import SimpleNamespace

import pytest

import velmar
from conftest import clone_when_free
from tordix_stub import Answer, TordixStub, ok
from velmar import call, expect

ASSINAR = "/api/v1/fiscal/assinar"
TRANSMITIR = "/api/v1/fiscal/transmitir"
CHAVE = "35260311222333000181550010000000421123456781"
PROT = "135260000012345"
ASSINADO = f'<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe{CHAVE}" versao="4.00"/></NFe>'
CHAVES = ["success", "modelo", "iddocumento", "numero", "serie", "chave", "protocolo", "status_doc", "cstat",
          "mensagem", "id_fila", "etapas"]


@pytest.fixture(scope="module")
def modulo(pg, migrated_template, server_binary):
    stub = TordixStub()
    t = clone_when_free(pg, migrated_template)
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url})
    srv.start()
    c = velmar.sign_in(srv, t)
    sql = lambda statement, *args: velmar.sql(t, statement, args)  # noqa: E731
    sql("UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', idcsc = '000001', csc = 'CSC',"
        " operacional = 'false' WHERE cod = 1")
    sql("INSERT INTO geral.clientes (cod, codemp, nome, cpf, endrco, numend, bairro, cep, uf, nomemun, codmun,"
        " consumidorfinal) VALUES (8901, 1, 'Ana Lima', '12345678909', 'Rua A', '10', 'Centro', '01001000', 'SP',"
        " 'São Paulo', 3550308, true)")
    sql("INSERT INTO tributacao.trib (id, codemp, nome, cfop, cfop_f, tribicms, icms, cstpis, cstcofins)"
        " VALUES (8901, 1, 'Venda', 5102, 6102, '102', 0, '07', '07')")
    sql("INSERT INTO estoque.prdto (cod, codemp, multemp, nome, ncm, codtrib, staprod)"
        " VALUES (8901, 1, 'F', 'Parafuso', '73181500', 8901, true)")
    yield SimpleNamespace(c=c, stub=stub, sql=sql)
    c.close()
    srv.cleanup()
    stub.close()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(modulo):
    modulo.stub.reset()
    return modulo


def pedido(env, itens=1):
    codvnd = env.sql("INSERT INTO vendas.vnd (codemp, stavnd, codcli, dtalnc) VALUES (1, 'A', 8901, CURRENT_DATE)"
                     " RETURNING cod")[0][0]
    for _ in range(itens):
        env.sql("INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot)"
                " VALUES (%s, 8901, 2, 5, 0, 10)", codvnd)
    return codvnd


def fila(env, id_fila):
    return env.sql("SELECT idemp, idpedido, modelo, status, tentativas, fim IS NOT NULL, iddocumento, chave,"
                   " protocolo, cstat FROM nfe.documento_fiscal_fila WHERE id = %s", id_fila)[0]


def etapas(r):
    return [(e["etapa"], e["status"], e["mensagem"]) for e in r["data"]["etapas"]]


def emitir(env, codvnd, **extra):
    r = call(env.c, "pedido.gerardocumento", dict(codvnd=codvnd, **extra), timeout=60)
    assert list(r["data"]) == CHAVES, r
    return r


def test_autorizada(env):
    env.stub.script("POST", ASSINAR, ok({"xml_assinado": ASSINADO}))
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100,
                                            "xMotivo": "Autorizado o uso da NF-e"}, "Processado"))
    codvnd = pedido(env)
    r = emitir(env, codvnd)
    d = r["data"]
    expect(r, "success", f"Documento NF-e autorizado | nro {d['numero']}")
    rascunho = f"NF-e gerada a partir do pedido {codvnd} (nfe_id={d['iddocumento']}, 1 item(ns))"
    assert etapas(r) == [("GERANDO_XML", "ok", rascunho), ("ASSINANDO", "em_andamento", "Assinando..."),
                         ("ASSINANDO", "ok", "Documento assinado com sucesso"),
                         ("TRANSMITINDO", "em_andamento", "Enviando à SEFAZ..."),
                         ("TRANSMITINDO", "ok", "Transmitido à SEFAZ"),
                         ("AUTORIZADO", "ok", "Autorizado o uso da NF-e")]
    assert (d["success"], d["modelo"], d["serie"], d["chave"], d["protocolo"], d["status_doc"], d["cstat"],
            d["mensagem"]) == (True, 55, 1, CHAVE, PROT, "AUTORIZADA", 100, "Autorizado o uso da NF-e")
    assert fila(env, d["id_fila"]) == (1, codvnd, 55, "AUTORIZADO", 5, True, d["iddocumento"], CHAVE, PROT, 100)
    assert env.sql("SELECT mensagem FROM nfe.documento_fiscal_fila WHERE id = %s", d["id_fila"]) == \
        [(f"Autorizado | nProt={PROT} cStat=100",)]
    assert env.sql("SELECT situacao, idvnd FROM nfe.nfe WHERE id = %s", d["iddocumento"]) == [("Autorizada", codvnd)]
    assert env.stub.last("POST", ASSINAR).json["nfe_id"] == d["iddocumento"]

    # Emitting the order again would issue a second invoice: refused before any queue row.
    filas = env.sql("SELECT COUNT(*) FROM nfe.documento_fiscal_fila")[0][0]
    expect(call(env.c, "pedido.gerardocumento", codvnd=codvnd, timeout=30), "error",
           "Este pedido já possui NF-e autorizada pela SEFAZ")
    # An NFC-e of the same order is another model.
    env.sql("UPDATE nfe.nfe SET mod = '65' WHERE id = %s", d["iddocumento"])
    expect(call(env.c, "pedido.gerardocumento", codvnd=codvnd, modelo=65, timeout=30), "error",
           "Este pedido já possui NFC-e autorizada pela SEFAZ")
    assert env.sql("SELECT COUNT(*) FROM nfe.documento_fiscal_fila")[0][0] == filas


def test_rejeitada_e_nova_tentativa(env):
    env.stub.script("POST", ASSINAR, ok({"xml_assinado": ASSINADO}))
    motivo = "Rejeição: Duplicidade de NF-e com diferença na Chave"
    env.stub.script("POST", TRANSMITIR, ok({"cStat": 539, "chNFe": CHAVE, "xMotivo": motivo}),
                    ok({"cStat": 100, "chNFe": CHAVE, "nProt": PROT, "xMotivo": "Autorizado"}))
    codvnd = pedido(env)
    r = emitir(env, codvnd)
    d = r["data"]
    expect(r, "error", motivo)
    assert etapas(r)[-1] == ("TRANSMITINDO", "erro", motivo)
    assert (d["success"], d["status_doc"], d["cstat"], d["chave"], d["mensagem"]) == \
        (False, "EM_DIGITACAO", 539, CHAVE, motivo)
    assert fila(env, d["id_fila"]) == (1, codvnd, 55, "ERRO", 5, True, d["iddocumento"], CHAVE, None, 539)
    assert env.sql("SELECT mensagem FROM nfe.documento_fiscal_fila WHERE id = %s", d["id_fila"]) == \
        [("Transmissão falhou: " + motivo,)]
    # The rejected draft stays signed: the next request makes a new one with the next number.
    r2 = emitir(env, codvnd)
    assert r2["status"] == "success", r2
    assert r2["data"]["numero"] == d["numero"] + 1 and r2["data"]["iddocumento"] != d["iddocumento"]
    assert r2["data"]["id_fila"] != d["id_fila"]


def desconhecido(detalhe):
    """A transmission whose request left and whose answer never came: its outcome is unknown."""
    return ("Resultado desconhecido: a NF-e pode ter chegado à SEFAZ sem que a resposta voltasse ({}). A NF-e fica "
            "bloqueada para alterações até a situação ser conferida na SEFAZ: execute nfe.atualizar_status ou "
            "transmita novamente (a nova transmissão consulta antes)").format(detalhe)


@pytest.mark.parametrize("assinar,transmitir,etapa,mensagem,tentativas", [
    pytest.param(Answer(json={"status": "error", "message": "Certificado inválido"}), None,
                 ("ASSINANDO", "erro", "Certificado inválido"), "Assinatura falhou: Certificado inválido", 4,
                 id="assinatura_recusada"),
    pytest.param(ok({"xml_assinado": ASSINADO}), Answer(status=500, json={"message": "falha interna"}),
                 ("TRANSMITINDO", "erro", desconhecido("Tordix HTTP 500: falha interna")),
                 "Transmissão falhou: " + desconhecido("Tordix HTTP 500: falha interna"), 5, id="http_500"),
    pytest.param(ok({"xml_assinado": ASSINADO}), Answer(close=True),
                 ("TRANSMITINDO", "erro", desconhecido("Tordix indisponível")),
                 "Transmissão falhou: " + desconhecido("Tordix indisponível"), 5, id="sem_resposta"),
])
def test_falhas_do_servico(env, assinar, transmitir, etapa, mensagem, tentativas):
    env.stub.script("POST", ASSINAR, assinar)
    if transmitir:
        env.stub.script("POST", TRANSMITIR, transmitir)
    codvnd = pedido(env)
    r = emitir(env, codvnd)
    d = r["data"]
    assert r["status"] == "error" and d["success"] is False
    ultima = etapas(r)[-1]
    assert ultima == etapa
    assert r["message"] == ultima[2]
    linha = fila(env, d["id_fila"])
    assert linha[3:6] == ("ERRO", tentativas, True) and linha[6] == d["iddocumento"] > 0
    texto = env.sql("SELECT mensagem FROM nfe.documento_fiscal_fila WHERE id = %s", d["id_fila"])[0][0]
    assert texto == mensagem
    if transmitir is None:
        assert env.stub.count("POST", TRANSMITIR) == 0


def test_falha_no_preparo(env):
    codvnd = pedido(env, itens=0)
    r = emitir(env, codvnd, modelo=65)
    expect(r, "error", "Pedido sem itens")
    d = r["data"]
    assert etapas(r) == [("GERANDO_XML", "erro", "Pedido sem itens")]
    assert (d["modelo"], d["iddocumento"], d["numero"], d["status_doc"], d["mensagem"]) == \
        (65, 0, 0, "EM_DIGITACAO", "Pedido sem itens")
    assert fila(env, d["id_fila"]) == (1, codvnd, 65, "ERRO", 2, True, None, None, None, None)
    assert env.stub.count() == 0


@pytest.mark.parametrize("data,mensagem", [
    ({}, "codvnd é obrigatório"),
    ({"codvnd": 1, "modelo": 57}, "Modelo 57 não suportado — use 55 (NF-e) ou 65 (NFC-e)"),
])
def test_recusas_antes_da_fila(env, data, mensagem):
    filas = env.sql("SELECT COUNT(*) FROM nfe.documento_fiscal_fila")[0][0]
    expect(call(env.c, "pedido.gerardocumento", data), "error", mensagem)
    assert env.sql("SELECT COUNT(*) FROM nfe.documento_fiscal_fila")[0][0] == filas
