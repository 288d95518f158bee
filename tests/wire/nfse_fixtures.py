"""An NFS-e module's server over its own migrated tenant copy, its fiscal
service a stub, and what the NFS-e tests share: a draft, the month's tax
rate, a send, an issued NFS-e and the municipality's answer.

    from nfse_fixtures import draft, env, issued, nfse_env  # noqa: F401  (fixtures)
"""

from types import SimpleNamespace

import pytest

import velmar
from conftest import clone_when_free
from tordix_stub import TordixStub, ok
from velmar import call


ENVIAR, CANCELAR, CONSULTAR = "/api/v1/nfse/enviar-lote", "/api/v1/nfse/cancelar", "/api/v1/nfse/consultar"


CERT, CERT_SENHA = "Q0VSVC1ORlNF", "senha-do-certificado"


NFSE_LOGIN, NFSE_SENHA = "login-prefeitura", "senha-da-prefeitura-9f3"


AUTORIZADA = {"numero_nfse": "2024000123", "protocolo": "PROT-77", "codigo_verificacao": "AB12CD",
              "chave_nfse": "CHAVE-NFSE-1", "xml_nfse": "<CompNfse>1</CompNfse>"}


@pytest.fixture(scope="module")
def nfse_env(pg, migrated_template, server_binary):
    t = clone_when_free(pg, migrated_template)
    stub = TordixStub()
    velmar.sql(t, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, codmuncp = 3550308,"
                  " nfse_login = %s, nfse_senha = %s, nfse_regime = NULL, operacional = 'false' WHERE cod = 1",
               (CERT, CERT_SENHA, NFSE_LOGIN, NFSE_SENHA))
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url})
    srv.start()
    c = velmar.sign_in(srv, t)
    yield SimpleNamespace(c=c, srv=srv, stub=stub, tenant=t)
    c.close()
    srv.cleanup()
    stub.close()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(nfse_env):
    nfse_env.stub.reset()
    for statement in ("DELETE FROM nfse.nfse", "DELETE FROM fiscal.documento WHERE tipo = 'NFSE'",
                      "DELETE FROM fiscal.config_tributaria_mensal"):
        velmar.sql(nfse_env.tenant, statement)
    return nfse_env


def db(env, statement, args=None):
    return velmar.sql(env.tenant, statement, args)


def criar(env, **data):
    return call(env.c, "nfse.criar", data)


def tributacao(env, competencia="2024-03", percentual_iss=2, regime="NAO_RETER", **extra):
    r = call(env.c, "tributacaomensal.salvar", dict(
        competencia=competencia, aliquota_efetiva_simples=6, percentual_iss=percentual_iss,
        regime_retencao=regime, fonte="Contabilidade", **extra))
    assert r["status"] == "success", r


def draft(env, **data):
    base = dict(dtamss="2024-03-07 10:00:00", tomador_razao="Tomador Ltda", tomador_cnpj="44555666000177",
                tomador_cpfcnpj="44555666000177", valorservicos=1234.56, basecalculo=1234.56,
                valorliquidonfse=1234.56)
    base.update(data)
    return criar(env, **base)["data"]["id"]


def enviar(env, nfse_id, **data):
    return call(env.c, "nfse.enviar", dict(id=nfse_id, **data), timeout=30)


def issued(env):
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
    assert enviar(env, nfse_id)["status"] == "success"
    env.stub.reset()
    return nfse_id
