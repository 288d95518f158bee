"""An MDF-e module's server over its own migrated tenant copy, its fiscal
service a stub, and what its tests share: a draft manifest, an emission ready
to send, the stub's paths and the CIOT's request.

    from mdfe_fixtures import emissao, env, mdfe_env  # noqa: F401  (fixtures)
"""

import json
import re
from types import SimpleNamespace

import pytest

import velmar
from conftest import clone_when_free
from fiscal_docs import mdfe_chave_da_descricao as chave_da_descricao
from tordix_stub import Autoridade, TordixStub


CERT = "Q0VSVElGSUNBRE8tQTE="


@pytest.fixture(scope="module")
def mdfe_env(pg, migrated_template, server_binary):
    """A server on a private migrated tenant whose TORDIX_URL is a stub, the demo
    administrator signed into company 1, and a superuser connection."""
    stub = TordixStub()
    t = clone_when_free(pg, migrated_template)
    db = velmar.pg_connect(dbname=t["db"])
    with db.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = %s, pwdcert = 'senha', operacional = 'false' "
                    "WHERE cod = 1", (CERT,))
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url})
    srv.start()
    c = velmar.sign_in(srv, t)
    yield SimpleNamespace(c=c, srv=srv, stub=stub, db=db, tenant=t)
    c.close()
    srv.cleanup()
    stub.close()
    db.close()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(mdfe_env):
    mdfe_env.stub.reset()
    q(mdfe_env, "TRUNCATE mdfe.mdfe CASCADE")
    q(mdfe_env, "DELETE FROM fiscal.documento WHERE tipo = 'MDFE'")
    q(mdfe_env, "TRUNCATE cte.cte CASCADE")
    return mdfe_env


def q(env, statement, args=None):
    return velmar.sql(env.db, statement, args)


def manifesto(env, **cols):
    """One mdfe.mdfe row of company 1 unless `idemp` says otherwise; its id."""
    cols.setdefault("idemp", 1)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return q(env, f"INSERT INTO mdfe.mdfe ({names}) VALUES ({marks}) RETURNING id", list(cols.values()))[0][0]


def linha(env, id_, *cols):
    return q(env, f"SELECT {', '.join(cols)} FROM mdfe.mdfe WHERE id = %s", (id_,))[0]


def server_log(env):
    return "".join(p.read_text(encoding="utf-8", errors="replace") for p in env.srv.logs_dir.glob("*_server.log"))


ENVIAR = "/api/v1/mdfe/enviar"


CONSULTAR = "/api/v1/mdfe/consultar"


CANCELAR = "/api/v1/mdfe/cancelar"


ENCERRAR = "/api/v1/mdfe/encerrar"


CHAVE = "51240511222333000181580010000000071123456780"


@pytest.fixture
def emissao(env):
    """Company 1 with its address, a municipality row matching its town only
    once accents and case are dropped, and SMTP settings."""
    q(env, "DELETE FROM geral.muncp WHERE cod IN (5103403, 3550308)")
    q(env, "INSERT INTO geral.muncp (cod, codest, nome) VALUES (5103403, 'MT', ' Cuiaba '), (3550308, 'SP', 'Cuiaba')")
    q(env, "UPDATE public.empresa SET cnpj = '11.222.333/0001-81', insc_estadual = '123', nome = 'Velmar Transportes', "
           "fantazia = 'Velmar', ender = 'Rua A', numero = '10', bairro = 'Centro', cep = '78000000', uf = 'MT', "
           "tel = '6533330000', cidade = 'CUIABÁ', codmuncp = 999, email_smtp = 'smtp.velmar.test', "
           "email_smtpport = '465', email_smtpuser = 'fiscal', email_smtppasswd = 'segredo-smtp', "
           "email_smtpssl = NULL WHERE cod = 1")
    return env


def filhos(env, id_, tabela, colunas, linhas):
    for valores in linhas:
        marks = ", ".join(["%s"] * (len(colunas) + 1))
        q(env, f"INSERT INTO mdfe.{tabela} (idmdfe, {', '.join(colunas)}) VALUES ({marks})", (id_, *valores))


CHAVE_NFE = "51240511222333000181550010000000421000000426"


def autoridade_mdfe():
    """The authority of MDF-e: registers the NF-e keys a manifest was sent
    with, under the key its description gives (the access key's rule), and
    is asked under the key the status query names."""
    return Autoridade("chMDFe", chave_envio=lambda b: chave_da_descricao(b["ini_mdfe"]),
                      chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nchNFe=(.*?)\r\n", b["ini_mdfe"]))


INICIAL_AUTORIZADO = dict(status="A", cstat=100, chavemdfe=CHAVE, chmdfe=CHAVE, protocolo="P1", nprot="P1",
                          situacao="AUTORIZADO", xmotivo="Autorizado o uso")


GERAR = "/api/v1/mdfe/gerar-ciot"


HASH = "hash-do-integrador-0123"


OPERACAO = {"transporte": "contratado", "contratado": {"cpf": "12345678909"}, "valor": 1500.5}


def config(env, provider="acbr", hash_=HASH):
    q(env, "INSERT INTO mdfe.efrete_config (idemp, ambiente, url, hash_integrador, provider) "
           "VALUES (1, 'producao', 'https://efrete.test/api', %s, %s)", (hash_, provider))


def dados(env, id_, operacao=OPERACAO):
    q(env, "INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao) VALUES (1, %s, %s::jsonb)",
      (id_, json.dumps(operacao)))
