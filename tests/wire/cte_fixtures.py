"""A CT-e module's server over its own migrated tenant copy, its fiscal
service a stub, and what its tests share: the rows a CT-e needs, the stub's
paths, a complete emission's request and the state a CT-e is left in.

    from cte_fixtures import CHAVE, ENVIAR, em, env, modulo  # noqa: F401  (fixtures)
"""

import contextlib
import re
import threading

import pytest

import velmar
from conftest import clone_when_free
from fiscal_docs import chave as chave_com_dv
from tordix_stub import Autoridade, ok, servidor_fiscal


# The members "cte.criar" needs for the NOT NULL numeric columns of cte.cte.
NUMERICOS = {"valor_total": "150,00", "valor_receber": "150.00", "tipo_servico": "0", "tomador_servico": "3",
             "quantidade": "10", "icms_aliquota": "12", "icms_valor": "18", "ppis": "0", "pcofins": "0"}


@pytest.fixture(scope="module")
def modulo(pg, migrated_template, server_binary):
    """A server over a migrated tenant copy whose fiscal service is a stub; company 1
    signed in; a superuser connection to the copy."""
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as m:
        yield m


def limpar(m):
    """The module's copy without CT-e nor voidings' holds, with the three towns the tests use and company 1
    not operational; the stub without scripts."""
    q(m, "DELETE FROM cte.cte")
    q(m, "DELETE FROM fiscal.documento WHERE tipo = 'CTE'")
    q(m, "DELETE FROM nfe.faixa_em_inutilizacao")
    q(m, "DELETE FROM geral.muncp WHERE cod IN (3550308, 3304557, 3509502)")
    q(m, "INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'SÃO PAULO'), "
         "(3304557, 'RJ', 'RIO DE JANEIRO'), (3509502, 'SP', 'CAMPINAS')")
    q(m, "UPDATE public.empresa SET operacional = 'false' WHERE cod = 1")
    m.stub.reset()
    return m


@pytest.fixture
def env(modulo):
    return limpar(modulo)


def q(env, statement, args=None):
    return velmar.sql(env.sql, statement, args)


def call(env, command, **data):
    return velmar.call(env.c, command, data, timeout=15)


def cte_row(env, idemp=1, **cols):
    """Inserts a CT-e straight into the table; returns its id."""
    cols = dict({"idemp": idemp}, **cols)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return q(env, f"INSERT INTO cte.cte ({names}) VALUES ({marks}) RETURNING id", list(cols.values()))[0][0]


# An NF-e a CT-e carries: a valid access key.
CHAVE_NFE = "35260111222333000181550010000001231000000120"

FAMILIAS = [
    # family, members inserted (as text), a typed member, columns read back, member -> list key
    ("documento", {"tp_doc": "00", "chave": CHAVE_NFE, "serie": "1", "numero": "123", "data_emissao": "2026-01-02",
                   "valor_total": "1.234,56", "peso_bruto": "10.5"}, "valor_total",
     {"tp_doc": "00", "chave": CHAVE_NFE, "serie": "1", "numero": "123", "data_emissao": "2026-01-02 00:00:00",
      "valor_total": "1234.56", "peso_bruto": "10.5000"}),
    ("veiculo", {"tipo": "02", "placa": "ABC1D23", "tara": "1500", "capacidade_kg": "8000", "capacidade_m3": "30",
                 "uf": "SP", "proprietario_rntrc": "12345678", "proprietario_nome": "Dono",
                 "proprietario_cpf_cnpj": "123", "proprietario_ie": "ISENTO", "proprietario_uf": "MG"}, "tara",
     {"tipo": "02", "placa": "ABC1D23", "uf": "SP", "tara": 1500.0, "capacidade_kg": 8000.0,
      "capacidade_m3": 30.0, "proprietario_rntrc": "12345678", "proprietario_nome": "Dono",
      "proprietario_cpf_cnpj": "123", "proprietario_ie": "ISENTO", "proprietario_uf": "MG"}),
    # The owner's CNPJ typed with its mask or in lower case is stored as its 14 characters in capitals.
    ("veiculo", {"tipo": "02", "placa": "ABC1D23", "tara": "1500", "capacidade_kg": "8000", "capacidade_m3": "30",
                 "uf": "SP", "proprietario_rntrc": "12345678", "proprietario_nome": "Dono",
                 "proprietario_cpf_cnpj": "12.abc.345/01de-35", "proprietario_ie": "ISENTO", "proprietario_uf": "MG"},
     "tara",
     {"tipo": "02", "placa": "ABC1D23", "uf": "SP", "tara": 1500.0, "capacidade_kg": 8000.0,
      "capacidade_m3": 30.0, "proprietario_rntrc": "12345678", "proprietario_nome": "Dono",
      "proprietario_cpf_cnpj": "12ABC34501DE35", "proprietario_ie": "ISENTO", "proprietario_uf": "MG"}),
    ("condutor", {"nome": "Motorista", "cpf": "12345678901"}, None, {"nome": "Motorista", "cpf": "12345678901"}),
    ("componente", {"nome": "FRETE", "valor": "150,75"}, "valor", {"nome": "FRETE", "valor": 150.75}),
    ("seguro", {"resp_seg": "4", "nome_seg": "Seguradora", "apol_seg": "AP1", "averbacao": "AV1"}, None,
     {"resp_seg": "4", "nome_seg": "Seguradora", "seguradora_cnpj": "", "apol_seg": "AP1", "averbacao": "AV1"}),
]


ENVIAR = "/api/v1/cte/enviar"


GERAR = "/api/v1/cte/gerar-xml"


CONSULTAR = "/api/v1/cte/consultar"


CANCELAR = "/api/v1/cte/cancelar"


CCE = "/api/v1/cte/cce"


INUTILIZAR = "/api/v1/cte/inutilizar"


# 44 digits whose numeric code (digits 36 to 43) is 12345678.
CHAVE = "35" + "2603" + "11222333000181" + "57" + "001" + "000000010" + "1" + "12345678" + "5"


# A CT-e that passes every emission check.
COMPLETO = dict(
    serie="1", numero=10, cfop="5353", natureza_carga="Frete de carga", data_emissao="2026-03-05 14:07:09",
    tipo_emissao="1", tipo_cte="1", ambiente=2, valor_total="150.50", valor_receber="140.00",
    remetente_razao_social="Alfa Cargas", remetente_cpf_cnpj="12345678000190", remetente_ie="111",
    remetente_endereco="Rua A", remetente_numero="1", remetente_bairro="Bairro A", remetente_cod_municipio="3550308",
    remetente_municipio="SÃO PAULO", remetente_cep="0100-100", remetente_uf="SP",
    destinatario_razao_social="Beta Comércio", destinatario_cpf_cnpj="98765432000155", destinatario_ie="222",
    destinatario_endereco="Av B", destinatario_numero="200", destinatario_bairro="Bairro B",
    destinatario_cod_municipio="3304557", destinatario_municipio="RIO DE JANEIRO", destinatario_cep="20040002",
    destinatario_uf="RJ", destinatario_email="beta@cliente.demo",
    icms_situacao_tributaria="00", icms_aliquota="12", icms_valor="18.06", produto_predominante="Caixas",
    quantidade="10", und_quantidade="01", cmun_ini="3550308", xmun_ini="SÃO PAULO", uf_ini="SP", cmun_fim="",
    xmun_fim="RIO DE JANEIRO", uf_fim="RJ", rntrc=" 1234567")


def chave_do_ini(ini):
    """The key the fiscal service gives the CT-e a description describes: its series, number and numeric code."""
    def campo(nome):
        return re.search(r"\r\n" + nome + r"=(\d*)\r\n", ini).group(1)
    return chave_com_dv("35" + "2603" + "11222333000181" + "57" + campo("serie").zfill(3) + campo("nCT").zfill(9)
                        + "1" + campo("cCT"))


def xml_assinado(chave):
    return f'<CTe xmlns="http://www.portalfiscal.inf.br/cte"><infCte Id="CTe{chave}" versao="4.00"/></CTe>'


def gerar_xml(request):
    """The service signing a CT-e's description: the signed XML with its key."""
    return ok({"xmlAssinado": xml_assinado(chave_do_ini(request.json["ini_cte"]))})


def gerada(env):
    """The key and signed XML the last emission recorded before sending."""
    chave = chave_do_ini(env.stub.last("POST", GERAR).json["ini_cte"])
    return chave, xml_assinado(chave)


def assina_sob(env, chave):
    """The service signs every description under `chave`: the key an emission sends and its answer names."""
    env.stub.script("POST", GERAR, ok({"xmlAssinado": xml_assinado(chave)}))


def emissor(env):
    """The CT-e module's copy with the emitter's full address and no e-mail settings; the
    service signs every description it is given."""
    q(env, "UPDATE public.empresa SET codmuncp = 3550308, regime = 1, cep = '01001-000', numero = 100,"
           " email_smtp = NULL, email_smtpport = NULL, email_smtpuser = NULL, email_smtppasswd = NULL,"
           " email_smtpssl = NULL, cert_base64 = NULL, pwdcert = NULL WHERE cod = 1")
    env.stub.script("POST", GERAR, gerar_xml)
    return env


@pytest.fixture
def em(env):  # noqa: F811
    return emissor(env)


def completo(env, documento=True, **cols):
    """A CT-e that passes the emission checks (one document without a key)."""
    cte_id = cte_row(env, **dict(COMPLETO, **cols))
    if documento:
        q(env, "INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES (%s, '00', '', '5')", (cte_id,))
    return cte_id


def com_indice(env, cte_id):
    q(env, "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, status_fiscal)"
           " VALUES (1, 'CTE', 57, %s, 'RASCUNHO')", (cte_id,))
    return cte_id


def estado(env, cte_id):
    return q(env, "SELECT status, situacao, chave_acesso, protocolo_autorizacao, cstat, msnstat, xml_cte_original,"
                  " xml_autorizado FROM cte.cte WHERE id = %s", (cte_id,))[0]


def indice_status(env, cte_id):
    return q(env, "SELECT status_fiscal, possui_xml FROM fiscal.documento WHERE tipo = 'CTE'"
                  " AND id_documento = %s", (cte_id,))


DOCUMENTO = dict(tp_doc="00", chave="", serie="1", valor_total="10.00", peso_bruto="1.000")


def mudancas_do_cte(cte_id, doc_id):
    """Every kind of change a second station may try on the CT-e: its lists and its header."""
    return [
        ("cte.documento.inserir", dict(DOCUMENTO, id_cte=cte_id, numero="202")),
        ("cte.documento.atualizar", dict(DOCUMENTO, id=doc_id, numero="203")),
        ("cte.documento.excluir", dict(id=doc_id)),
        ("cte.veiculo.inserir", dict(FAMILIAS[1][1], id_cte=cte_id)),
        ("cte.salvar", dict(NUMERICOS, id=cte_id)),
        ("cte.excluir", dict(id=cte_id)),
    ]


@contextlib.contextmanager
def durante_o_envio(em, cte_id, porta):
    """A second station while "cte.enviar" of `cte_id` waits at the authority,
    whose answer `porta` holds: yields the station and the emission's reply
    (filled once it comes); on leaving, lets the answer go and waits for it."""
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(em, "cte.enviar", id=cte_id)))
    t.start()
    outro = velmar.sign_in(em.srv, em.t)
    try:
        em.stub.wait_for(1, "POST", ENVIAR)
        yield outro, reply
    finally:
        porta.set()
        t.join(60)
        outro.close()


def autoridade_cte():
    """The authority of CT-e: registers the documents an emission carried under the key of its description."""
    return Autoridade("chCTe", chave_envio=lambda b: chave_do_ini(b["ini_cte"]),
                      chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nnumero=(.*?)\r\n", b["ini_cte"]), cstat_texto=True)


def registrado_pela_consulta(em, sefaz, cte_id):
    """The CT-e as the status query leaves it: exactly what the authority registered, its mark gone."""
    [(chave, documentos)] = sefaz.registrados.items()
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, Autoridade.protocolo(chave), 100)
    assert [n for (n,) in q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s ORDER BY id",
                            (cte_id,))] == documentos
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    assert em.stub.count("POST", ENVIAR) == 1
