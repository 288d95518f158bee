"""A server on its own tenant copy for the NF-e events and the XML resolver:
TORDIX_URL is a stub, [Fiscal] XmlDir a temporary folder, company 1 has a
certificate and SMTP settings.

    from nfe_eventos_fixtures import eventos_env, env, nova_nfe  # noqa: F401
"""

from types import SimpleNamespace

import pytest

import velmar
from tordix_stub import TordixStub

CERT = "Q0VSVElGSUNBRE8tQTE="
CERT_SENHA = "senha-do-certificado"
SMTP_SENHA = "segredo-smtp-9"
CHAVE = "35261211222333000181550010000001231000001234"


def nfeproc(chave=CHAVE, cstat=100, nprot="135260000000001"):
    return (f'<nfeProc versao="4.00"><NFe><infNFe Id="NFe{chave}"><ide><nNF>123</nNF></ide></infNFe></NFe>'
            f"<protNFe><infProt><chNFe>{chave}</chNFe><cStat>{cstat}</cStat><nProt>{nprot}</nProt>"
            f"</infProt></protNFe></nfeProc>")


def sign_in(srv, tenant):
    c = srv.connect(timeout=30)
    c.legacy_auth(tenant)
    r = c.call({"command": "auth.login", "data": {"login": "admin", "senha": "velmar2024", "empresa_cod": 1}})
    assert r["status"] == "success", r
    return c


@pytest.fixture(scope="module")
def eventos_env(pg, tenant_template, server_binary, tmp_path_factory):
    tenant = velmar.clone_tenant(pg, tenant_template)
    # [Fiscal] XmlDir holds one folder per tenant database; "fora" sits beside
    # this tenant's folder, where another tenant's would be.
    xmlroot = tmp_path_factory.mktemp("xmldir")
    xmldir = xmlroot / tenant["db"]
    (xmldir / "notas").mkdir(parents=True)
    (xmlroot / "fora").mkdir()
    stub = TordixStub()
    sql = velmar.pg_connect(dbname=tenant["db"])
    with sql.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, operacional = 'false',"
                    " email_smtp = 'smtp.empresa.test', email_smtpport = '465', email_smtpuser = 'nfe@empresa.test',"
                    " email_smtppasswd = %s, email_smtpssl = true WHERE cod = 1", (CERT, CERT_SENHA, SMTP_SENHA))
        cur.execute("SELECT COALESCE(fantazia, nome, '') FROM public.empresa WHERE cod = 1")
        nome = cur.fetchone()[0]
    srv = velmar.server_for(tenant, env={"TORDIX_URL": stub.url}, binary=server_binary,
                            ini={"Fiscal": {"XmlDir": str(xmlroot)}})
    srv.start()
    c = sign_in(srv, tenant)
    yield SimpleNamespace(srv=srv, c=c, stub=stub, sql=sql, tenant=tenant, xmldir=xmldir, empresa_nome=nome)
    c.close()
    srv.cleanup()
    stub.close()
    sql.close()
    velmar.drop_tenant(pg, tenant)


@pytest.fixture
def env(eventos_env):
    eventos_env.stub.reset()
    return eventos_env


def nova_nfe(env, empresa=1, indice=False, **cols):
    """An NF-e row of `empresa` with the given columns; with `indice`, its index row too."""
    cols = dict({"idemp": empresa, "tpamb": 2, "mod": "55", "serie": 1, "nnf": 123, "situacao": "Autorizada",
                 "status": "A"}, **cols)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    with env.sql.cursor() as cur:
        cur.execute(f"INSERT INTO nfe.nfe ({names}) VALUES ({marks}) RETURNING id", list(cols.values()))
        nfe_id = cur.fetchone()[0]
        if indice:
            cur.execute("INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, status_fiscal)"
                        " VALUES (%s, 'NFE', 55, %s, 'AUTORIZADO')", (empresa, nfe_id))
    return nfe_id


def linha(env, statement, *args):
    with env.sql.cursor() as cur:
        cur.execute(statement, args)
        return cur.fetchone()


def linhas(env, statement, *args):
    with env.sql.cursor() as cur:
        cur.execute(statement, args)
        return cur.fetchall()


def call(env, command, data, timeout=30):
    return velmar.call(env.c, command, data, timeout=timeout)


def registros(env):
    """Everything the server logged so far (log files and console)."""
    texts = [env.srv.stdout_text()]
    if env.srv.logs_dir.exists():
        texts += [p.read_text(errors="replace") for p in sorted(env.srv.logs_dir.rglob("*")) if p.is_file()]
    return "\n".join(texts)


def rascunho_descritivel(env, **cols):
    """An NF-e of company 1 that the INI description accepts: one plain item."""
    nfe_id = nova_nfe(env, **dict(dict(demi="2026-12-10", cnf=10000001, cli_nome="Cliente",
                                       cli_cnpjcpf="12345678909", indiedest=9), **cols))
    with env.sql.cursor() as cur:
        cur.execute("INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, cst, qtda, vunit, vtot)"
                    " VALUES (%s, 1, 'Item', 102, 1, 10, 10)", (nfe_id,))
    return nfe_id
