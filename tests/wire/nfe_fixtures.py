"""An NF-e module's server over its own tenant copy, its fiscal service a
stub, and what the NF-e transmission tests share: drafts and signed NF-e of
company 1, the stub's paths, the key, protocol and XML the authority answers.

    from nfe_fixtures import CHAVE, TRANSMITIR, assinada, env, modulo  # noqa: F401  (fixtures)
"""

import re

import pytest

import velmar
from tordix_stub import Autoridade, servidor_fiscal


ASSINAR = "/api/v1/fiscal/assinar"


TRANSMITIR = "/api/v1/fiscal/transmitir"


CONSULTAR = "/api/v1/nfe/consultar"


CERT = "Q0VSVElGSUNBRE8tQTE="


CERT_SENHA = "senha-do-certificado"


CHAVE = "35260311222333000181550010000000421123456781"


OUTRA_CHAVE = "35260311222333000181550010000000421876543219"


PROT = "135260000012345"


ASSINADO = f'<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe{CHAVE}" versao="4.00"/></NFe>'


PROC = (f'<nfeProc versao="4.00">{ASSINADO}<protNFe><infProt><chNFe>{CHAVE}</chNFe><nProt>{PROT}</nProt>'
        f'<cStat>100</cStat></infProt></protNFe></nfeProc>')


COLUNAS = "situacao, idnfe, nprot, cstat, msnstat, tpamb, nfexml, xml_assinado, dtaaut IS NOT NULL"


@pytest.fixture(scope="module")
def modulo(pg, tenant_template, server_binary):
    """A server over its own tenant copy whose fiscal service is a stub; company 1
    (homologation, with a certificate and CSC) signed in."""
    # Eleven outside calls per tenant: the ten transmissions at once below
    # all fit within its ten at one service.
    with servidor_fiscal(pg, velmar.clone_tenant(pg, tenant_template), server_binary,
                         ini={"Server": {"TenantOutsideMax": 11}}) as m:
        yield m


@pytest.fixture
def env(modulo):
    modulo.stub.reset()
    q(modulo, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, idcsc = '000001', csc = 'CSC-TOKEN',"
              " operacional = 'false' WHERE cod IN (1, 2)", (CERT, CERT_SENHA))
    return modulo


def q(env, statement, args=None):
    return velmar.sql(env.sql, statement, args)


def nfe(env, empresa=1, mod="55", tpamb=2, situacao="Em Digitação", indice="RASCUNHO", **cols):
    """An NF-e row (number 42, total 150.00) with its index row when `indice` is given."""
    cols = dict(dict(idemp=empresa, mod=mod, tpamb=tpamb, situacao=situacao, serie=1, nnf=42, vl_doc=150,
                     cstat=0, msnstat=""), **cols)
    nfe_id = q(env, f"INSERT INTO nfe.nfe ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))})"
                    " RETURNING id", tuple(cols.values()))[0][0]
    if indice:
        q(env, "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, status_fiscal)"
               " VALUES (%s, %s, %s, %s, %s)", (empresa, "NFCE" if mod == "65" else "NFE", int(mod), nfe_id, indice))
    return nfe_id


def assinada(env, **cols):
    """A signed NF-e: its signed XML stored, situation 'Assinada', index ASSINADO."""
    q(env, "ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT")
    return nfe(env, **dict(dict(situacao="Assinada", indice="ASSINADO", xml_assinado=ASSINADO), **cols))


def linha(env, nfe_id):
    return q(env, f"SELECT {COLUNAS} FROM nfe.nfe WHERE id = %s", (nfe_id,))[0]


def vez(env, nfe_id):
    """The claims on a document's transmission (owner, taken at)."""
    return q(env, "SELECT dono, desde FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,))


def indice(env, nfe_id):
    return q(env, "SELECT status_fiscal, numero, chave, protocolo, valor_total FROM fiscal.documento"
                  " WHERE id_documento = %s AND tipo IN ('NFE', 'NFCE')", (nfe_id,))[0]


AUTORIZADA = ("Autorizada", CHAVE, PROT)


def item(env, nfe_id, nome="Parafuso"):
    return q(env, "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, cst, qtda, vunit, vtot)"
                  " VALUES (%s, 5, %s, 102, 1, 10, 10) RETURNING id", (nfe_id, nome))[0][0]


def itens(env, nfe_id):
    return [n for (n,) in q(env, "SELECT nomeprd FROM nfe.nfeprod WHERE idnfe = %s ORDER BY id", (nfe_id,))]


def autoridade_nfe():
    """The authority of NF-e: registers the signed XML a transmission carried, under its key."""
    def chave_do_xml(body):
        return re.search(r'Id="NFe(\d{44})"', body["xml_assinado"]).group(1)
    return Autoridade("chNFe", chave_envio=chave_do_xml, chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: b["xml_assinado"])


def rascunho(env, **cols):
    """A draft the INI writer accepts: number, series, issue date and one item
    (CSOSN 102 of the Simples issuer)."""
    nfe_id = nfe(env, **dict(dict(demi="2026-03-05", natop="Venda", cli_nome="Cliente Teste"), **cols))
    q(env, "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, ncm, cst, cfop, und, qtda, vunit, vtot)"
           " VALUES (%s, 1, 'Produto', '61091000', 102, 5102, 'UN', 1, 150, 150)", (nfe_id,))
    return nfe_id


XML_ASSINADO_SERVICO = f'<NFe><infNFe Id="NFe{OUTRA_CHAVE}" versao="4.00"/><Signature/></NFe>'
