"""The CNPJ in what the server writes for the fiscal service: the NF-e
description and the number voiding carry it as its 14 characters without
mask, the letters of an alphanumeric CNPJ kept in capitals, whatever mask or
case the registers hold; a referenced NF-e key whose issuer CNPJ holds letters
is taken by the same key rule as the import. (The CT-e, MDF-e and NFS-e
descriptions are checked in their own files.)"""

import re

import pytest

from fiscal_docs import chave, cnpj
from nfe_eventos_fixtures import call, env, eventos_env, linha, rascunho_descritivel  # noqa: F401  (fixtures)
from tordix_stub import ok

ASSINAR = "/api/v1/fiscal/assinar"
DANFE = "/api/v1/nfe/danfe"
INUTILIZAR = "/api/v1/nfe/inutilizar"

ALFA = "12ABC34501DE35"  # the RFB's own example


def ini_valor(ini, secao, chave_ini):
    m = re.search(r"^\[" + re.escape(secao) + r"\]\r\n(.*?)(?=^\[|\Z)", ini, re.S | re.M)
    assert m, (secao, ini)
    v = re.search(r"^" + re.escape(chave_ini) + r"=(.*?)\r$", m.group(1), re.M)
    return v.group(1) if v else None


@pytest.fixture
def empresa_cnpj(env):
    """Sets company 1's stored CNPJ for one test and puts the old one back."""
    antigo = linha(env, "SELECT cnpj FROM public.empresa WHERE cod = 1")[0]

    def definir(valor):
        with env.sql.cursor() as cur:
            cur.execute("UPDATE public.empresa SET cnpj = %s WHERE cod = 1", (valor,))
    yield definir
    definir(antigo)


def descricao(env, nfe_id):
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0="}, "Prévia"))
    r = call(env, "nfe.danfe", {"nfe_id": nfe_id, "previa": True})
    assert r["status"] == "success", r
    return env.stub.last("POST", DANFE).json


@pytest.mark.parametrize("guardado,escrito", [
    ("11.222.333/0001-81", "11222333000181"),
    ("11222333000181", "11222333000181"),
    (ALFA, ALFA),
    ("12.ABC.345/01DE-35", ALFA),
    ("12.abc.345/01de-35", ALFA),
])
def test_nfe_ini_e_inutilizacao_levam_o_cnpj_sem_mascara(env, empresa_cnpj, guardado, escrito):
    empresa_cnpj(guardado)
    nfe_id = rascunho_descritivel(env, situacao="Em Digitação", cli_cnpjcpf=guardado, trans_frete=0,
                                  trans_nome="Transportes X", trans_cnpjcpf=guardado)
    body = descricao(env, nfe_id)
    ini = body["nfexml"]
    assert ini_valor(ini, "Emitente", "CNPJCPF") == escrito
    assert ini_valor(ini, "Destinatario", "CNPJCPF") == escrito
    assert ini_valor(ini, "Transportador", "CNPJCPF") == escrito
    assert body["cnpj"] == escrito

    env.stub.script("POST", INUTILIZAR, ok({"cStat": 102, "xMotivo": "Inutilização homologada", "nProt": "9"}))
    r = call(env, "nfe.inutilizar", {"num_inicial": 41, "serie": 1, "motivo": "Falha do sistema ao numerar"})
    assert r["status"] == "success", r
    assert env.stub.last("POST", INUTILIZAR).json["cnpj"] == escrito


def test_inutilizacao_com_cnpj_informado(env):
    env.stub.script("POST", INUTILIZAR, ok({"cStat": 102, "xMotivo": "Inutilização homologada", "nProt": "9"}))
    for informado in ("12.abc.345/01de-35", "12ABC34501DE35"):
        r = call(env, "nfe.inutilizar", {"num_inicial": 7, "serie": 1, "motivo": "Falha do sistema ao numerar",
                                         "cnpj": informado})
        assert r["status"] == "success", r
        assert env.stub.last("POST", INUTILIZAR).json["cnpj"] == ALFA


# An NF-e key of an issuer with an alphanumeric CNPJ: letters in the 7th to 20th characters.
REF_ALFA = chave("3526" + "12" + cnpj("98XYZ76501GH") + "55" + "001" + "000000123" + "1" + "12345678")
REF_NUM = chave("35261211222333000181" + "55" + "001" + "000000124" + "1" + "87654321")


def test_chave_referenciada_com_cnpj_alfanumerico(env):
    assert not REF_ALFA[6:20].isdigit()
    aceitas = [(REF_ALFA, REF_ALFA), (REF_ALFA.lower(), REF_ALFA), (REF_NUM, REF_NUM)]
    for refnfe, escrita in aceitas:
        nfe_id = rascunho_descritivel(env, situacao="Em Digitação", refnfe=refnfe)
        env.stub.script("POST", ASSINAR, ok({"xml_assinado": "<NFe/>"}, "Assinado"))
        r = call(env, "nfe.assinar", {"nfe_id": nfe_id})
        assert r["status"] == "success", (refnfe, r)
        assert ini_valor(env.stub.last("POST", ASSINAR).json["xml"], "NFRef001", "refNFe") == escrita

    antes = env.stub.count("POST", ASSINAR)
    errado = REF_ALFA[:43] + str((int(REF_ALFA[43]) + 1) % 10)
    letra_fora = "A" + REF_ALFA[1:]
    recusadas = [
        (errado, f"Chave da NF-e referenciada inválida: {errado} (dígito verificador incorreto)"),
        (letra_fora, "Chave da NF-e referenciada inválida: use somente números"),
        (REF_ALFA[:20] + "5X" + REF_ALFA[22:], "Chave da NF-e referenciada inválida: use somente números"),
    ]
    for refnfe, mensagem in recusadas:
        nfe_id = rascunho_descritivel(env, situacao="Em Digitação", refnfe=refnfe)
        r = call(env, "nfe.assinar", {"nfe_id": nfe_id})
        assert (r["status"], r["message"]) == ("error", "Erro ao gerar INI: " + mensagem), r
        assert linha(env, "SELECT situacao FROM nfe.nfe WHERE id = %s", nfe_id) == ("Em Digitação",)
    assert env.stub.count("POST", ASSINAR) == antes


# The recipient's and the carrier's CPF/CNPJ as an NF-e draft stores them, and
# the fiscal listing with it: (typed, recipient stored, carrier stored). A CPF
# keeps the recipient's text as typed; the carrier's document loses its mask.
DOCUMENTOS_RASCUNHO = [
    ("12.abc.345/01de-35", ALFA, ALFA),
    ("12abc34501de35", ALFA, ALFA),
    ("11.222.333/0001-81", "11222333000181", "11222333000181"),
    ("123.456.789-09", "123.456.789-09", "12345678909"),
]


def test_rascunho_guarda_documentos_sem_mascara(env):
    def guardados(nfe_id):
        return linha(env, "SELECT n.cli_cnpjcpf, n.trans_cnpjcpf, d.cpf_cnpj FROM nfe.nfe n"
                          " JOIN fiscal.documento d ON d.id_documento = n.id AND d.tipo IN ('NFE', 'NFCE')"
                          " AND d.empresa = n.idemp WHERE n.id = %s", nfe_id)

    for digitado, destinatario, transportador in DOCUMENTOS_RASCUNHO:
        r = call(env, "nfe.inserir", {"cli_nome": "Cliente", "cli_cnpjcpf": digitado, "trans_cnpjcpf": digitado})
        assert r["status"] == "success", r
        nfe_id = r["data"]["id"]
        assert guardados(nfe_id) == (destinatario, transportador, destinatario), digitado

        r = call(env, "nfe.atualizar", {"nfe_id": nfe_id, "cli_nome": "Cliente", "cli_cnpjcpf": digitado.upper(),
                                        "trans_cnpjcpf": digitado.upper()})
        assert r["status"] == "success", r
        assert guardados(nfe_id) == (destinatario, transportador, destinatario), digitado
