"""Modules "pixconfig" and "cobrancapix": the PIX and SMTP settings of a
company, the monthly charge programmes, the monthly run and its resends.

E-mail goes out through the real curl to an SMTP stub on 127.0.0.1
(STARTTLS and AUTH, a throwaway test CA trusted through CURL_CA_BUNDLE).
The server's TMPDIR is a private folder, so that no message file may stay
behind unseen. Every outcome is read back from the tables and from what
reached the stub."""

import json
import os
import re
import stat
import textwrap
from types import SimpleNamespace

import pytest

import velmar
from acesso_fixtures import add_user, grant, md5
from conftest import clone_when_free
from smtp_stub import SmtpStub, TestCA
from velmar import call, expect, sql

pytestmark = pytest.mark.xdist_group("cobrancapix")

SENHA_SMTP = "S3nh@-smtp\"secreta"
CHAVE_1 = "financeiro@velmar.demo"
CHAVE_2 = "+5521999998888"
SEM_EMAIL = "Cliente sem email cadastrado"


@pytest.fixture(scope="module")
def mail(tmp_path_factory):
    ca = TestCA(tmp_path_factory.mktemp("smtp_ca"))
    stub = SmtpStub(ca)
    yield SimpleNamespace(ca=ca, stub=stub)
    stub.close()


@pytest.fixture(scope="module")
def pixenv(request, pg, server_binary, mail, tmp_path_factory):
    """A private tenant, a server over it (trusting the test CA, its own
    TMPDIR and a fake-curl folder that tests may put first on PATH) and the
    demo administrator signed into company 1."""
    tmp = tmp_path_factory.mktemp("eml")
    t = clone_when_free(pg, request.getfixturevalue("tenant_template"))
    srv = velmar.server_for(t, binary=server_binary,
                            env={"CURL_CA_BUNDLE": mail.ca.ca_file, "TMPDIR": str(tmp)})
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
        raise
    yield SimpleNamespace(c=c, tenant=t, server=srv, stub=mail.stub, tmp=tmp)
    c.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(pixenv):
    """Every test starts without settings, programmes or history."""
    t = pixenv.tenant
    sql(t, "DELETE FROM financeiro.tb_cobranca_pix")
    sql(t, "DELETE FROM financeiro.tb_cobranca_prog")
    sql(t, "DELETE FROM config.pix_configuracao")
    pixenv.stub.reset()
    yield pixenv
    assert os.listdir(pixenv.tmp) == [], "message files left behind"


def settings(env, idemp=1, **over):
    """Saves working settings of `idemp` pointing at the stub."""
    data = dict(idemp=idemp, pix_chave=CHAVE_1, pix_nome_titular="Velmar Demonstracao", pix_cidade="Sao Paulo",
                smtp_host="127.0.0.1", smtp_porta=env.stub.port, smtp_usuario="cobranca@velmar.demo",
                smtp_senha=SENHA_SMTP, smtp_ssl=True, smtp_remet_nome="Velmar Cobrança",
                smtp_remet_email="cobranca@velmar.demo")
    data.update(over)
    r = call(env.c, "pixconfig.salvar", data)
    assert r["status"] == "success", r
    return data


def customer(env, nome, email="", codemp=1, ativo=True, shared=False, nomefnt=None):
    return sql(env.tenant, "INSERT INTO geral.clientes (codemp, nome, nomefnt, email, ativo, cmpemp, stafisjrd)"
                           " VALUES (%s, %s, %s, %s, %s, %s, 'F') RETURNING cod",
               (codemp, nome, nomefnt, email or None, ativo, shared))[0][0]


def programme(env, cliente, vlr=1234.5, diavnc=10, client=None, **extra):
    r = call(client or env.c, "cobrancapix.novo", dict(idfav=str(cliente), tipfav="F", vlr=vlr, diavnc=diavnc, **extra))
    assert r["status"] == "success", r
    return r["data"]["id"]


def history(env, id_prog):
    return sql(env.tenant, "SELECT mesref, vlr::text, dtavnc, pix_txid, pix_enviado, pix_dtenvio IS NOT NULL,"
                           " email_dest, status, obs_erro FROM financeiro.tb_cobranca_pix WHERE id_prog = %s"
                           " ORDER BY mesref", (id_prog,))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def payload_of(message):
    """The copy-and-paste code of a charge e-mail, checked against its own CRC."""
    body = message.text.split("\r\n\r\n", 1)[1]
    start = body.index("Ou use o código copia e cola:")
    start = body.index(">", body.index("<div", start)) + 1
    code = body[start:body.index("</div>", start)]
    assert code[-8:-4] == "6304" and code[-4:] == "%04X" % crc16(code[:-4].encode()), code
    return code


EMV_ANS = set(range(0x20, 0x7F))


def emv_fields(text):
    """EMV merchant-presented TLV fields of `text`, read on their own: two
    digits of id, two of length, the value; every byte of the EMV
    alphanumeric-special set."""
    raw = text.encode("utf-8")
    assert set(raw) <= EMV_ANS, text
    fields, i = [], 0
    while i < len(raw):
        tag, size = raw[i:i + 2].decode(), raw[i + 2:i + 4].decode()
        assert tag.isdigit() and size.isdigit(), (text, i)
        value = raw[i + 4:i + 4 + int(size)]
        assert len(value) == int(size), (text, tag)
        fields.append((tag, value.decode()))
        i += 4 + int(size)
    return fields


def br_code(code):
    """A static PIX BR Code checked as a payer's app reads it: CRC16/CCITT-FALSE
    over all but its last four characters, the fields the central bank's
    profile asks for in their order and limits. Returns {id: value} with
    fields 26 and 62 as dicts of their own."""
    crc = 0xFFFF
    for b in code[:-4].encode():
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    assert code[-4:] == f"{crc:04X}", code
    fields = emv_fields(code)
    tags = [t for t, _ in fields]
    assert tags == ["00", "26", "52", "53", "54", "58", "59", "60", "62", "63"], tags
    f = dict(fields)
    assert f["00"] == "01" and f["52"] == "0000" and f["53"] == "986" and f["58"] == "BR"
    conta, extra = dict(emv_fields(f["26"])), dict(emv_fields(f["62"]))
    assert conta["00"] == "br.gov.bcb.pix" and conta["01"], conta
    assert re.fullmatch(r"[0-9]+\.[0-9]{2}", f["54"]) and float(f["54"]) > 0, f["54"]
    assert 1 <= len(f["59"]) <= 25 and 1 <= len(f["60"]) <= 15, f
    assert re.fullmatch(r"[A-Za-z0-9]{1,25}", extra["05"]), extra
    f["26"], f["62"] = conta, extra
    return f


def sign_in_as(env, login, empresa=1, **cols):
    """A new user without the settings right, who may enter company 1 but
    not company 2 (an inactive access row keeps the group rule out)."""
    user = add_user(env.tenant, login, md5("s"), **cols)
    grant(env.tenant, user, empresa)
    grant(env.tenant, user, 2, status=False)
    return velmar.sign_in(env.server, env.tenant, login=login, password="s", empresa=empresa)


# --- pixconfig -----------------------------------------------------------------------


def test_settings_created_empty_then_saved_with_cuts(env):
    r = call(env.c, "pixconfig.obter", {})
    row_id = sql(env.tenant, "SELECT id FROM config.pix_configuracao WHERE idemp = 1")[0][0]
    expect(r, "success", "Configuração obtida com sucesso", {"config": {
        "id": row_id, "idemp": 1, "pix_chave": "", "pix_nome_titular": "", "pix_cidade": "", "smtp_host": "",
        "smtp_porta": 587, "smtp_usuario": "", "smtp_senha": "", "smtp_ssl": True, "smtp_remet_nome": "",
        "smtp_remet_email": ""}})
    assert list(r["data"]["config"]) == ["id", "idemp", "pix_chave", "pix_nome_titular", "pix_cidade", "smtp_host",
                                         "smtp_porta", "smtp_usuario", "smtp_senha", "smtp_ssl", "smtp_remet_nome",
                                         "smtp_remet_email"]

    r = call(env.c, "pixconfig.salvar", {"pix_chave": "  " + CHAVE_1 + " ", "pix_nome_titular": "Ação" + "x" * 36,
                                         "pix_cidade": "São José dos Campos", "smtp_host": " smtp.velmar.demo ",
                                         "smtp_porta": 0, "smtp_usuario": "u", "smtp_senha": SENHA_SMTP,
                                         "smtp_ssl": False, "smtp_remet_nome": "V", "smtp_remet_email": "v@x"})
    expect(r, "success", "Configuração salva com sucesso", {"afetados": 1})
    assert sql(env.tenant, "SELECT pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta, smtp_senha,"
                           " smtp_ssl FROM config.pix_configuracao WHERE idemp = 1") == [
        (CHAVE_1, "Ação" + "x" * 21, "São José dos Ca", "smtp.velmar.demo", 587, SENHA_SMTP, False)]
    assert call(env.c, "pixconfig.obter", {})["data"]["config"]["smtp_senha"] == ""


@pytest.mark.parametrize("senha", [None, "", "   ", "********", "••••••"],
                         ids=["absent", "empty", "blank", "asterisks", "dots"])
def test_settings_masked_or_empty_password_keeps_stored(env, senha):
    settings(env)
    data = dict(pix_chave="nova@velmar.demo", pix_nome_titular="Velmar", pix_cidade="Campinas", smtp_host="h2")
    if senha is not None:
        data["smtp_senha"] = senha
    expect(call(env.c, "pixconfig.salvar", data), "success", "Configuração salva com sucesso", {"afetados": 1})
    assert sql(env.tenant, "SELECT pix_chave, smtp_host, smtp_senha FROM config.pix_configuracao") == [
        ("nova@velmar.demo", "h2", SENHA_SMTP)]
    expect(call(env.c, "pixconfig.salvar", dict(data, smtp_senha="outra")), "success",
           "Configuração salva com sucesso")
    assert sql(env.tenant, "SELECT smtp_senha FROM config.pix_configuracao") == [("outra",)]


def test_settings_password_never_logged_or_audited(env):
    settings(env, smtp_senha="Zq9-unico-segredo")
    call(env.c, "pixconfig.obter", {})
    logs = "".join(p.read_text(errors="replace") for p in (env.server.dir / "logs").rglob("*") if p.is_file())
    assert "Zq9-unico-segredo" not in logs + env.server.stdout_text() + env.server.stderr_text()
    trail = sql(env.tenant, "SELECT COALESCE(string_agg(e::text, ' '), '') FROM auditoria.evento e")[0][0]
    trail += sql(env.tenant, "SELECT COALESCE(string_agg(c::text, ' '), '') FROM auditoria.campo c")[0][0]
    assert "pixconfig" in trail
    assert "Zq9-unico-segredo" not in trail


def test_settings_save_needs_the_settings_right_and_company_access(env):
    settings(env)
    before = sql(env.tenant, "SELECT * FROM config.pix_configuracao ORDER BY id")
    c = sign_in_as(env, "pix_sem_direito")
    try:
        expect(call(c, "pixconfig.salvar", {"pix_chave": "golpe@x"}), "error", "Sem permissão para esta operação", {})
        assert sql(env.tenant, "SELECT * FROM config.pix_configuracao ORDER BY id") == before
        assert call(c, "pixconfig.obter", {})["status"] == "success"
        # Company 2 is not one this user may enter.
        expect(call(c, "pixconfig.obter", {"idemp": 2}), "error",
               "Usuário não possui acesso à empresa selecionada", {})
    finally:
        c.close()
    assert sql(env.tenant, "SELECT COUNT(*) FROM config.pix_configuracao WHERE idemp = 2") == [(0,)]


NOME_SEM_TEXTO = "Nome do titular PIX deve conter letras ou números"
CIDADE_SEM_TEXTO = "Cidade do PIX deve conter letras ou números"


@pytest.mark.parametrize("over, message", [
    ({"pix_nome_titular": ""}, NOME_SEM_TEXTO),
    ({"pix_nome_titular": "   "}, NOME_SEM_TEXTO),
    ({"pix_nome_titular": "😀🎉"}, NOME_SEM_TEXTO),
    ({"pix_nome_titular": "- . -"}, NOME_SEM_TEXTO),
    # cut to 25 characters as stored, then written as the code writes it
    ({"pix_nome_titular": "🏪" * 25 + "Loja"}, NOME_SEM_TEXTO),
    ({"pix_cidade": ""}, CIDADE_SEM_TEXTO),
    ({"pix_cidade": "🏙️"}, CIDADE_SEM_TEXTO),
    ({"pix_cidade": "🌆" * 15 + "Rio"}, CIDADE_SEM_TEXTO),
    # a name or city given without a key still goes into the code later
    ({"pix_chave": "", "pix_nome_titular": "", "pix_cidade": "😀"}, CIDADE_SEM_TEXTO),
], ids=["empty-name", "blank-name", "emoji-name", "symbols-name", "emoji-cut-name", "empty-city", "emoji-city",
        "emoji-cut-city", "emoji-city-no-key"])
def test_settings_refuse_a_name_or_city_the_code_cannot_carry(env, over, message):
    settings(env)
    before = sql(env.tenant, "SELECT * FROM config.pix_configuracao ORDER BY id")
    data = dict(pix_chave=CHAVE_1, pix_nome_titular="Velmar", pix_cidade="Campinas", smtp_host="outro")
    expect(call(env.c, "pixconfig.salvar", {**data, **over}), "error", message, {})
    assert sql(env.tenant, "SELECT * FROM config.pix_configuracao ORDER BY id") == before


def test_settings_without_a_key_may_leave_name_and_city_empty(env):
    expect(call(env.c, "pixconfig.salvar", {"pix_chave": "", "pix_nome_titular": " ", "pix_cidade": "",
                                            "smtp_host": "127.0.0.1"}), "success", "Configuração salva com sucesso",
           {"afetados": 1})
    assert sql(env.tenant, "SELECT pix_chave, pix_nome_titular, pix_cidade, smtp_host"
                           " FROM config.pix_configuracao") == [("", "", "", "127.0.0.1")]


def test_settings_test_mail(env):
    expect(call(env.c, "pixconfig.testar", {"email_destino": "  "}), "error",
           "Informe o email de destino para o teste", {})
    expect(call(env.c, "pixconfig.testar", {"email_destino": "t@x.test"}), "error",
           "Configuração SMTP não encontrada. Salve primeiro.", {})
    settings(env, smtp_host="")
    expect(call(env.c, "pixconfig.testar", {"email_destino": "t@x.test"}), "error",
           "Servidor SMTP não configurado", {})
    for host in ("smtp.x.test/../evil", "-oProxyCommand=x", "a b"):
        settings(env, smtp_host=host)
        expect(call(env.c, "pixconfig.testar", {"email_destino": "t@x.test"}, timeout=30), "error",
               "Erro ao testar configuração: Servidor SMTP inválido", {})

    settings(env)
    expect(call(env.c, "pixconfig.testar", {"email_destino": "t@x.test"}, timeout=30), "success",
           "Email de teste enviado com sucesso para t@x.test", {})
    [m] = env.stub.messages
    assert (m.mail_from, m.rcpt, m.user, m.password, m.tls) == (
        "cobranca@velmar.demo", ["t@x.test"], "cobranca@velmar.demo", SENHA_SMTP, True)
    assert m.text == ("From: Velmar Cobrança <cobranca@velmar.demo>\r\nTo: t@x.test\r\n"
                      "Subject: Teste de Email - Velmar\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                      "Este é um email de teste enviado pelo Velmar.\r\n"
                      "Se você recebeu este email, a configuração SMTP está correta!\r\n")

    env.stub.refuse_auth = True
    r = call(env.c, "pixconfig.testar", {"email_destino": "t@x.test"}, timeout=30)
    assert (r["status"], r["data"]) == ("error", {}), r
    assert r["message"].startswith("Falha no envio (curl código 67): curl: (67) "), r
    assert len(env.stub.messages) == 1


def test_curl_gets_the_password_on_standard_input_only(env, tmp_path):
    """A recording curl first on the server's PATH: it keeps its arguments,
    its standard input and the message file it was given."""
    fake = tmp_path / "bin"
    fake.mkdir()
    record = tmp_path / "record.json"
    (fake / "curl").write_text(textwrap.dedent(f"""\
        #!/usr/bin/env python3
        import json, os, stat, sys
        fds = sorted(os.listdir("/proc/self/fd"))
        path = sys.argv[sys.argv.index("--upload-file") + 1]
        got = {{"argv": sys.argv[1:], "stdin": sys.stdin.read(), "mode": stat.S_IMODE(os.stat(path).st_mode),
               "fds": fds}}
        with open(path) as f:
            got["file"] = f.read()
        with open({str(record)!r}, "w") as f:
            json.dump(got, f)
        print("curl: (7) fake refusal")
        sys.exit(7)
        """))
    (fake / "curl").chmod(0o755)
    srv = velmar.server_for(env.tenant, binary=env.server.binary,
                            env={"PATH": f"{fake}:{os.environ['PATH']}", "TMPDIR": str(env.tmp)})
    srv.start()
    try:
        c = velmar.sign_in(srv, env.tenant)
        settings(SimpleNamespace(c=c, stub=env.stub))
        expect(call(c, "pixconfig.testar", {"email_destino": "t@x.test"}, timeout=30), "error",
               "Falha no envio (curl código 7): curl: (7) fake refusal", {})
        c.close()
    finally:
        srv.cleanup()
    got = json.loads(record.read_text())
    path = got["argv"][9]
    assert got["argv"] == ["--url", f"smtp://127.0.0.1:{env.stub.port}", "--config", "-",
                           "--mail-from", "cobranca@velmar.demo", "--mail-rcpt", "t@x.test", "--upload-file", path,
                           "--ssl-reqd", "--silent", "--show-error", "--connect-timeout", "10", "--max-time", "60"]
    assert SENHA_SMTP not in " ".join(got["argv"])
    assert got["stdin"] == 'user = "cobranca@velmar.demo:S3nh@-smtp\\"secreta"\n'
    assert os.path.dirname(path) == str(env.tmp) and os.path.basename(path).startswith("doravaver_test_")
    assert got["mode"] == 0o600 and SENHA_SMTP not in got["file"]
    assert got["fds"] == ["0", "1", "2", "3"]  # 3: the listing's own folder
    assert not os.path.exists(path)


@pytest.mark.parametrize("command", ["pixconfig.Apagar", "cobrancapix.EnviarTudo"])
def test_unknown_command(env, command):
    expect(call(env.c, command, {}), "invalid_command", "Comando não reconhecido: " + command, {})


# --- programmes ----------------------------------------------------------------------------


@pytest.mark.parametrize("data, message", [
    ({"tipfav": "F", "vlr": 10, "diavnc": 5}, 'Erro ao cadastrar cobrança: Campo "ID do Cliente (idfav)" é obrigatório'),
    ({"idfav": "1", "vlr": 10, "diavnc": 5}, 'Erro ao cadastrar cobrança: Campo "Tipo do favorecido (tipfav)" é obrigatório'),
    ({"idfav": "1", "tipfav": "F", "vlr": 0, "diavnc": 5}, "Valor deve ser maior que zero"),
    ({"idfav": "1", "tipfav": "F", "vlr": "10", "diavnc": 5}, "Valor deve ser maior que zero"),
    ({"idfav": "1", "tipfav": "F", "vlr": 10, "diavnc": 29}, "Dia de vencimento deve ser entre 1 e 28"),
    ({"idfav": "1", "tipfav": "F", "vlr": 10, "diavnc": 0}, "Dia de vencimento deve ser entre 1 e 28"),
], ids=["no_idfav", "no_tipfav", "zero_amount", "amount_as_text", "day_29", "day_0"])
def test_new_programme_refusals_write_nothing(env, data, message):
    expect(call(env.c, "cobrancapix.novo", data), "error", message, {})
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tb_cobranca_prog") == [(0,)]


def test_programme_lifecycle(env):
    ana = customer(env, "Ana Souza", "ana@cliente.test")
    bia = customer(env, "", "bia@cliente.test", nomefnt="Bia Fantasia")
    p1 = programme(env, ana, vlr=99.12345, diavnc=5, obs="primeira", idhistp="7")
    p2 = programme(env, bia)
    assert sql(env.tenant, "SELECT idemp, vlr::text, ativo, dtcad IS NOT NULL FROM financeiro.tb_cobranca_prog"
                           " WHERE id = %s", (p1,)) == [(1, "99.1235", "S", True)]

    r = call(env.c, "cobrancapix.obter", {"id": p1})
    assert (r["status"], r["message"]) == ("success", "Cobrança obtida com sucesso"), r
    row = r["data"]["cobranca"]
    assert list(row) == ["id", "idfav", "tipfav", "vlr", "diavnc", "ativo", "idhistp", "idccusto", "idsetor", "idcnt",
                         "obs", "dtcad", "nome_cliente", "email"]
    assert (row["id"], row["idfav"], row["vlr"], row["diavnc"], row["obs"], row["nome_cliente"], row["email"]) == (
        p1, str(ana), 99.1235, 5, "primeira", "Ana Souza", "ana@cliente.test")
    expect(call(env.c, "cobrancapix.obter", {"id": 0}), "error", "ID da cobrança é obrigatório", {})
    expect(call(env.c, "cobrancapix.obter", {"id": p2 + 100}), "error", "Configuração de cobrança não encontrada", {})

    # Partial change: 0, empty and absent keep what is stored.
    expect(call(env.c, "cobrancapix.alterar", {"id": p1, "diavnc": 0, "vlr": 0, "obs": "", "idcnt": "3"}),
           "success", "Cobrança alterada com sucesso", {"id": p1})
    assert sql(env.tenant, "SELECT vlr::text, diavnc, obs, idhistp, idcnt FROM financeiro.tb_cobranca_prog"
                           " WHERE id = %s", (p1,)) == [("99.1235", 5, "primeira", "7", "3")]
    expect(call(env.c, "cobrancapix.alterar", {"id": p1, "diavnc": 28, "vlr": 50}), "success",
           "Cobrança alterada com sucesso", {"id": p1})
    assert sql(env.tenant, "SELECT vlr::text, diavnc FROM financeiro.tb_cobranca_prog WHERE id = %s", (p1,)) == [
        ("50.0000", 28)]
    expect(call(env.c, "cobrancapix.alterar", {"id": p1, "diavnc": 29}), "error",
           "Dia de vencimento deve ser entre 1 e 28", {})
    expect(call(env.c, "cobrancapix.alterar", {"id": 0}), "error", "ID da cobrança é obrigatório", {})
    expect(call(env.c, "cobrancapix.alterar", {"id": p2 + 100, "obs": "x"}), "error",
           "Cobrança não encontrada para alteração", {})

    expect(call(env.c, "cobrancapix.desativar", {"id": p2}), "success", "Cobrança desativada com sucesso", {})
    expect(call(env.c, "cobrancapix.ativar", {"id": p2 + 100}), "error", "Cobrança não encontrada", {})
    expect(call(env.c, "cobrancapix.desativar", {}), "error", "ID da cobrança é obrigatório", {})

    def listed(ativo):
        data = {} if ativo is None else {"ativo": ativo}
        r = call(env.c, "cobrancapix.listar", data)
        assert r["status"] == "success" and r["data"]["total"] == len(r["data"]["items"]), r
        assert r["message"] == "%d cobrança(s) encontrada(s)" % r["data"]["total"]
        return [(i["id"], i["nome_cliente"]) for i in r["data"]["items"]]

    assert listed("t") == [(p1, "Ana Souza"), (p2, "Bia Fantasia")]
    for ativo in (None, "x", "S", " s "):
        assert listed(ativo) == [(p1, "Ana Souza")], ativo
    for ativo in ("N", "SIM", "todos"):
        assert listed(ativo) == [(p2, "Bia Fantasia")], ativo
    expect(call(env.c, "cobrancapix.ativar", {"id": p2}), "success", "Cobrança ativada com sucesso", {})
    assert listed("S") == [(p1, "Ana Souza"), (p2, "Bia Fantasia")]

    # A programme with history stays; pausing is the way.
    sql(env.tenant, "INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, status) VALUES (%s, '012026', 'S'),"
                    " (%s, '022026', 'E')", (p1, p1))
    expect(call(env.c, "cobrancapix.excluir", {"id": p1}), "error",
           "Não é possível excluir: existem 2 envio(s) no histórico. Use cobrancapix.desativar para pausar.", {})
    expect(call(env.c, "cobrancapix.excluir", {"id": p2}), "success", "Cobrança excluída com sucesso", {})
    expect(call(env.c, "cobrancapix.excluir", {"id": p2}), "error", "Cobrança não encontrada para exclusão", {})
    expect(call(env.c, "cobrancapix.excluir", {"id": 0}), "error", "ID da cobrança é obrigatório", {})
    assert sql(env.tenant, "SELECT id FROM financeiro.tb_cobranca_prog") == [(p1,)]


def test_programmes_of_another_company_stay_apart(env):
    ana = customer(env, "Ana", "ana@cliente.test")
    p2 = programme(env, ana, idemp=2)
    assert sql(env.tenant, "SELECT idemp FROM financeiro.tb_cobranca_prog WHERE id = %s", (p2,)) == [(2,)]
    assert call(env.c, "cobrancapix.listar", {"ativo": "T"})["data"]["items"] == []
    expect(call(env.c, "cobrancapix.obter", {"id": p2}), "error", "Configuração de cobrança não encontrada", {})
    expect(call(env.c, "cobrancapix.desativar", {"id": p2}), "error", "Cobrança não encontrada", {})
    expect(call(env.c, "cobrancapix.excluir", {"id": p2}), "error", "Cobrança não encontrada para exclusão", {})
    c = sign_in_as(env, "pix_so_empresa1")
    try:
        expect(call(c, "cobrancapix.novo", {"idemp": 2, "idfav": "1", "tipfav": "F", "vlr": 1, "diavnc": 1}),
               "error", "Usuário não possui acesso à empresa selecionada", {})
    finally:
        c.close()


def test_customer_search(env):
    customer(env, "Zeca Alvo", "zeca@x.test")
    customer(env, "Alvo Inativo", "i@x.test", ativo=False)
    customer(env, "Alvo de Outra Empresa", "o@x.test", codemp=2)
    shared = customer(env, "Alvo Compartilhado", codemp=2, shared=True)
    fnt = customer(env, "", "f@x.test", nomefnt="Fantasia Alvo")
    r = call(env.c, "cobrancapix.buscarcliente", {"busca": " alvo "})
    expect(r, "success", "3 cliente(s) encontrado(s)")
    assert r["data"]["total"] == 3
    assert [list(i) for i in r["data"]["items"]][0] == ["id", "tipfav", "nome", "email"]
    assert [(i["nome"], i["email"]) for i in r["data"]["items"]] == [
        ("Alvo Compartilhado", ""), ("Fantasia Alvo", "f@x.test"), ("Zeca Alvo", "zeca@x.test")]
    assert {i["id"] for i in r["data"]["items"]} >= {shared, fnt}
    r = call(env.c, "cobrancapix.buscarcliente", {})
    assert r["status"] == "success" and 3 <= r["data"]["total"] <= 30, r


# --- the monthly run, history and resends -----------------------------------------------------


def test_run_refuses_without_settings(env):
    programme(env, customer(env, "Ana", "ana@cliente.test"))
    expect(call(env.c, "cobrancapix.processar", {"mesref": "032026"}), "error",
           "Chave PIX não configurada. Configure em config.pix_configuracao.", {})
    settings(env, smtp_host="")
    expect(call(env.c, "cobrancapix.processar", {"mesref": "032026"}), "error",
           "SMTP não configurado. Configure em config.pix_configuracao.", {})
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tb_cobranca_pix") == [(0,)]
    assert env.stub.messages == []


def test_monthly_run_history_and_resend(env):
    settings(env)
    ana = customer(env, "Ana <b>Souza</b>", "ana@cliente.test")
    sem = customer(env, "Sem Email")
    recusa = customer(env, "Recusado", "recusa@cliente.test")
    p_ana = programme(env, ana, vlr=1234.5, diavnc=10)
    p_sem = programme(env, sem, vlr=10)
    p_rec = programme(env, recusa, vlr=20, diavnc=28)
    pausado = programme(env, ana, vlr=30)
    call(env.c, "cobrancapix.desativar", {"id": pausado})
    env.stub.refuse_rcpt = {"recusa@cliente.test"}

    [(antes,)] = sql(env.tenant, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
    r = call(env.c, "cobrancapix.processar", {"mesref": " 032026 "}, timeout=60)
    expect(r, "success", "Processamento concluído: 1 enviado(s), 2 erro(s)",
           {"mesref": "032026", "total_enviados": 1, "total_erros": 2})
    assert list(r["data"]) == ["mesref", "total_enviados", "total_erros"]
    # the run is in the audit trail, with the session's user
    assert sql(env.tenant, "SELECT comando, sucesso, usuario_id IS NOT NULL FROM auditoria.evento WHERE id > %s",
               (antes,)) == [("cobrancapix.processar", True, True)]

    txid = f"PIX{ana}C{p_ana}032026"[:25]
    assert history(env, p_ana) == [("032026", "1234.5000", "10/03/2026", txid, "S", True, "ana@cliente.test", "S",
                                    None)]
    assert history(env, p_sem) == [("032026", "10.0000", "10/03/2026", f"PIX{sem}C{p_sem}032026"[:25], "N", False,
                                    "", "E", SEM_EMAIL)]
    assert history(env, p_rec)[0][4:] == ("N", False, "recusa@cliente.test", "E", "Falha no envio do email")
    assert history(env, pausado) == []

    [m] = env.stub.to("ana@cliente.test")
    assert (m.mail_from, m.user, m.password, m.tls) == ("cobranca@velmar.demo", "cobranca@velmar.demo", SENHA_SMTP,
                                                        True)
    assert m.header("From") == "Velmar Cobrança <cobranca@velmar.demo>"
    assert m.header("To") == "Ana <b>Souza</b> <ana@cliente.test>"
    assert m.header("Subject") == "Cobrança PIX - 03/2026 - R$ 1,234.50"
    assert m.header("X-Mailer") == "Velmar-AppServer"
    assert "Olá, <strong>Ana &lt;b&gt;Souza&lt;/b&gt;</strong>!" in m.text
    assert "R$ 1,234.50" in m.text and "10/03/2026" in m.text and "Referência: " + txid in m.text
    code = payload_of(m)
    assert f"0122{CHAVE_1}" in code and "54071234.50" in code and "5919Velmar Demonstracao" in code
    assert f"62{len(txid) + 4:02d}05{len(txid):02d}{txid}6304" in code

    # A second run sends nothing new; the customer without e-mail counts again.
    r = call(env.c, "cobrancapix.processar", {"mesref": "032026"}, timeout=60)
    expect(r, "success", "Processamento concluído: 0 enviado(s), 2 erro(s)",
           {"mesref": "032026", "total_enviados": 0, "total_erros": 2})
    assert len(env.stub.to("ana@cliente.test")) == 1
    assert len(history(env, p_sem)) == 1

    # The history of the month.
    r = call(env.c, "cobrancapix.historico", {"mesref": "032026"})
    expect(r, "success", "3 registro(s) no histórico de 032026")
    assert list(r["data"]) == ["items", "total", "mesref"] and r["data"]["total"] == 3
    items = r["data"]["items"]
    assert list(items[0]) == ["id", "id_prog", "mesref", "vlr", "dtavnc", "pix_txid", "pix_enviado", "pix_dtenvio",
                              "email_dest", "status", "obs_erro", "nome_cliente"]
    assert [i["nome_cliente"] for i in items] == ["Ana <b>Souza</b>", "Recusado", "Sem Email"]
    r = call(env.c, "cobrancapix.historico", {"mesref": "032026", "id_prog": p_rec})
    assert [i["id_prog"] for i in r["data"]["items"]] == [p_rec]
    expect(call(env.c, "cobrancapix.historico", {"mesref": "042026"}), "success",
           "0 registro(s) no histórico de 042026", {"items": [], "total": 0, "mesref": "042026"})

    # Resend of the refused row: fails again, then goes through.
    h_rec = sql(env.tenant, "SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = %s", (p_rec,))[0][0]
    expect(call(env.c, "cobrancapix.reenviar", {"id": h_rec}, timeout=30), "error",
           "Falha ao reenviar email para recusa@cliente.test", {})
    assert history(env, p_rec)[0][7:] == ("E", "Falha no reenvio")
    env.stub.refuse_rcpt = set()
    expect(call(env.c, "cobrancapix.reenviar", {"id": h_rec}, timeout=30), "success",
           "PIX reenviado com sucesso para recusa@cliente.test", {})
    assert history(env, p_rec)[0][4:] == ("S", True, "recusa@cliente.test", "S", None)
    [m] = env.stub.to("recusa@cliente.test")
    assert m.header("Subject") == "[REENVIO] Cobrança PIX - 03/2026 - R$ 20.00"
    assert "28/03/2026" in m.text and "Sua cobrança referente ao mês <strong>03/2026</strong>" in m.text
    payload_of(m)

    expect(call(env.c, "cobrancapix.reenviar", {"id": 0}), "error", "ID do envio é obrigatório", {})
    expect(call(env.c, "cobrancapix.reenviar", {"id": h_rec + 1000}), "error", "Registro de envio não encontrado", {})

    # Deleting a history row lets the programme go.
    expect(call(env.c, "cobrancapix.excluirhistorico", {"id": h_rec}), "success",
           "Registro excluído do histórico com sucesso", {})
    expect(call(env.c, "cobrancapix.excluirhistorico", {"id": h_rec}), "error", "Registro não encontrado", {})
    expect(call(env.c, "cobrancapix.excluirhistorico", {}), "error", "ID do histórico é obrigatório", {})
    expect(call(env.c, "cobrancapix.excluir", {"id": p_rec}), "success", "Cobrança excluída com sucesso", {})


def test_customer_given_an_email_later_gets_the_address_recorded(env):
    settings(env)
    cli = customer(env, "Depois")
    p = programme(env, cli, vlr=5)
    call(env.c, "cobrancapix.processar", {"mesref": "052026"}, timeout=60)
    assert history(env, p)[0][6:] == ("", "E", SEM_EMAIL)
    sql(env.tenant, "UPDATE geral.clientes SET email = 'depois@cliente.test' WHERE cod = %s", (cli,))
    expect(call(env.c, "cobrancapix.processar", {"mesref": "052026"}, timeout=60), "success",
           "Processamento concluído: 1 enviado(s), 0 erro(s)")
    assert history(env, p)[0][4:8] == ("S", True, "depois@cliente.test", "S")


def test_run_with_a_key_too_long_counts_an_error(env):
    settings(env)
    # stored before keys were checked on save
    sql(env.tenant, "UPDATE config.pix_configuracao SET pix_chave = %s", ("k" * 78,))
    p = programme(env, customer(env, "Ana", "ana@cliente.test"))
    expect(call(env.c, "cobrancapix.processar", {"mesref": "062026"}, timeout=60), "success",
           "Processamento concluído: 0 enviado(s), 1 erro(s)")
    assert env.stub.messages == [] and history(env, p) == []


def test_two_companies_send_with_their_own_settings(env):
    settings(env, idemp=1)
    settings(env, idemp=2, pix_chave=CHAVE_2, pix_nome_titular="Velmar Filial", pix_cidade="Rio de Janeiro",
             smtp_usuario="filial@velmar.demo", smtp_senha="senha-filial", smtp_remet_email="filial@velmar.demo",
             smtp_remet_nome="Velmar Filial")
    p1 = programme(env, customer(env, "Cliente Matriz", "matriz@cliente.test"))
    c2 = velmar.sign_in(env.server, env.tenant, empresa=2)
    try:
        p2 = programme(env, customer(env, "Cliente Filial", "filial@cliente.test", codemp=2), client=c2)
        expect(call(env.c, "cobrancapix.processar", {"mesref": "072026"}, timeout=60), "success",
               "Processamento concluído: 1 enviado(s), 0 erro(s)")
        expect(call(c2, "cobrancapix.processar", {"mesref": "072026"}, timeout=60), "success",
               "Processamento concluído: 1 enviado(s), 0 erro(s)")
        assert [i["id_prog"] for i in call(c2, "cobrancapix.historico", {"mesref": "072026"})["data"]["items"]] == [p2]
    finally:
        c2.close()
    [m1] = env.stub.to("matriz@cliente.test")
    [m2] = env.stub.to("filial@cliente.test")
    assert (m1.mail_from, m1.user, m1.password) == ("cobranca@velmar.demo", "cobranca@velmar.demo", SENHA_SMTP)
    assert (m2.mail_from, m2.user, m2.password) == ("filial@velmar.demo", "filial@velmar.demo", "senha-filial")
    assert f"0114{CHAVE_2}" in payload_of(m2) and "6014Rio de Janeiro" in payload_of(m2)
    assert f"0122{CHAVE_1}" in payload_of(m1)
    assert [r[0] for r in history(env, p1)] == ["072026"]


def test_payload_with_accents_and_a_free_text_month_reads_as_a_br_code(env):
    settings(env, pix_chave="529.982.247-25", pix_nome_titular="José da Conceição Comércio Ltda",
             pix_cidade="São João del-Rei")
    assert sql(env.tenant, "SELECT pix_chave FROM config.pix_configuracao") == [("52998224725",)]
    cli = customer(env, "Ana", "ana@cliente.test")
    p = programme(env, cli, vlr=0.005)  # rounds to one cent
    expect(call(env.c, "cobrancapix.processar", {"mesref": "03/2026"}, timeout=60), "success",
           "Processamento concluído: 1 enviado(s), 0 erro(s)")
    [m] = env.stub.to("ana@cliente.test")
    f = br_code(payload_of(m))
    txid = f"PIX{cli}C{p}032026"
    assert (f["26"]["01"], f["54"], f["59"], f["60"], f["62"]["05"]) == \
        ("52998224725", "0.01", "Jose da Conceicao Comerci", "Sao Joao del-Re", txid)
    assert history(env, p)[0][3] == txid


def test_amounts_below_a_cent_are_no_charge(env):
    settings(env)
    cli = customer(env, "Ana", "ana@cliente.test")
    before = sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tb_cobranca_prog")
    expect(call(env.c, "cobrancapix.novo", dict(idfav=str(cli), tipfav="F", vlr=0.004, diavnc=10)), "error",
           "Valor da cobrança deve ser maior que zero", {})
    p = programme(env, cli, vlr=5)
    expect(call(env.c, "cobrancapix.alterar", {"id": p, "vlr": 0.004}), "error",
           "Valor da cobrança deve ser maior que zero", {})
    assert sql(env.tenant, "SELECT COUNT(*) - 1 FROM financeiro.tb_cobranca_prog") == before
    # a programme stored so by an earlier release sends no code of 0.00
    sql(env.tenant, "UPDATE financeiro.tb_cobranca_prog SET vlr = 0.004 WHERE id = %s", (p,))
    expect(call(env.c, "cobrancapix.processar", {"mesref": "082026"}, timeout=60), "success",
           "Processamento concluído: 0 enviado(s), 1 erro(s)")
    assert env.stub.messages == []


@pytest.mark.parametrize("chave", ["12.abc.345/01de-35", "12abc34501de35", "12.ABC.345/01DE-35"])
def test_settings_keep_a_cnpj_key_without_mask_in_capitals(env, chave):
    settings(env, pix_chave=chave)
    assert sql(env.tenant, "SELECT pix_chave FROM config.pix_configuracao WHERE idemp = 1") == [("12ABC34501DE35",)]


@pytest.mark.parametrize("chave, message", [
    ("123.456.789-00", "Chave PIX inválida: CPF com dígito verificador incorreto"),
    ("11222333000182", "Chave PIX inválida: CNPJ com dígito verificador incorreto"),
    ("financeiro@velmar", "Chave PIX inválida: e-mail mal formado"),
    ("+1 555 0100", "Chave PIX inválida: telefone deve ser +55 com DDD e número (ex.: +5511987654321)"),
    ("chave qualquer", "Chave PIX inválida: informe CPF, CNPJ, e-mail, telefone (+55) ou chave aleatória"),
])
def test_settings_refuse_a_key_that_is_none_of_the_kinds(env, chave, message):
    settings(env)
    r = call(env.c, "pixconfig.salvar", dict(pix_chave=chave, smtp_host="outro"))
    assert (r["status"], r["message"]) == ("error", message), r
    assert sql(env.tenant, "SELECT pix_chave, smtp_host FROM config.pix_configuracao") == [(CHAVE_1, "127.0.0.1")]


@pytest.mark.parametrize("column, value, message", [
    ("pix_nome_titular", "", "Nome do titular PIX não configurado. Configure em config.pix_configuracao."),
    ("pix_nome_titular", "😀🎉", "Nome do titular PIX não configurado. Configure em config.pix_configuracao."),
    ("pix_cidade", "", "Cidade do PIX não configurada. Configure em config.pix_configuracao."),
    ("pix_cidade", "🌆", "Cidade do PIX não configurada. Configure em config.pix_configuracao."),
], ids=["empty-name", "emoji-name", "empty-city", "emoji-city"])
def test_charge_never_builds_a_code_with_an_empty_name_or_city(env, column, value, message):
    """Settings stored so by an earlier release: the run and the resend are
    refused before any history row changes and no e-mail reaches curl."""
    settings(env)
    p = programme(env, customer(env, "Ana", "ana@cliente.test"))
    expect(call(env.c, "cobrancapix.processar", {"mesref": "092026"}, timeout=60), "success",
           "Processamento concluído: 1 enviado(s), 0 erro(s)")
    [m] = env.stub.to("ana@cliente.test")
    br_code(payload_of(m))
    sent = history(env, p)
    h = sql(env.tenant, "SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = %s", (p,))[0][0]
    sql(env.tenant, f"UPDATE config.pix_configuracao SET {column} = %s", (value,))
    p2 = programme(env, customer(env, "Bia", "bia@cliente.test"))

    expect(call(env.c, "cobrancapix.processar", {"mesref": "092026"}, timeout=60), "error", message, {})
    expect(call(env.c, "cobrancapix.reenviar", {"id": h}, timeout=30), "error", message, {})
    assert history(env, p) == sent and history(env, p2) == []
    assert len(env.stub.messages) == 1
