"""Companies, company groups, AI-assistant settings, certificates and print
settings: the "empresa.*", "empresamgr.*", "certificado.*" and "impressora.*"
commands over the wire, read back from the tenant database."""

import datetime

import pytest

from acesso_fixtures import add_user, fresh, grant, login, md5, sql  # noqa: F401
from conftest import migrate
from velmar import call

ADMIN_LOGIN, ADMIN_SENHA = "admin", "velmar2024"
SEGREDOS = {"pwdcert": "cert-pass", "email_smtppasswd": "smtp-pass", "nfse_senha": "nfse-pass", "csc": "CSC-SECRET",
            "cert_base64": "Q" * 200}
SEM_PERMISSAO = "Sem permissão para esta operação"


class Ctx:
    """A server over a private tenant copy and a way to sign users into it."""

    def __init__(self, server, tenant):
        self.server, self.tenant = server, tenant
        self.clients = []

    def sign_in(self, login_=ADMIN_LOGIN, senha=ADMIN_SENHA, empresa=1):
        c = self.server.connect()
        self.clients.append(c)
        c.legacy_auth(self.tenant)
        if login_ is not None:
            r = login(c, login_, senha, empresa)
            assert r["status"] == "success", r
        return c

    def sql(self, statement, args=()):
        return sql(self.tenant, statement, args)


@pytest.fixture
def ctx(fresh):
    srv, tenant = fresh
    ctx = Ctx(srv, tenant)
    ctx.adm = ctx.sign_in()
    yield ctx
    for c in ctx.clients:
        c.close()


def status_msg(r):
    return r["status"], r["message"]


def empresa_row(ctx, cod, cols):
    return ctx.sql(f"SELECT {cols} FROM public.empresa WHERE cod = %s", (cod,))[0]


def set_empresa(ctx, cod, **cols):
    sets = ", ".join(f"{k} = %s" for k in cols)
    ctx.sql(f"UPDATE public.empresa SET {sets} WHERE cod = %s", tuple(cols.values()) + (cod,))


def plain_user(ctx, login_, empresas=(1,), **cols):
    """A user with no right to change settings unless `cols` gives one."""
    cols.setdefault("md_config", False)
    cod = add_user(ctx.tenant, login_, md5("pw"), **cols)
    for e in empresas:
        grant(ctx.tenant, cod, e)
    return cod


# --- empresa: records ---------------------------------------------------------------------------------------

BUSCAR_KEYS = (["cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero", "bairro", "cep",
                "cidade", "uf", "tel", "email", "site", "codmuncp", "iduf", "data_abertura", "data_cad", "status",
                "matriz", "regime", "emprestimo_receber", "idcliente", "baixaauto", "md_cartao", "md_cobranc_bco",
                "md_compras", "md_config", "md_contabilidade", "md_cheque", "md_emprestimo", "md_estoque",
                "md_financeiro", "md_frotas", "md_transportadora", "md_servico", "md_vendas", "md_obras", "md_rh",
                "md_hotel", "alvara", "operacional", "certificado", "pwdcert", "tipocert", "contador_nome",
                "contador_cpf", "contador_crc", "contador_cnpj", "contador_cep", "contador_ender", "contador_numero",
                "contador_cmp", "contador_bairro", "contador_fone", "contador_email", "contador_codmuncp",
                "compartilharcli", "msgboleto", "email_smtp", "email_smtpport", "email_smtpuser", "email_smtppasswd",
                "email_smtpssl", "aliqlucro", "idtoken", "csc", "idcsc", "nfse_senha", "nfse_frase", "nfse_login",
                "nfe_frase", "nfse_regime", "serie", "nfe_serie", "chavepix", "ambiente_nfe"])


def test_listar_e_buscar_mascaram_segredos(ctx):
    set_empresa(ctx, 1, operacional="true", **SEGREDOS)
    adm = ctx.adm

    r = call(adm, "empresa.listar")
    assert status_msg(r) == ("success", "Empresas listadas com sucesso")
    assert [e["nome"] for e in r["data"]["items"]] == ["Velmar Demonstração Filial Ltda", "Velmar Demonstração Ltda"]
    assert r["data"]["total"] == 2
    matriz = r["data"]["items"][1]
    assert {k: matriz[k] for k in ("pwdcert", "email_smtppasswd", "nfse_senha", "csc")} == \
        {"pwdcert": "", "email_smtppasswd": "", "nfse_senha": "", "csc": ""}
    assert (matriz["operacional"], matriz["serie"], matriz["nfe_serie"], matriz["chavepix"]) == (True, 1, 1, "")

    # the search upper-cases a-z only; a CNPJ matches as stored
    assert [e["cod"] for e in call(adm, "empresa.listar", busca=" filial ")["data"]["items"]] == [2]
    assert [e["cod"] for e in call(adm, "empresa.listar", busca="000181")["data"]["items"]] == [1]
    assert [e["cod"] for e in call(adm, "empresa.listar", orderby="COD")["data"]["items"]] == [1, 2]
    assert call(adm, "empresa.listar", ativo=False)["data"] == {"items": [], "total": 0}
    assert status_msg(call(adm, "empresa.listar", orderby="senha")) == \
        ("error", 'Erro ao listar empresas: Campo de ordenação "senha" não é permitido')

    r = call(adm, "empresa.buscar", cod=1)
    assert status_msg(r) == ("success", "Empresa encontrada")
    e = r["data"]["empresa"]
    assert list(e) == BUSCAR_KEYS
    assert {k: e[k] for k in SEGREDOS if k in e} == {"pwdcert": "", "email_smtppasswd": "", "nfse_senha": "", "csc": ""}
    assert (e["numero"], e["contador_numero"], e["codmuncp"], e["regime"], e["email_smtpport"], e["tipocert"],
            e["operacional"], e["ambiente_nfe"], e["idcliente"], e["data_abertura"], e["baixaauto"]) == \
        ("100", "", 0, 1, "587", "A1", True, 1, 1, "", False)
    # the secrets are still stored
    assert empresa_row(ctx, 1, "pwdcert, email_smtppasswd, nfse_senha, csc") == \
        ("cert-pass", "smtp-pass", "nfse-pass", "CSC-SECRET")

    assert status_msg(call(adm, "empresa.buscar", cod=0)) == ("error", "Código da empresa é obrigatório")
    assert status_msg(call(adm, "empresa.buscar", cod=999)) == ("error", "Empresa não encontrada")
    r = call(adm, "empresa.nada")
    assert status_msg(r) == ("invalid_command", "Comando não reconhecido: empresa.nada")


PRIMEIRO_USO = {
    "serie": ("integer", "1"),
    "nfe_serie": ("integer", "1"),
    "chavepix": ("character varying", "''::character varying"),
    "dtavld_cert": ("date", None),
    "cert_base64": ("text", None),
    "tipocert": ("character varying", "'A1'::character varying"),
    "csc": ("character varying", "''::character varying"),
    "idcsc": ("character varying", "''::character varying"),
    "brevano_ai_key": ("text", None),
    "brevano_ai_model": ("character varying", None),
}


def colunas_empresa(ctx):
    rows = ctx.sql("SELECT column_name, data_type, column_default FROM information_schema.columns "
                   "WHERE table_schema = 'public' AND table_name = 'empresa'")
    return {name: (dtype, default) for name, dtype, default in rows}


def test_colunas_de_bancos_antigos_so_pela_migracao(ctx):
    """A company table of an older installation: the commands that read the
    columns answer an error and add nothing; the migration adds them."""
    ctx.sql("ALTER TABLE public.empresa " + ", ".join(f"DROP COLUMN {c}" for c in PRIMEIRO_USO))
    assert not set(PRIMEIRO_USO) & set(colunas_empresa(ctx))

    for command, data in [("empresa.listar", {}), ("empresa.buscar", {"cod": 2}),
                          ("empresa.nfe_config_buscar", {})]:
        r = call(ctx.adm, command, **data)
        assert r["status"] == "error", (command, r)
    assert not set(PRIMEIRO_USO) & set(colunas_empresa(ctx))

    assert migrate(ctx.server, ctx.tenant)["status"] == "success"
    r = call(ctx.adm, "empresa.listar")
    assert r["status"] == "success", r
    assert [(e["serie"], e["nfe_serie"], e["chavepix"]) for e in r["data"]["items"]] == [(1, 1, ""), (1, 1, "")]
    cols = colunas_empresa(ctx)
    assert {c: cols[c] for c in PRIMEIRO_USO} == PRIMEIRO_USO
    assert ctx.sql("SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = 'public' "
                   "AND table_name = 'empresa' AND column_name IN ('chavepix', 'tipocert', 'csc', 'idcsc', "
                   "'brevano_ai_model') ORDER BY column_name") == [(160,), (200,), (100,), (20,), (10,)]
    # existing rows took the defaults
    assert empresa_row(ctx, 2, "serie, nfe_serie, chavepix, tipocert, csc, idcsc, cert_base64") == \
        (1, 1, "", "A1", "", "", None)
    assert call(ctx.adm, "empresa.buscar", cod=2)["status"] == "success"


def test_inserir_atualizar_ativar(ctx):
    adm = ctx.adm
    for data, msg in [({"cnpj": "1"}, 'Campo "nome" é obrigatório'), ({"nome": "X", "cnpj": " "},
                                                                       'Campo "cnpj" é obrigatório')]:
        assert status_msg(call(adm, "empresa.inserir", **data)) == ("error", "Erro ao inserir empresa: " + msg)
    r = call(adm, "empresa.inserir", nome=" Nova Ltda ", cnpj="99888777000166", fantazia="Nova")
    assert status_msg(r) == ("success", "Empresa criada com sucesso")
    cod = r["data"]["cod"]
    assert empresa_row(ctx, cod, "nome, cnpj, fantazia, status, data_cad = CURRENT_DATE, idcliente") == \
        ("Nova Ltda", "99888777000166", "Nova", True, True, None)
    assert ctx.sql("SELECT count(*) FROM usuario.acesso_empresa WHERE cod_empresa = %s", (cod,)) == [(0,)]

    set_empresa(ctx, cod, codmuncp=3550308, chavepix="pix@x", email_smtppasswd="old-pass", contador_codmuncp=77,
                operacional="true")
    r = call(adm, "empresa.atualizar", cod=cod, nome="Nova S.A.", cnpj="99888777000166", codmuncp="3304557",
             numero=0, contador_numero="12", regime=3, email_smtpport=" 465 ", uf="RJ", email_smtppasswd="")
    assert status_msg(r) == ("success", "Empresa atualizada com sucesso")
    assert empresa_row(ctx, cod, "nome, fantazia, codmuncp, numero, contador_numero, contador_codmuncp, regime, "
                                 "email_smtpport, uf, chavepix, email_smtppasswd, email_smtpssl, operacional") == \
        ("Nova S.A.", "", 3304557, None, 12, 77, 3, "465", "RJ", "", "old-pass", True, "false")
    # 0 or an empty text keeps the municipality; a new SMTP password replaces the old one
    call(adm, "empresa.atualizar", cod=cod, nome="Nova S.A.", codmuncp="", email_smtppasswd="new-pass",
         operacional=True, email_smtpssl=False)
    assert empresa_row(ctx, cod, "codmuncp, email_smtppasswd, operacional, email_smtpssl") == \
        (3304557, "new-pass", "true", False)
    assert status_msg(call(adm, "empresa.atualizar", cod=0, nome="x")) == ("error", "Código da empresa é obrigatório")
    assert status_msg(call(adm, "empresa.atualizar", cod=cod)) == \
        ("error", 'Erro ao atualizar empresa: Campo "nome" é obrigatório')
    # a code that names no company still answers success
    assert call(adm, "empresa.atualizar", cod=9999, nome="x")["status"] == "success"

    assert status_msg(call(adm, "empresa.desativar", cod=cod)) == ("success", "Empresa desativada com sucesso")
    assert empresa_row(ctx, cod, "status") == (False,)
    assert [e["cod"] for e in call(adm, "empresa.listar", ativo=False)["data"]["items"]] == [cod]
    assert status_msg(call(adm, "empresa.ativar", cod=cod)) == ("success", "Empresa ativada com sucesso")
    assert empresa_row(ctx, cod, "status") == (True,)
    for acao in ("empresa.ativar", "empresa.desativar"):
        assert status_msg(call(adm, acao, cod=0)) == ("error", "Código da empresa é obrigatório")
        assert call(adm, acao, cod=9999)["status"] == "success"


def test_certificado_e_nfe_da_empresa(ctx):
    adm = ctx.adm
    r = call(adm, "empresa.info_certificado")
    assert status_msg(r) == ("success", "Info certificado obtida")
    assert r["data"] == {"tem_certificado": False, "tipocert": "A1", "tem_senha": False}

    assert status_msg(call(adm, "empresa.salvar_certificado", cert_base64="  ")) == \
        ("error", "cert_base64 é obrigatório")
    r = call(adm, "empresa.salvar_certificado", cert_base64=" TUlJ ", pwdcert="", tipocert="")
    assert status_msg(r) == ("success", "Certificado salvo com sucesso")
    assert empresa_row(ctx, 1, "cert_base64, pwdcert, tipocert") == ("TUlJ", "", "A1")
    call(adm, "empresa.salvar_certificado", cert_base64="TUlK", pwdcert="s", tipocert="A3")
    assert call(adm, "empresa.info_certificado")["data"] == {"tem_certificado": True, "tipocert": "A3",
                                                             "tem_senha": True}

    set_empresa(ctx, 1, dtavld_cert=datetime.date(2027, 3, 31), csc="CSC-1", idcsc="000001")
    r = call(adm, "empresa.nfe_config_buscar")
    assert status_msg(r) == ("success", "Config NF-e carregada")
    assert r["data"]["config"] == {"serie": 1, "nfe_serie": 1, "csc": "", "idcsc": "000001",
                                   "operacional": False, "tipocert": "A3", "tem_certificado": True,
                                   "validade_cert": "2027-03-31"}
    r = call(adm, "empresa.nfe_config_salvar", serie=3, nfe_serie=7, csc="", idcsc=" 000002 ", operacional=True)
    assert status_msg(r) == ("success", "Configuração NF-e salva com sucesso")
    # an empty CSC keeps the stored one
    assert empresa_row(ctx, 1, "serie, nfe_serie, csc, idcsc, operacional") == (3, 7, "CSC-1", "000002", "true")
    call(adm, "empresa.nfe_config_salvar", csc="CSC-2")
    assert empresa_row(ctx, 1, "serie, nfe_serie, csc, operacional") == (1, 1, "CSC-2", "false")

    # a session whose company row is gone
    c2 = ctx.sign_in(empresa=2)
    ctx.sql("DELETE FROM usuario.acesso_empresa WHERE cod_empresa = 2")
    ctx.sql("DELETE FROM public.empresa WHERE cod = 2")
    assert status_msg(call(c2, "empresa.nfe_config_salvar")) == ("error", "Empresa não encontrada")
    assert status_msg(call(c2, "empresa.nfe_config_buscar")) == ("error", "Empresa não encontrada")
    assert call(c2, "empresa.info_certificado")["data"] == {"tem_certificado": False, "tipocert": "A1",
                                                            "tem_senha": False}


ADMIN_COMMANDS = [
    ("empresa.inserir", {"nome": "X", "cnpj": "1"}),
    ("empresa.atualizar", {"cod": 1, "nome": "Trocada"}),
    ("empresa.ativar", {"cod": 1}),
    ("empresa.desativar", {"cod": 1}),
    ("empresa.salvar_certificado", {"cert_base64": "TUlJ"}),
    ("empresa.nfe_config_salvar", {"serie": 9}),
    ("empresamgr.salvar", {"nome": "Y", "cnpj": "2"}),
    ("empresamgr.salvar_acesso", {"codemp": 1, "codusu": 1, "ativo": False}),
    ("certificado.salvar", {"cert_base64": "A" * 120, "senha": "x"}),
    ("certificado.remover", {}),
]


def test_comandos_de_administracao_exigem_permissao(ctx):
    set_empresa(ctx, 1, cert_base64="ORIGINAL", serie=5)
    plain_user(ctx, "operador")
    antes = ctx.sql("SELECT * FROM public.empresa ORDER BY cod")
    acessos = ctx.sql("SELECT cod_user, cod_empresa, status FROM usuario.acesso_empresa ORDER BY 1, 2")
    op = ctx.sign_in("operador", "pw")
    for command, data in ADMIN_COMMANDS:
        assert status_msg(op.call({"command": command, "data": data})) == ("error", SEM_PERMISSAO), command
    assert ctx.sql("SELECT * FROM public.empresa ORDER BY cod") == antes
    assert ctx.sql("SELECT cod_user, cod_empresa, status FROM usuario.acesso_empresa ORDER BY 1, 2") == acessos
    # reads stay open to every session
    assert call(op, "empresa.listar")["status"] == "success"
    assert call(op, "certificado.info")["status"] == "success"

    # the "CONFIG" right, the md_config flag without a rights row, and the tenant's own login may administer
    cod_cfg = plain_user(ctx, "gerente")
    ctx.sql("INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (%s, ' config ', true)", (cod_cfg,))
    plain_user(ctx, "chefe", md_config=True)
    for c in (ctx.sign_in("gerente", "pw"), ctx.sign_in("chefe", "pw"), ctx.sign_in(None)):
        assert status_msg(call(c, "empresa.ativar", cod=1)) == ("success", "Empresa ativada com sucesso")


# --- certificado ----------------------------------------------------------------------------------------------


def test_certificado(ctx):
    adm = ctx.adm
    r = call(adm, "certificado.verificar")
    assert status_msg(r) == ("success", "Nenhum certificado digital cadastrado para esta empresa")
    assert r["data"] == {"tem_certificado": False, "empresa": "Velmar Demonstração Ltda", "cnpj": "11222333000181",
                         "empresa_id": 1}
    set_empresa(ctx, 1, cert_base64="")
    r = call(adm, "certificado.info")
    assert status_msg(r) == ("success", "Sem certificado")
    assert r["data"] == {"tem_certificado": False, "empresa": "Velmar Demonstração Ltda", "cnpj": "11222333000181",
                         "empresa_id": 1, "tamanho_kb": 0, "validade": ""}

    cases = [
        ({"senha": "x"}, "cert_base64 é obrigatório"),
        ({"cert_base64": "A" * 120}, "Senha do certificado é obrigatória"),
        ({"cert_base64": "A" * 120, "senha": ""}, "Senha do certificado é obrigatória"),
        ({"cert_base64": 12345, "senha": "x"}, "cert_base64 é obrigatório"),
        ({"cert_base64": "  " + "A" * 99 + "  ", "senha": "x"}, "cert_base64 parece inválido (muito curto)"),
    ]
    for data, msg in cases:
        assert status_msg(adm.call({"command": "certificado.salvar", "data": data})) == ("error", msg), data
    assert empresa_row(ctx, 1, "cert_base64") == ("",)

    cert = "B" * 4096
    r = call(adm, "certificado.salvar", cert_base64=" " + cert + " ", senha=" ")
    assert status_msg(r) == ("success", "Certificado digital salvo com sucesso")
    assert r["data"] == {"empresa_id": 1, "tamanho_kb": 3}
    assert empresa_row(ctx, 1, "cert_base64, pwdcert") == (cert, " ")
    assert call(adm, "certificado.salvar", cert_base64="C" * 100, senha="s")["data"]["tamanho_kb"] == 0

    set_empresa(ctx, 1, cert_base64="D" * 682, dtavld_cert=datetime.date(2026, 12, 1))
    r = adm.call({"command": "CERTIFICADO.INFO", "data": {}})
    assert status_msg(r) == ("success", "Certificado encontrado")
    assert (r["data"]["tem_certificado"], r["data"]["tamanho_kb"], r["data"]["validade"]) == \
        (True, 0, "2026-12-01 00:00:00")
    assert status_msg(call(adm, "certificado.verificar"))[1] == "Empresa possui certificado digital cadastrado"

    for _ in range(2):  # removing twice still succeeds: the row exists
        r = call(adm, "certificado.remover")
        assert status_msg(r) == ("success", "Certificado digital removido")
        assert r["data"] == {"empresa_id": 1}
        assert empresa_row(ctx, 1, "cert_base64, pwdcert") == (None, None)

    assert status_msg(call(adm, "certificado.renovar")) == ("invalid_command",
                                                            "Comando não reconhecido: certificado.renovar")

    # a session without a company finds no row
    t = ctx.sign_in(None)
    assert status_msg(call(t, "certificado.verificar")) == ("error", "Empresa não encontrada")
    assert status_msg(call(t, "certificado.info")) == ("error", "Empresa não encontrada")
    assert status_msg(call(t, "certificado.salvar", cert_base64="A" * 100, senha="x")) == \
        ("error", "Empresa não encontrada ou sem permissão")
    assert status_msg(call(t, "certificado.remover")) == ("error", "Empresa não encontrada ou sem permissão")


def test_certificado_nao_aparece_no_log(ctx):
    cert, senha = "Z9" * 300, "s3nh@-do-certificado"
    assert call(ctx.adm, "certificado.salvar", cert_base64=cert, senha=senha)["status"] == "success"
    assert call(ctx.adm, "empresa.salvar_certificado", cert_base64=cert, pwdcert=senha)["status"] == "success"
    logs = "".join(p.read_text(errors="replace") for p in ctx.server.logs_dir.rglob("*") if p.is_file())
    out = ctx.server.stdout_text()
    for secret in (cert, senha):
        assert secret not in logs and secret not in out


# --- impressora -----------------------------------------------------------------------------------------------

CONFIG_PADRAO = {
    "largura_papel": "80mm", "cab1": "", "cab2": "", "rodape": "", "auto_cupom": False, "auto_vale": False,
    "num_vias": 1, "corte_auto": True, "etq_tamanho": "50x30", "etq_larg_mm": 50, "etq_alt_mm": 30,
    "etq_campos": '["nome","preco","codbarras"]', "etq_copias": 1, "danfe_orient": 0, "danfe_rodape": "",
    "danfe_auto": False, "tem_logo": False, "imp_danfe": "", "imp_cupom": "", "imp_boleto": "", "imp_etiqueta": "",
    "imp_relatorio": "",
}

CONFIG_CHEIA = {
    "largura_papel": "58mm", "cab1": "Loja", "cab2": "Centro", "rodape": "Volte sempre", "auto_cupom": True,
    "auto_vale": True, "num_vias": 2, "corte_auto": False, "etq_tamanho": "100x50", "etq_larg_mm": 100,
    "etq_alt_mm": 50, "etq_campos": '["nome"]', "etq_copias": 3, "danfe_orient": 1, "danfe_rodape": "Obrigado",
    "danfe_auto": True, "imp_danfe": "HP", "imp_cupom": "Epson", "imp_boleto": "HP2", "imp_etiqueta": "Zebra",
    "imp_relatorio": "PDF",
}


def cfg_table_exists(ctx):
    return ctx.sql("SELECT to_regclass('public.cfg_impressora') IS NOT NULL")[0][0]


def test_impressora_config(ctx):
    adm = ctx.adm
    assert cfg_table_exists(ctx)
    r = call(adm, "impressora.config_buscar")
    assert status_msg(r) == ("success", "Config de impressão carregada")
    assert list(r["data"]["config"].items()) == list(CONFIG_PADRAO.items())
    cols = ctx.sql("SELECT column_name, is_nullable FROM information_schema.columns "
                   "WHERE table_schema = 'public' AND table_name = 'cfg_impressora' ORDER BY ordinal_position")
    assert [c for c, _ in cols] == [
        "idemp", "largura_papel", "cab1", "cab2", "rodape", "auto_cupom", "auto_vale", "num_vias", "corte_auto",
        "etq_tamanho", "etq_larg_mm", "etq_alt_mm", "etq_campos", "etq_copias", "danfe_orient", "danfe_logo",
        "danfe_rodape", "danfe_auto", "imp_danfe", "imp_cupom", "imp_boleto", "imp_etiqueta", "imp_relatorio",
        "updated_at"]
    assert {n for c, n in cols if c != "idemp"} == {"NO"}

    r = call(adm, "impressora.config_salvar", **CONFIG_CHEIA)
    assert status_msg(r) == ("success", "Configuração de impressão salva")
    assert call(adm, "impressora.config_buscar")["data"]["config"] == dict(CONFIG_CHEIA, tem_logo=False)
    names = ", ".join(CONFIG_CHEIA)
    assert ctx.sql(f"SELECT {names} FROM public.cfg_impressora WHERE idemp = 1") == [tuple(CONFIG_CHEIA.values())]

    assert call(adm, "impressora.logo_salvar", logo_base64="TE9HTw==")["status"] == "success"
    # a save resets what it does not carry (and a number sent as text) and leaves the logo alone
    r = call(adm, "impressora.config_salvar", cab1="Só o cabeçalho", num_vias="2")
    assert r["status"] == "success"
    assert call(adm, "impressora.config_buscar")["data"]["config"] == dict(CONFIG_PADRAO, cab1="Só o cabeçalho",
                                                                           tem_logo=True)
    assert ctx.sql("SELECT count(*), max(danfe_logo) FROM public.cfg_impressora") == [(1, "TE9HTw==")]

    assert status_msg(call(adm, "impressora.imprimir")) == ("invalid_command",
                                                            "Comando não reconhecido: impressora.imprimir")


def test_impressora_logo(ctx):
    adm = ctx.adm
    assert status_msg(call(adm, "impressora.logo_salvar", logo_base64="   ")) == ("error", "logo_base64 é obrigatório")
    r = call(adm, "impressora.logo_buscar")
    assert status_msg(r) == ("success", "Logotipo carregado")
    assert r["data"] == {"logo_base64": "", "tem_logo": False}

    logo = "iVBORw0KGgo" + "A" * 4085
    r = call(adm, "impressora.logo_salvar", logo_base64="  " + logo + "\n")
    assert status_msg(r) == ("success", "Logotipo DANFE salvo")
    assert r["data"] == {"tamanho_kb": 3}
    assert call(adm, "impressora.logo_buscar")["data"] == {"logo_base64": logo, "tem_logo": True}
    assert call(adm, "impressora.config_buscar")["data"]["config"]["tem_logo"] is True

    r = call(adm, "impressora.logo_remover")
    assert status_msg(r) == ("success", "Logotipo removido")
    assert call(adm, "impressora.logo_buscar")["data"] == {"logo_base64": "", "tem_logo": False}
    assert ctx.sql("SELECT danfe_logo FROM public.cfg_impressora WHERE idemp = 1") == [("",)]

    # removing the logo of a company without a row creates none
    c2 = ctx.sign_in(empresa=2)
    assert status_msg(call(c2, "impressora.logo_remover")) == ("success", "Logotipo removido")
    assert ctx.sql("SELECT idemp FROM public.cfg_impressora ORDER BY idemp") == [(1,)]


def test_impressora_sem_permissao_de_criar_tabela(ctx):
    """The print settings need no right to create anything: their table comes
    with the tenant (and the migration), never with a command."""
    ctx.sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC")
    ctx.sql("ALTER SCHEMA public OWNER TO postgres")
    for command in ("impressora.config_buscar", "impressora.logo_remover"):
        assert call(ctx.adm, command)["status"] == "success", command
    assert status_msg(call(ctx.adm, "impressora.nada")) == ("invalid_command", "Comando não reconhecido: impressora.nada")


# --- empresamgr -----------------------------------------------------------------------------------------------

OBTER_KEYS = ["cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero", "bairro", "cep",
              "cidade", "uf", "tel", "email", "site", "codmuncp", "iduf", "data_abertura", "data_cad", "status",
              "matriz", "regime", "compartilharcli", "operacional", "tipocert", "pwdcert", "nfe_serie", "serie",
              "idtoken", "csc", "idcsc", "nfe_frase", "nfse_login", "nfse_senha", "nfse_frase", "nfse_regime",
              "email_smtp", "email_smtpport", "email_smtpuser", "email_smtpssl", "md_estoque", "md_compras",
              "md_financeiro", "md_vendas", "md_rh", "md_servico", "md_hotel", "idcliente", "cert_base64"]


def test_empresamgr_listar_e_obter(ctx):
    adm = ctx.adm
    outra = ctx.sql("INSERT INTO public.empresa (nome, cnpj, idcliente) VALUES ('Outro Grupo', '5', 7) "
                    "RETURNING cod")[0][0]
    r = call(adm, "empresamgr.listar")
    assert status_msg(r) == ("success", "2 empresa(s) no grupo")
    assert (r["data"]["total"], r["data"]["idcliente"]) == (2, 1)
    assert [e["cod"] for e in r["data"]["items"]] == [2, 1]
    assert list(r["data"]["items"][0]) == ["cod", "nome", "cnpj", "fantazia", "uf", "cidade", "tel", "email",
                                           "status", "matriz", "regime", "data_cad"]
    assert [e["cod"] for e in call(adm, "empresamgr.listar", busca="MATRIZ", ordem="cod")["data"]["items"]] == [1]
    assert status_msg(call(adm, "empresamgr.listar", ordem="senha")) == \
        ("error", 'Erro ao listar empresas: Campo de ordenação "senha" não é permitido')

    set_empresa(ctx, 1, **SEGREDOS)
    r = call(adm, "empresamgr.obter", cod=1)
    assert status_msg(r) == ("success", "Empresa obtida com sucesso")
    e = r["data"]["empresa"]
    assert list(e) == OBTER_KEYS
    assert {k: e[k] for k in SEGREDOS if k in e} == {"pwdcert": "", "nfse_senha": "", "csc": "", "cert_base64": ""}
    assert (e["operacional"], e["numero"], e["email_smtpport"], e["idcliente"]) == ("false", 100, "587", 1)
    assert status_msg(call(adm, "empresamgr.obter", cod=0)) == ("error", "cod da empresa é obrigatório")
    assert status_msg(call(adm, "empresamgr.obter", cod=outra)) == \
        ("error", "Empresa não encontrada ou sem permissão de acesso")

    # a company without a group: no list, but any company may be read
    set_empresa(ctx, 1, idcliente=None)
    assert status_msg(call(adm, "empresamgr.listar")) == ("error", "Não foi possível identificar o grupo de empresas")
    assert call(adm, "empresamgr.obter", cod=outra)["data"]["empresa"]["nome"] == "Outro Grupo"
    assert status_msg(call(adm, "empresamgr.x")) == ("invalid_command", "Comando não reconhecido: empresamgr.x")


def test_empresamgr_salvar(ctx):
    adm = ctx.adm
    assert status_msg(call(adm, "empresamgr.salvar", cnpj="1")) == \
        ("error", 'Erro ao salvar empresa: Campo "Nome da empresa" é obrigatório')
    assert status_msg(call(adm, "empresamgr.salvar", nome="X")) == \
        ("error", 'Erro ao salvar empresa: Campo "CNPJ da empresa" é obrigatório')

    r = call(adm, "empresamgr.salvar", nome="Filial 3", cnpj="33", uf="mg", email_smtpport="2525", codmuncp="3106200",
             pwdcert="p1", csc="c1", nfse_senha="n1")
    assert status_msg(r) == ("success", "Empresa criada com sucesso")
    cod = r["data"]["cod"]
    assert empresa_row(ctx, cod, "idcliente, status, data_cad = CURRENT_DATE, operacional, uf, email_smtpport, "
                                 "codmuncp, iduf, tipocert, regime, serie, nfe_serie, email_smtpssl") == \
        (1, True, True, "true", "MG", "587", 3106200, None, "A1", 1, 1, 1, False)
    assert ctx.sql("SELECT cod_user, status FROM usuario.acesso_empresa WHERE cod_empresa = %s", (cod,)) == [(1, True)]
    assert call(adm, "empresamgr.listar")["data"]["total"] == 3

    # an update with the masked secrets keeps them; other values are written as sent
    r = call(adm, "empresamgr.salvar", cod=cod, nome="Filial Três", cnpj="33", email_smtpport=465, iduf=0,
             operacional=False, tipocert="")
    assert status_msg(r) == ("success", "Empresa atualizada com sucesso")
    assert r["data"] == {"cod": cod}
    assert empresa_row(ctx, cod, "nome, email_smtpport, pwdcert, csc, nfse_senha, operacional, tipocert, uf") == \
        ("Filial Três", "465", "p1", "c1", "n1", "false", "", "")
    call(adm, "empresamgr.salvar", cod=cod, nome="Filial Três", cnpj="33", pwdcert="p2", csc="c2", nfse_senha="n2")
    assert empresa_row(ctx, cod, "pwdcert, csc, nfse_senha") == ("p2", "c2", "n2")
    assert ctx.sql("SELECT count(*) FROM usuario.acesso_empresa WHERE cod_empresa = %s", (cod,)) == [(1,)]

    # a company of another group is refused and stays as it was
    outra = ctx.sql("INSERT INTO public.empresa (nome, cnpj, idcliente) VALUES ('Outro', '5', 7) RETURNING cod")[0][0]
    assert status_msg(call(adm, "empresamgr.salvar", cod=outra, nome="Tomada", cnpj="5")) == \
        ("error", "Empresa não encontrada ou sem permissão de acesso")
    assert empresa_row(ctx, outra, "nome") == ("Outro",)


def test_cnpj_guardado_sem_mascara_em_maiusculas(ctx):
    """Every company register keeps a CNPJ without mask, the letters of an
    alphanumeric CNPJ in capitals; a text that is no CNPJ stays as typed."""
    adm = ctx.adm
    formas = [("12.abc.345/01de-35", "12ABC34501DE35"), ("12abc34501de35", "12ABC34501DE35"),
              ("12ABC34501DE35", "12ABC34501DE35"), ("11.222.333/0001-81", "11222333000181"), ("33", "33")]
    for typed, stored in formas:
        r = call(adm, "empresa.inserir", nome="Alfa", cnpj=typed)
        assert status_msg(r) == ("success", "Empresa criada com sucesso"), typed
        cod = r["data"]["cod"]
        assert empresa_row(ctx, cod, "cnpj") == (stored,), typed
        ctx.sql("UPDATE public.empresa SET cnpj = 'x', idcliente = 1 WHERE cod = %s", (cod,))
        r = call(adm, "empresa.atualizar", cod=cod, nome="Alfa", cnpj=typed, contador_cnpj=typed)
        assert status_msg(r) == ("success", "Empresa atualizada com sucesso"), typed
        assert empresa_row(ctx, cod, "cnpj, contador_cnpj") == (stored, stored), typed
        ctx.sql("UPDATE public.empresa SET cnpj = 'x' WHERE cod = %s", (cod,))
        r = call(adm, "empresamgr.salvar", cod=cod, nome="Alfa", cnpj=typed)
        assert status_msg(r) == ("success", "Empresa atualizada com sucesso"), typed
        assert empresa_row(ctx, cod, "cnpj") == (stored,), typed
    r = call(adm, "empresamgr.salvar", nome="Beta", cnpj="12.abc.345/01de-35")
    assert empresa_row(ctx, r["data"]["cod"], "cnpj") == ("12ABC34501DE35",)


def test_empresamgr_usuarios_e_acesso(ctx):
    adm = ctx.adm
    t = ctx.tenant
    joao = plain_user(ctx, "joao", empresas=(1,), nome="João")
    ana = plain_user(ctx, "ana", empresas=(1, 2), nome="Ana")
    plain_user(ctx, "inativo", empresas=(1,), status=False)
    plain_user(ctx, "de_fora", empresas=())

    assert status_msg(call(adm, "empresamgr.listar_usuarios", codemp=0)) == \
        ("error", "codemp da empresa é obrigatório")
    r = call(adm, "empresamgr.listar_usuarios", codemp=2)
    assert status_msg(r) == ("success", "3 usuário(s)")
    assert [(u["nome"], u["tem_acesso"]) for u in r["data"]["items"]] == \
        [("Administrador", True), ("Ana", True), ("João", False)]
    assert (r["data"]["total"], r["data"]["codemp"]) == (3, 2)
    assert list(r["data"]["items"][0]) == ["cod", "nome", "login", "email", "status", "tem_acesso"]

    for data in ({"codemp": 2}, {"codusu": joao}):
        assert status_msg(call(adm, "empresamgr.salvar_acesso", **data)) == ("error", "codemp e codusu são obrigatórios")

    # João reaches company 2 through the group; revoking writes a row that blocks that
    r = call(adm, "empresamgr.salvar_acesso", codemp=2, codusu=joao)
    assert status_msg(r) == ("success", "Acesso revogado com sucesso")
    assert r["data"] == {"codemp": 2, "codusu": joao, "ativo": False}
    assert sql(t, "SELECT status FROM usuario.acesso_empresa WHERE cod_user = %s AND cod_empresa = 2", (joao,)) == \
        [(False,)]
    c = ctx.server.connect()
    ctx.clients.append(c)
    c.legacy_auth(t)
    r = login(c, "joao", "pw", 2)
    assert (r["status"], r["message"]) == ("error", "Acesso à empresa desativado")

    r = call(adm, "empresamgr.salvar_acesso", codemp=2, codusu=joao, ativo=True)
    assert status_msg(r) == ("success", "Acesso concedido com sucesso")
    assert sql(t, "SELECT status FROM usuario.acesso_empresa WHERE cod_user = %s AND cod_empresa = 2", (joao,)) == \
        [(True,)]
    assert login(c, "joao", "pw", 2)["status"] == "success"
    call(adm, "empresamgr.salvar_acesso", codemp=2, codusu=ana, ativo=False)
    assert [u["tem_acesso"] for u in call(adm, "empresamgr.listar_usuarios", codemp=2)["data"]["items"]] == \
        [True, False, True]

    # a company the signed-in user may not enter is refused
    fora = ctx.sql("INSERT INTO public.empresa (nome, cnpj, idcliente) VALUES ('Fora', '9', 8) RETURNING cod")[0][0]
    for command, data in (("empresamgr.listar_usuarios", {"codemp": fora}),
                          ("empresamgr.salvar_acesso", {"codemp": fora, "codusu": joao, "ativo": True})):
        assert status_msg(adm.call({"command": command, "data": data})) == \
            ("error", "Usuário não possui acesso à empresa selecionada")
    assert sql(t, "SELECT count(*) FROM usuario.acesso_empresa WHERE cod_empresa = %s", (fora,)) == [(0,)]


# --- AI assistant ---------------------------------------------------------------------------------------------

# A session without a company reads the built-in defaults.
AI_SEM_EMPRESA = {"configurado": False, "ativo": False, "proativo": False, "api_key_masked": "",
                  "model": "google/gemini-3.7-flash"}
# The migration adds both switches on: a company that never saved reads
# "ativo" false (no key) and "proativo" as stored.
AI_MIGRADO = dict(AI_SEM_EMPRESA, proativo=True)
ERRO_SALVAR_AI = "Erro ao salvar configuração do Assistente Brevano: "


@pytest.fixture
def ai(ctx):
    r = call(ctx.adm, "schema.atualizar")
    if r["status"] != "success":
        pytest.skip(f"schema.atualizar not available: {r['message']}")
    return ctx


def test_brevano_configuracao(ai):
    adm = ai.adm
    r = call(adm, "empresa.brevano_ai_buscar")
    assert status_msg(r) == ("success", "Configuração do Assistente Brevano obtida")
    assert r["data"] == AI_MIGRADO
    assert empresa_row(ai, 1, "brevano_ai_ativo, brevano_ai_proativo") == (True, True)

    call(adm, "empresa.brevano_ai_salvar", model="m0", ativo=False, proativo=False)
    r = call(adm, "empresa.brevano_ai_salvar", api_key=" sk-secret-1 ", model=" openai/gpt ", ativo=True)
    assert status_msg(r) == ("success", "Configuração do Assistente Brevano salva")
    assert empresa_row(ai, 1, "brevano_ai_key, brevano_ai_model, brevano_ai_ativo, brevano_ai_proativo") == \
        ("sk-secret-1", "openai/gpt", True, False)
    assert call(adm, "empresa.brevano_ai_buscar")["data"] == \
        {"configurado": True, "ativo": True, "proativo": False, "api_key_masked": "********", "model": "openai/gpt"}
    r = call(adm, "empresa.brevano_ai_runtime")
    assert status_msg(r) == ("success", "Configuração de execução obtida")
    assert r["data"] == {"api_key": "sk-secret-1", "model": "openai/gpt"}

    # an empty key keeps the stored one; an absent switch stays; a non-boolean switch writes false
    call(adm, "empresa.brevano_ai_salvar", api_key="", model="m2", proativo="sim")
    assert empresa_row(ai, 1, "brevano_ai_key, brevano_ai_model, brevano_ai_ativo, brevano_ai_proativo") == \
        ("sk-secret-1", "m2", True, False)
    call(adm, "empresa.brevano_ai_salvar", model="m2", proativo=True)
    assert call(adm, "empresa.brevano_ai_buscar")["data"]["proativo"] is True

    assert status_msg(call(adm, "empresa.brevano_ai_salvar", api_key="k", model=" ")) == \
        ("error", ERRO_SALVAR_AI + "Informe o modelo da IA")
    call(adm, "empresa.brevano_ai_salvar", model="m2", ativo=False)
    assert status_msg(call(adm, "empresa.brevano_ai_runtime")) == \
        ("error", "Assistente Brevano desativado para esta empresa")

    # switched on (as migrated) without a key
    c2 = ai.sign_in(empresa=2)
    assert call(c2, "empresa.brevano_ai_buscar")["data"] == AI_MIGRADO
    assert status_msg(call(c2, "empresa.brevano_ai_runtime")) == \
        ("error", "Assistente Brevano não configurado para esta empresa")

    # the key reaches neither the log files nor the audit trail
    logs = "".join(p.read_text(errors="replace") for p in ai.server.logs_dir.rglob("*") if p.is_file())
    assert "sk-secret-1" not in logs and "sk-secret-1" not in ai.server.stdout_text()
    audit = ai.sql("SELECT string_agg(row_to_json(c)::text, '') FROM auditoria.campo c")[0][0] or ""
    assert "sk-secret-1" not in audit


@pytest.mark.parametrize("login_,funcao_salvar,md_config,allowed", [
    (" ADMIN ", None, False, True),
    ("Administrador", None, False, True),
    ("suporte", None, False, True),
    ("joana", False, True, False),   # the CONFIG row decides over the flag
    ("joana", None, True, True),     # no row: the flag decides
    ("joana", True, False, True),
    ("joana", "null", True, True),   # a row whose right is NULL falls back to the flag
    ("joana", None, False, False),
])
def test_brevano_permissao(ai, login_, funcao_salvar, md_config, allowed):
    cod = plain_user(ai, "u_perm", md_config=md_config)
    if funcao_salvar is not None:
        ai.sql("INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (%s, 'CONFIG', %s)",
               (cod, None if funcao_salvar == "null" else funcao_salvar))
    c = ai.sign_in("u_perm", "pw")
    # the test reads the login as stored, blanks and letter case included
    ai.sql('UPDATE usuario."user" SET login = %s WHERE cod = %s', (login_, cod))
    r = call(c, "empresa.brevano_ai_salvar", api_key="k-perm", model="m")
    if allowed:
        assert status_msg(r) == ("success", "Configuração do Assistente Brevano salva")
        assert empresa_row(ai, 1, "brevano_ai_key") == ("k-perm",)
    else:
        assert status_msg(r) == ("error", ERRO_SALVAR_AI + "Sem permissão para configurar o Brevano")
        assert empresa_row(ai, 1, "brevano_ai_key") == (None,)


def test_brevano_sessao_sem_usuario(ai):
    t = ai.sign_in(None)
    assert status_msg(call(t, "empresa.brevano_ai_salvar", model="m")) == \
        ("error", ERRO_SALVAR_AI + "Sessão de usuário e empresa necessária")
    assert status_msg(call(t, "empresa.brevano_ai_runtime")) == ("error", "Empresa não encontrada")
    assert call(t, "empresa.brevano_ai_buscar")["data"] == AI_SEM_EMPRESA


def test_nenhum_comando_altera_a_estrutura(ctx):
    """The company and print-settings commands, two stations at once, send no
    DDL (it would lock the table even when it changes nothing)."""
    c2 = ctx.sign_in()
    # every DDL statement the server sends to this database, also one that finds nothing to do
    ctx.sql("CREATE TABLE public.ddl_vistas (tag text)")
    ctx.sql("GRANT ALL ON public.ddl_vistas TO PUBLIC")
    ctx.sql("CREATE FUNCTION public.contar_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
            "$$ BEGIN INSERT INTO public.ddl_vistas (tag) VALUES (tg_tag); END $$")
    ctx.sql("CREATE EVENT TRIGGER contar_ddl ON ddl_command_start EXECUTE FUNCTION public.contar_ddl()")
    for _ in range(4):
        for command in ("impressora.config_buscar", "empresa.listar"):
            for c in (ctx.adm, c2):
                c.send({"command": command, "data": {}, "token": c.token})
            replies = [ctx.adm.recv(), c2.recv()]
            assert [r["status"] for r in replies] == ["success", "success"], replies
    assert ctx.sql("SELECT tag FROM public.ddl_vistas") == []
    ctx.sql("DROP EVENT TRIGGER contar_ddl")
