"""A server on its own tenant copy for the NF-e events and the XML resolver:
TORDIX_URL is a stub, [Fiscal] XmlDir a temporary folder, company 1 has a
certificate and SMTP settings.

    from nfe_eventos_fixtures import eventos_env, env, nova_nfe  # noqa: F401
"""

import signal
from types import SimpleNamespace

import pytest

import velmar
from tordix_stub import TordixStub, ok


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


CCE = "/api/v1/nfe/cce"


CORRECAO = "Endereço do destinatário: Rua Nova, 10"


def cartas(env, nfe_id):
    r = call(env, "nfe.cce_listar", {"nfe_id": nfe_id})
    assert r["status"] == "success", r
    return r["message"], r["data"]["cartas"]


OUTRA = "Quantidade do item 1: 12 unidades"


def carta(env, nfe_id, correcao=CORRECAO):
    return call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": correcao, "nseq_evento": 0})


def listadas(env, nfe_id):
    message, rows = cartas(env, nfe_id)
    assert message == f"{len(rows)} carta(s) de correção"
    return [(c["num_evento"], c["xcorrecao"], c["status"]) for c in rows]


CONSULTAR = "/api/v1/nfe/consultar"


EVENTO_1 = {"tpEvento": "110110", "nSeqEvento": 1, "cStat": 135, "xMotivo": "Evento registrado e vinculado a NF-e",
            "dhEvento": "14/12/2026 09:30:00"}


TERCEIRA = "Peso bruto: 12,5 kg e não 15 kg"


def eventos_da_autoridade(sefaz, com_texto=False):
    """The NF-e's status answer listing the letters the authority registered."""
    def answer(request):
        with sefaz._lock:
            registradas = sorted(sefaz.registradas.items())
        eventos = [dict({"tpEvento": "110110", "nSeqEvento": n, "cStat": 135, "xMotivo": "Evento registrado",
                         "dhEvento": "14/12/2026 09:30:00"}, **({"xCorrecao": texto} if com_texto else {}))
                   for (chave, n), texto in registradas if chave == request.json.get("chave")]
        return ok({"cStat": 100, "xMotivo": "Autorizado o uso da NF-e", "nProt": "1", "eventos": eventos})
    return answer


def cce_morta(env, make_server, nfe_id, correcao, chamadas):
    """Sends a letter to a server of its own and kills it (SIGKILL) once the
    authority has been called `chamadas` times; returns the server, to restart."""
    srv = make_server(for_tenant=env.tenant, env={"TORDIX_URL": env.stub.url})
    c = velmar.sign_in(srv, env.tenant)
    try:
        c.send({"command": "nfe.cce", "token": c.token,
                "data": {"nfe_id": nfe_id, "correcao": correcao, "nseq_evento": 0}})
        env.stub.wait_for(chamadas, "POST", CCE)
        srv.stop(sig=signal.SIGKILL)
    finally:
        c.close()
    return srv
