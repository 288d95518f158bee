"""Customer portal ("portal"): settings and customer accesses of the staff,
the customers' sign-in and branding, the catalogue at their prices, orders
landing as sales orders with instalments and an inbox entry, the customer's
views and the DANFE through the fiscal-service stub. The catalogue, the
orders and the views run on the customer's portal session (see also
test_isolamento_portal.py)."""

import hashlib
import re

import pytest

import velmar
from acesso_fixtures import add_user, grant, md5
from conftest import clone_when_free, migrate
from tordix_stub import TordixStub, ok
from velmar import call, expect

pytestmark = pytest.mark.xdist_group("portal")

DANFE = "/api/v1/nfe/danfe"
CERT = "Q0VSVElGSUNBRE8="
FALHA = "Erro no Lupiva: "
PEDIDO = "Não foi possível criar o pedido: "
NAO_AUTENTICADO = FALHA + "Cliente do portal não autenticado"
# The login of each customer: the digits of its CNPJ or CPF.
DOCUMENTOS = {9101: "44555666000199", 9102: "12345678909", 9104: "98765432100", 9105: "11122233396"}


def db(env, statement, *args):
    return velmar.sql(env.tenant, statement, args)


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    t = clone_when_free(pg, migrated_template)
    stub = TordixStub()
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url})
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        stub.close()
        velmar.drop_tenant(pg, t)
        raise
    c.tenant, c.server, c.stub = t, srv, stub
    c.tabelas_antes = db(c, "SELECT to_regclass('integracao.portal_config') IS NOT NULL,"
                            " to_regclass('integracao.portal_acesso') IS NOT NULL")[0]
    cadastro(c)
    yield c
    c.close()
    srv.cleanup()
    stub.close()
    velmar.drop_tenant(pg, t)


def cadastro(c):
    db(c, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = 'senha-cert', uf = 'SP',"
          " cnpj = '11222333000181', operacional = 'false' WHERE cod = 1", CERT)
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, idtbprc, codprzpgto, idtipdoc) VALUES"
          " (9101, 1, 'Mercado Azul', 'J', '44.555.666/0001-99', '', 9101, 0, 0),"
          " (9102, 1, 'Ana Souza', 'F', '', '123.456.789-09', 0, 0, 0),"
          " (9103, 1, 'Sem Documento', 'F', '', '', 0, 0, 0),"
          " (9104, 1, 'Bruno Lima', 'F', '', '987.654.321-00', 0, 0, 0),"
          " (9105, 2, 'Cliente da Filial', 'F', '', '111.222.333-96', 0, 0, 0)")
    db(c, "INSERT INTO estoque.und (cod, nome) VALUES (9301, 'UN')")
    db(c, "INSERT INTO estoque.prdto (cod, codemp, multemp, staprod, nome, codbrras, codund, vlrvnd) VALUES"
          " (9201, 1, 'F', true, 'Café Especial', '789001', 9301, 10),"
          " (9202, 2, 'T', true, 'Açúcar Cristal', '', 9301, 5),"
          " (9203, 1, 'F', false, 'Café Antigo', '', 9301, 10),"
          " (9204, 2, 'F', true, 'Produto da Filial', '', 9301, 3),"
          " (9205, 1, 'F', true, 'Sem Unidade', '', NULL, 4),"
          " (9206, 1, 'F', true, 'Parafuso', '', 9301, 2),"
          " (9207, 1, 'F', true, 'Kit Presente', '', 9301, 99.99)")
    db(c, "INSERT INTO estoque.prdprc (codemp, codprd, codtbprc, vlrprc) VALUES (1, 9201, 9101, 8)")
    db(c, "INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES (1, 9201, 10, 0), (1, 9201, 0, 3)")
    db(c, "INSERT INTO financeiro.przpgto (cod, nome, qtdeprc, qtdedias, qtdedp) VALUES (9401, '30/60', 2, 30, 30)")
    db(c, "INSERT INTO vendas.parametros (idemp, idtipvnd, idfrmpgto, codprzpgto, idtipdoc) VALUES"
          " (1, 1, 1, 9401, 1), (2, 1, 1, 9401, 1)"
          " ON CONFLICT (idemp) DO UPDATE SET idtipvnd = 1, idfrmpgto = 1, codprzpgto = 9401, idtipdoc = 1")
    r = call(c, "portal.configuracao_salvar", slug="loja", nome_exibicao="Loja Azul", ativo=True, codfun_padrao=7,
             habilitar_os=True, habilitar_financeiro=True, habilitar_documentos=True)
    assert r["status"] == "success", r


@pytest.fixture(scope="module")
def cliente(env):
    """cliente(codcli, slug="loja", staff=env) -> a client of the portal's web
    server whose token is the customer's portal session (the access is saved
    again with a known password first)."""
    abertos = []

    def entrar(codcli, slug="loja", staff=None):
        senha = f"senha-{codcli}"
        assert call(staff or env, "portal.acesso_salvar", codcli=codcli, senha=senha)["status"] == "success"
        c = env.server.connect()
        abertos.append(c)
        c.legacy_auth(env.tenant)
        r = call(c, "portal.autenticar", slug=slug, usuario=DOCUMENTOS[codcli], senha=senha)
        assert r["status"] == "success", r
        c.token = r["data"]["token"]
        return c

    yield entrar
    for c in abertos:
        c.close()


def salvar_portal(c, **mudancas):
    cfg = dict(slug="loja", nome_exibicao="Loja Azul", ativo=True, codfun_padrao=7, habilitar_os=True,
               habilitar_financeiro=True, habilitar_documentos=True)
    cfg.update(mudancas)
    r = call(c, "portal.configuracao_salvar", cfg)
    assert r["status"] == "success", r
    return r


def sign_in_as(env, login, empresa=1):
    """A user without the settings right who may enter company 1 but not 2."""
    user = add_user(env.tenant, login, md5("s"))
    grant(env.tenant, user, empresa)
    grant(env.tenant, user, 2, status=False)
    return velmar.sign_in(env.server, env.tenant, login=login, password="s", empresa=empresa)


# --- settings -----------------------------------------------------------------------


def test_tables_come_with_the_tenant_and_no_command_sends_ddl(env):
    assert env.tabelas_antes == (True, True)
    db(env, "CREATE TABLE public.ddl_portal (tag text)")
    db(env, "GRANT ALL ON public.ddl_portal TO PUBLIC")
    db(env, "CREATE FUNCTION public.contar_ddl_portal() RETURNS event_trigger LANGUAGE plpgsql AS "
            "$$ BEGIN INSERT INTO public.ddl_portal (tag) VALUES (tg_tag); END $$")
    db(env, "CREATE EVENT TRIGGER contar_ddl_portal ON ddl_command_start EXECUTE FUNCTION public.contar_ddl_portal()")
    try:
        assert call(env, "portal.configuracao_obter")["status"] == "success"
        assert call(env, "portal.branding", slug="loja")["status"] == "success"
        assert db(env, "SELECT tag FROM public.ddl_portal") == []
    finally:
        db(env, "DROP EVENT TRIGGER contar_ddl_portal")


def test_settings_default_save_and_refusals(env):
    other = sign_in_as(env, "portal_sem_direito")
    try:
        before = db(env, "SELECT * FROM integracao.portal_config ORDER BY idemp")
        expect(call(other, "portal.configuracao_salvar", slug="golpe", nome_exibicao="X"), "error",
               "Sem permissão para esta operação")
        assert db(env, "SELECT * FROM integracao.portal_config ORDER BY idemp") == before
    finally:
        other.close()

    # Company 2 has no portal yet: the default object.
    c2 = velmar.sign_in(env.server, env.tenant, empresa=2)
    try:
        expect(call(c2, "portal.configuracao_obter"), "success", "Configuração do Lupiva carregada", {"configuracao": {
            "idemp": 2, "ativo": False, "slug": "", "nome_exibicao": "", "pralix_host": "127.0.0.1",
            "pralix_porta": 9090, "ambiente": "producao", "cor_principal": "#176b4d", "pedido_minimo": 0,
            "habilitar_pedidos": True, "habilitar_os": False, "habilitar_financeiro": False,
            "habilitar_documentos": False}})
        for data, message in [
            ({"nome_exibicao": "Filial"}, FALHA + 'Campo "Identificador do portal" é obrigatório'),
            ({"slug": "filial", "nome_exibicao": "  "}, FALHA + 'Campo "Nome de exibição" é obrigatório'),
        ]:
            expect(call(c2, "portal.configuracao_salvar", data), "error", message)
        r = call(c2, "portal.configuracao_salvar", slug="LOJA", nome_exibicao="Filial")
        assert r["status"] == "error" and r["message"] == velmar.banco_recusou("23505", FALHA), r
        assert db(env, "SELECT count(*) FROM integracao.portal_config WHERE idemp = 2") == [(0,)]

        r = call(c2, "portal.configuracao_salvar", slug="  Filial-Centro ", nome_exibicao=" Filial ",
                 pedido_minimo=50.5)
        expect(r, "success", "Configuração do Lupiva salva")
        cfg = r["data"]["configuracao"]
        assert list(cfg) == ["idemp", "ativo", "slug", "nome_exibicao", "pralix_host", "pralix_porta", "ambiente",
                             "logo_url", "cor_principal", "pedido_minimo", "codfun_padrao", "exibir_estoque",
                             "exibir_sem_estoque", "habilitar_pedidos", "habilitar_os", "habilitar_financeiro",
                             "habilitar_documentos", "atualizado_em"]
        assert (cfg["slug"], cfg["nome_exibicao"], cfg["ativo"], cfg["pedido_minimo"], cfg["codfun_padrao"],
                cfg["pralix_host"], cfg["cor_principal"]) == ("filial-centro", "Filial", False, 50.5, None,
                                                              "127.0.0.1", "#176b4d")
        assert call(c2, "portal.configuracao_obter")["data"]["configuracao"] == cfg
    finally:
        c2.close()


# --- accesses and sign-in --------------------------------------------------------------


def stored(env, codcli):
    return db(env, "SELECT senha_salt, senha_hash, usuario, ativo FROM integracao.portal_acesso"
                   " WHERE idemp = 1 AND codcli = %s", codcli)[0]


def test_access_saved_with_temporary_password_and_document_rules(env):
    r = call(env, "portal.acesso_salvar", codcli=9101)
    expect(r, "success", "Acesso ao Lupiva liberado")
    assert list(r["data"]) == ["codcli", "usuario", "senha_provisoria", "acesso"]
    senha = r["data"]["senha_provisoria"]
    assert re.fullmatch(r"[0-9A-F]{10}", senha), senha
    assert (r["data"]["codcli"], r["data"]["usuario"]) == (9101, "44555666000199")
    assert list(r["data"]["acesso"]) == ["id", "codcli", "usuario", "ativo", "trocar_senha", "ultimo_acesso",
                                         "criado_em", "atualizado_em"]
    salt, digest, usuario, ativo = stored(env, 9101)
    assert re.fullmatch(r"\{[0-9A-F]{32}\}", salt), salt
    assert digest == hashlib.md5(f"{salt}:{senha}".encode()).hexdigest() and ativo

    # The same password twice: two salts, two digests.
    call(env, "portal.acesso_salvar", codcli=9102, senha="igual-duas-vezes")
    primeiro = stored(env, 9102)
    call(env, "portal.acesso_salvar", codcli=9102, senha="igual-duas-vezes")
    segundo = stored(env, 9102)
    assert primeiro[2] == "12345678909" and primeiro[0] != segundo[0] and primeiro[1] != segundo[1]

    for codcli, message in [(0, "Cliente é obrigatório"), (9999, "Cliente não encontrado"),
                            (9105, "Cliente não encontrado"),  # a customer of another company
                            (9103, 'Campo "CPF/CNPJ do cliente" é obrigatório')]:
        expect(call(env, "portal.acesso_salvar", codcli=codcli), "error", FALHA + message)
    assert db(env, "SELECT count(*) FROM integracao.portal_acesso WHERE codcli IN (9103, 9105)") == [(0,)]

    r = call(env, "portal.acesso_obter", codcli=9101)
    expect(r, "success", "Acesso do Lupiva consultado")
    assert (list(r["data"]), r["data"]["hasAccess"], r["data"]["acesso"]["usuario"]) == (
        ["acesso", "hasAccess"], True, "44555666000199")
    expect(call(env, "portal.acesso_obter", codcli=9104), "success", "Acesso do Lupiva consultado",
           {"hasAccess": False})
    expect(call(env, "portal.acesso_obter"), "error", FALHA + "Cliente é obrigatório")


def test_the_password_never_reaches_the_logs_or_the_audit_trail(env):
    r = call(env, "portal.acesso_salvar", codcli=9104, senha="Zq9-portal-segredo")
    assert r["status"] == "success"
    logs = "".join(p.read_text(errors="replace") for p in (env.server.dir / "logs").rglob("*") if p.is_file())
    assert "Zq9-portal-segredo" not in logs + env.server.stdout_text() + env.server.stderr_text()
    trail = db(env, "SELECT COALESCE(string_agg(e::text, ' '), '') FROM auditoria.evento e")[0][0]
    trail += db(env, "SELECT COALESCE(string_agg(c::text, ' '), '') FROM auditoria.campo c")[0][0]
    assert "portal.acesso_salvar" in trail
    assert "Zq9-portal-segredo" not in trail


def test_sign_in(env):
    call(env, "portal.acesso_salvar", codcli=9102, senha="  segredo1  ")
    db(env, "UPDATE integracao.portal_acesso SET usuario = 'Ana.Souza' WHERE idemp = 1 AND codcli = 9102")
    r = call(env, "portal.autenticar", slug=" LOJA ", usuario="  ANA.SOUZA ", senha="segredo1")
    expect(r, "success", "Cliente autenticado no Lupiva")
    assert list(r["data"]) == ["token", "cliente", "recursos"] and re.fullmatch(r"[0-9a-f]{32}", r["data"]["token"])
    assert (r["data"]["cliente"], r["data"]["recursos"]) == (
        {"codcli": 9102, "nome": "Ana Souza", "idtbprc": 0, "trocar_senha": True},
        {"pedidos": True, "os": True, "financeiro": True, "documentos": True})
    assert db(env, "SELECT ultimo_acesso IS NOT NULL FROM integracao.portal_acesso WHERE codcli = 9102") == [(True,)]

    invalido = "Usuário ou senha inválidos"
    for data, message in [
        ({"usuario": "ana.souza", "senha": "errada"}, invalido),
        ({"usuario": "ana.souza", "senha": "segredo1 "}, invalido),  # trimmed when saved, not when signing in
        ({"usuario": "ninguem", "senha": "segredo1"}, invalido),
        ({"usuario": "ana.souza", "senha": "segredo", "slug": "outra"}, "Portal da empresa não encontrado ou inativo"),
        ({"usuario": "ana.souza", "senha": "segredo", "slug": ""}, FALHA + 'Campo "Empresa do portal" é obrigatório'),
    ]:
        expect(call(env, "portal.autenticar", dict({"slug": "loja"}, **data)), "error", message)

    expect(call(env, "portal.acesso_bloquear", codcli=9102), "success", "Acesso ao Lupiva bloqueado")
    expect(call(env, "portal.acesso_bloquear", codcli=9999), "success", "Acesso ao Lupiva bloqueado")
    expect(call(env, "portal.autenticar", slug="loja", usuario="ana.souza", senha="segredo1"), "error", invalido)
    assert call(env, "portal.acesso_obter", codcli=9102)["data"]["acesso"]["ativo"] is False

    # Saved again: enabled with the new password.
    call(env, "portal.acesso_salvar", codcli=9102, senha="nova-senha")
    db(env, "UPDATE integracao.portal_acesso SET usuario = 'Ana.Souza' WHERE idemp = 1 AND codcli = 9102")
    assert call(env, "portal.autenticar", slug="loja", usuario="ana.souza", senha="nova-senha")["status"] == "success"

    salvar_portal(env, ativo=False)
    try:
        expect(call(env, "portal.autenticar", slug="loja", usuario="ana.souza", senha="nova-senha"), "error",
               "Portal da empresa não encontrado ou inativo")
    finally:
        salvar_portal(env)


def test_branding(env):
    expect(call(env, "portal.branding", slug="nenhum"), "success", "Portal não configurado",
           {"nome_exibicao": "", "cor_principal": "#176b4d", "logo_base64": ""})
    expect(call(env, "portal.branding", slug="  "), "error", FALHA + "Slug inválido")
    db(env, "DROP TABLE IF EXISTS public.cfg_impressora")
    expect(call(env, "portal.branding", slug="Loja"), "success", "Branding carregado",
           {"nome_exibicao": "Loja Azul", "cor_principal": "#176b4d", "logo_base64": ""})
    assert call(env, "impressora.config_buscar")["status"] == "error"  # no command makes the table
    db(env, "DELETE FROM sistema.schema_migrations WHERE version >= 27")  # as a tenant from before the table
    assert migrate(env.server, env.tenant)["status"] == "success"
    assert call(env, "impressora.config_buscar")["status"] == "success"  # the company's row
    db(env, "UPDATE public.cfg_impressora SET danfe_logo = %s WHERE idemp = 1", "QUJD\r\nREVG\nR0g=")
    expect(call(env, "portal.branding", slug="loja"), "success", "Branding carregado",
           {"nome_exibicao": "Loja Azul", "cor_principal": "#176b4d", "logo_base64": "QUJDREVGR0g="})


def test_unknown_command(env):
    expect(call(env, "portal.Nada"), "error", "Comando Lupiva não reconhecido: portal.Nada")


# --- catalogue ------------------------------------------------------------------------


def test_catalogue_recent_search_prices_and_paging(env, cliente):
    db(env, "INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc) VALUES"
            " (991001, 1, 9101, 'A', CURRENT_DATE - 3), (991002, 1, 9101, 'F', CURRENT_DATE - 40),"
            " (991003, 1, 9101, 'C', CURRENT_DATE - 1), (991004, 1, 9101, 'F', CURRENT_DATE - 10),"
            " (991005, 1, 9104, 'A', CURRENT_DATE)")
    db(env, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES (991001, 9201, 1), (991002, 9206, 1),"
            " (991003, 9202, 1), (991004, 9207, 1), (991005, 9206, 1)")
    try:
        azul, ana = cliente(9101), cliente(9102)
        r = call(azul, "portal.produtos_listar")
        expect(r, "success", "Produtos do portal carregados")
        assert (r["data"]["total"], r["data"]["pagina"], r["data"]["idtbprc"]) == (2, 1, 9101)
        assert r["data"]["items"][0] == {"cod": 9201, "nome": "Café Especial", "codbrras": "789001", "codund": 9301,
                                         "unidade": "UN", "preco": 8, "origem_preco": "tabela", "estoque": 7}
        assert [i["cod"] for i in r["data"]["items"]] == [9201, 9207]  # latest purchase first
        # "slug" and "codcli" of the request are not read: the session's customer is.
        assert call(ana, "portal.produtos_listar", slug="loja", codcli=9101)["data"]["total"] == 0

        def busca(texto, **extra):
            return call(ana, "portal.produtos_listar", busca=texto, **extra)["data"]

        assert [(i["cod"], i["preco"], i["origem_preco"]) for i in busca("CAFE")["items"]] == [(9201, 10, "normal")]
        assert [i["cod"] for i in busca("açucar")["items"]] == [9202]  # shared by company 2
        assert [i["cod"] for i in busca("9206")["items"]] == [9206]
        assert busca("920")["total"] == 0  # the code only matches whole
        assert busca("%")["total"] == 0
        todos = busca("a", limite=500, pagina=0)
        assert todos["pagina"] == 1 and len(todos["items"]) == min(todos["total"], 100) >= 4
        pagina = busca("a", limite=2, pagina=2)
        assert (pagina["pagina"], pagina["total"]) == (2, todos["total"])
        assert pagina["items"] == todos["items"][2:4]
        assert len(busca("a", limite=0)["items"]) == min(todos["total"], 24)

        expect(call(env, "portal.produtos_listar", slug="loja", codcli=9101), "unauthorized", NAO_AUTENTICADO)
        salvar_portal(env, habilitar_pedidos=False)
        expect(call(azul, "portal.produtos_listar"), "error", FALHA + "Cliente ou portal não encontrado")
    finally:
        salvar_portal(env)
        db(env, "DELETE FROM vendas.vnditns WHERE codvnd BETWEEN 991001 AND 991005")
        db(env, "DELETE FROM vendas.vnd WHERE cod BETWEEN 991001 AND 991005")


# --- orders ---------------------------------------------------------------------------


def contagens(env):
    return db(env, "SELECT (SELECT count(*) FROM vendas.vnd), (SELECT count(*) FROM vendas.vnditns),"
                   " (SELECT count(*) FROM vendas.extrcxfrmpgto),"
                   " (SELECT count(*) FROM estoque.reserva_pedido WHERE status = 'ATIVA'),"
                   " (SELECT count(*) FROM integracao.caixa_entrada)")[0]


def pedir(c, itens):
    return call(c, "portal.pedido_criar", {"itens": itens}, timeout=30)


def test_order_lands_as_sales_order_with_instalments_and_inbox_entry(env, cliente):
    r = pedir(cliente(9101), [{"codprd": 9201, "quantidade": 2}, {"codprd": 9201, "quantidade": 0.5}])
    codvnd = r["data"]["codvnd"]
    expect(r, "success", f"Pedido #{codvnd} criado com sucesso",
           {"codvnd": codvnd, "total": 20, "quantidade_itens": 2})
    assert db(env, "SELECT codemp, codcli, codfun, stavnd, vlrtotbrt::float, vlrtotliq::float, obs, codprzpgto"
                   " FROM vendas.vnd WHERE cod = %s", codvnd) == [
        (1, 9101, 7, "A", 20.0, 20.0, "Pedido criado pelo Lupiva", 9401)]
    assert db(env, "SELECT codprod, qtde::float, vlrunit::float, codund FROM vendas.vnditns WHERE codvnd = %s"
                   " ORDER BY cod", codvnd) == [(9201, 2.0, 8.0, 9301), (9201, 0.5, 8.0, 9301)]
    assert db(env, "SELECT count(*), sum(vlrtot)::float FROM vendas.extrcxfrmpgto WHERE codvnd = %s",
              codvnd) == [(2, 20.0)]
    assert db(env, "SELECT origem, tipo, titulo, resumo, remetente, referencia_tipo, referencia_id, prioridade,"
                   " status FROM integracao.caixa_entrada WHERE idemp = 1 AND referencia_chave = %s",
              f"LUPIVA:PEDIDO:1:{codvnd}") == [
        ("LUPIVA", "NOVO_PEDIDO", f"Novo pedido #{codvnd} recebido pelo Lupiva", "2 item(ns) - Total R$ 20.00",
         "Mercado Azul", "PEDIDO", codvnd, 3, "NOVO")]


def test_cart_limits(env, cliente):
    azul = cliente(9101)
    r = pedir(azul, [{"codprd": 9206, "quantidade": 1}] * 100)
    assert r["status"] == "success" and r["data"]["quantidade_itens"] == 100, r
    assert db(env, "SELECT count(*) FROM vendas.vnditns WHERE codvnd = %s", r["data"]["codvnd"]) == [(100,)]
    antes = contagens(env)
    for itens, message in [
        ([{"codprd": 9206, "quantidade": 1}] * 101, FALHA + "O pedido excede o limite de 100 itens"),
        ([], FALHA + "O carrinho está vazio"),
        ([{"codprd": 9206, "quantidade": 0}], PEDIDO + "Produto e quantidade devem ser positivos"),
        ([{"codprd": 9206, "quantidade": -1}], PEDIDO + "Produto e quantidade devem ser positivos"),
        ([5], PEDIDO + "Item inválido no carrinho"),
        ([{"codprd": 9204, "quantidade": 1}], PEDIDO + "Produto 9204 não está disponível"),
        ([{"codprd": 9203, "quantidade": 1}], PEDIDO + "Produto 9203 não está disponível"),
        ([{"codprd": 9205, "quantidade": 1}], PEDIDO + "Produto 9205 está sem unidade ou preço válido"),
    ]:
        expect(pedir(azul, itens), "error", message)
    # Only a customer's portal session orders.
    expect(pedir(env, [{"codprd": 9206, "quantidade": 1}]), "unauthorized", NAO_AUTENTICADO)
    assert contagens(env) == antes


def test_order_minimum_and_missing_defaults_write_nothing(env, cliente):
    azul, ana = cliente(9101), cliente(9102)
    antes = contagens(env)
    salvar_portal(env, pedido_minimo=100)
    try:
        expect(pedir(ana, [{"codprd": 9207, "quantidade": 1}]), "error",
               PEDIDO + "O pedido mínimo é R$ 100.00")
        assert pedir(ana, [{"codprd": 9207, "quantidade": 1}, {"codprd": 9206, "quantidade": 0.01}])["status"] == \
            "success"
        antes = contagens(env)
        salvar_portal(env, codfun_padrao=0)
        expect(pedir(azul, [{"codprd": 9206, "quantidade": 1}]), "error",
               PEDIDO + "Configure o vendedor padrão do Lupiva no VelmarERP antes de receber pedidos")
        salvar_portal(env)
        db(env, "UPDATE vendas.parametros SET idtipvnd = NULL WHERE idemp = 1")
        expect(pedir(azul, [{"codprd": 9206, "quantidade": 1}]), "error",
               PEDIDO + "Os parâmetros comerciais padrão do pedido estão incompletos no VelmarERP")
    finally:
        db(env, "UPDATE vendas.parametros SET idtipvnd = 1 WHERE idemp = 1")
        salvar_portal(env)
    assert contagens(env) == antes


def test_failure_on_third_line_leaves_nothing(env, cliente):
    azul = cliente(9101)
    db(env, "CREATE FUNCTION public.recusar_parafuso() RETURNS trigger LANGUAGE plpgsql AS"
            " $$ BEGIN IF NEW.codprod = 9206 THEN RAISE EXCEPTION 'item recusado pelo teste'; END IF;"
            " RETURN NEW; END $$")
    db(env, "CREATE TRIGGER recusar_parafuso BEFORE INSERT ON vendas.vnditns"
            " FOR EACH ROW EXECUTE FUNCTION public.recusar_parafuso()")
    try:
        antes = contagens(env)
        r = pedir(azul, [{"codprd": 9201, "quantidade": 1}, {"codprd": 9201, "quantidade": 1},
                        {"codprd": 9206, "quantidade": 1}])
        assert r["status"] == "error", r
        assert r["message"].startswith(PEDIDO + "Erro ao adicionar item: "), r
        assert "item recusado pelo teste" in r["message"]
        # Order, lines and reservations gone; no inbox entry.
        assert contagens(env) == antes
    finally:
        db(env, "DROP TRIGGER recusar_parafuso ON vendas.vnditns")


def test_orders_of_another_company_only_through_its_own_portal(env, cliente):
    c2 = velmar.sign_in(env.server, env.tenant, empresa=2)
    try:
        r = call(c2, "portal.configuracao_salvar", slug="filial", nome_exibicao="Filial", ativo=True,
                 codfun_padrao=7)
        assert r["status"] == "success", r
        other = sign_in_as(env, "portal_so_matriz")
        try:
            # A user of company 1 cannot order for company 2's customer by naming its portal.
            antes = contagens(env)
            expect(call(other, "portal.pedido_criar", slug="filial", codcli=9105,
                        itens=[{"codprd": 9204, "quantidade": 1}], timeout=30), "unauthorized", NAO_AUTENTICADO)
            assert contagens(env) == antes
        finally:
            other.close()
        # The customer of company 2, signed in to its portal, orders in company 2.
        r = pedir(cliente(9105, slug="filial", staff=c2), [{"codprd": 9204, "quantidade": 1}])
        assert r["status"] == "success", r
        assert db(env, "SELECT codemp, codcli FROM vendas.vnd WHERE cod = %s", r["data"]["codvnd"]) == [(2, 9105)]
    finally:
        c2.close()


# --- the customer's views ---------------------------------------------------------------


VIEWS = [
    ("portal.pedidos_listar", "habilitar_pedidos", {}, "Consulta de pedidos não habilitada", "Pedidos carregados"),
    ("portal.os_listar", "habilitar_os", {}, "Acompanhamento de OS não habilitado", "Ordens de serviço carregadas"),
    ("portal.financeiro", "habilitar_financeiro", {}, "Consulta financeira não habilitada",
     "Situação financeira carregada"),
    ("portal.documentos", "habilitar_documentos", {}, "Documentos fiscais não habilitados",
     "Documentos fiscais carregados"),
    ("portal.os_obter", "habilitar_os", {"cod": 1}, "OS inválida", None),
    ("portal.documento_pdf", "habilitar_documentos", {"id": 1}, "Documento fiscal inválido", None),
]


def test_views_need_their_flag_and_a_portal_session(env, cliente):
    azul = cliente(9101)
    try:
        for command, flag, extra, refusal, message in VIEWS:
            salvar_portal(env, **{flag: False})
            expect(call(azul, command, extra), "error", FALHA + refusal)
            salvar_portal(env)
            expect(call(env, command, dict(slug="loja", codcli=9101, **extra)), "unauthorized", NAO_AUTENTICADO)
            if message:
                assert call(azul, command)["message"] == message
    finally:
        salvar_portal(env)
    expect(call(azul, "portal.os_obter", cod=0), "error", FALHA + "OS inválida")


def test_orders_and_service_orders_of_the_customer_only(env, cliente):
    bruno = cliente(9104)
    db(env, "INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc, dtaentrg, vlrtotliq) VALUES"
            " (992001, 1, 9104, 'A', '2026-01-05', '2026-01-20', 55.5), (992002, 1, 9104, 'L', '2026-01-06', NULL, 1),"
            " (992003, 1, 9102, 'A', '2026-01-07', NULL, 9), (992004, 2, 9104, 'A', '2026-01-07', NULL, 9)")
    db(env, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES (992001, 9201, 1), (992001, 9206, 2)")
    r = call(bruno, "portal.pedidos_listar")
    expect(r, "success", "Pedidos carregados")
    minhas = [i for i in r["data"]["items"] if i["cod"] >= 992000]
    assert minhas == [{"cod": 992001, "data": "05/01/2026", "entrega": "20/01/2026", "total": 55.5, "status": "A",
                       "itens": 2}]

    os_ids = [row[0] for row in db(
        env, "INSERT INTO servico.os (codemp, codcli, staos, prioridade, dtalnc, dtaentrg, eqp_dsc, eqp_marca,"
             " eqp_modelo, eqp_serieplc, eqp_defeito, laudotec, vlrtotliq) VALUES"
             " (1, 9104, 'E', 'alta', '2026-02-01', '2026-02-10', 'Notebook', 'Lenovo', 'T14', 'SN1', 'Não liga',"
             " 'Fonte', 300),"
             " (1, 9102, 'A', 'normal', '2026-02-02', NULL, 'Impressora', NULL, NULL, NULL, NULL, NULL, 0)"
             " RETURNING cod")]
    mine, other = os_ids
    db(env, "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES"
            " (%s, 9201, 1, 100, 100, 'ignorado'), (%s, 0, 2, 50, 100, 'Cabo avulso')", mine, mine)
    db(env, "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES"
            " (%s, 0, 1, 100, 100, 'Diagnóstico')", mine)
    db(env, "INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (99301, 1, 'Em análise'), (99302, 1, 'Pronto')")
    db(env, "INSERT INTO servico.tbupdmsn (idemp, idos, idmsn, dtacd, obs) VALUES"
            " (1, %s, 99302, '2026-02-03 15:30', 'Aguardando retirada'), (1, %s, 99301, '2026-02-01 09:05', NULL)",
       mine, mine)

    listed = call(bruno, "portal.os_listar")["data"]["items"]
    linha_os = {"cod": mine, "status": "E", "prioridade": "alta", "abertura": "01/02/2026", "previsao": "10/02/2026",
                "equipamento": "Notebook", "marca": "Lenovo", "modelo": "T14", "defeito": "Não liga",
                "diagnostico": "Fonte", "total": 300}
    assert listed == [linha_os]
    r = call(bruno, "portal.os_obter", cod=mine)
    expect(r, "success", "Detalhes da OS carregados", {
        "os": dict(linha_os, serie="SN1"),
        "itens": [{"nome": "Café Especial", "quantidade": 1, "valor_unitario": 100, "total": 100},
                  {"nome": "Cabo avulso", "quantidade": 2, "valor_unitario": 50, "total": 100}],
        "servicos": [{"nome": "Diagnóstico", "quantidade": 1, "valor_unitario": 100, "total": 100}],
        "timeline": [{"data": "01/02/2026 09:05", "etapa": "Em análise", "observacao": ""},
                     {"data": "03/02/2026 15:30", "etapa": "Pronto", "observacao": "Aguardando retirada"}]})
    expect(call(bruno, "portal.os_obter", cod=other), "error",
           FALHA + "OS não encontrada para este cliente")


def test_finance_lists_titles_and_sums_open_ones(env, cliente):
    db(env, "INSERT INTO financeiro.tb001 (idemp, tiplnc, tipfav, idfav, ndoc, histcmp, dtavnc, vlr, vlrsld, status)"
            " VALUES (1, 'C', 'C', 9104, 'A-1', 'Venda', CURRENT_DATE - 2, 50, 50, 'A'),"
            " (1, 'C', 'C', 9104, 'P-1', 'Venda', CURRENT_DATE + 5, 40, 30, 'P'),"
            " (1, 'C', 'C', 9104, 'F-1', 'Venda', CURRENT_DATE - 9, 20, 0, 'F'),"
            " (1, 'C', 'C', 9104, 'L-1', 'Lixo', CURRENT_DATE, 70, 70, 'L'),"
            " (1, 'D', 'C', 9104, 'D-1', 'Pagar', CURRENT_DATE, 80, 80, 'A'),"
            " (1, 'C', 'C', 9102, 'O-1', 'Outro', CURRENT_DATE, 90, 90, 'A')")
    r = call(cliente(9104), "portal.financeiro")
    expect(r, "success", "Situação financeira carregada")
    assert [(i["documento"], i["saldo"], i["status"], i["vencido"]) for i in r["data"]["items"]] == [
        ("P-1", 30, "P", False), ("A-1", 50, "A", True), ("F-1", 0, "F", False)]
    assert list(r["data"]["items"][0]) == ["id", "documento", "historico", "vencimento", "valor", "saldo", "status",
                                           "vencido"]
    assert r["data"]["resumo"] == {"aberto": 80, "vencido": 50}


def nfe(env, **cols):
    cols = dict({"idemp": 1, "mod": "55", "serie": 1, "status": "A"}, **cols)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return db(env, f"INSERT INTO nfe.nfe ({names}) VALUES ({marks}) RETURNING id", *cols.values())[0][0]


def test_alphanumeric_cnpj_login_and_documents(env):
    """A company customer with an alphanumeric CNPJ (stored with mask and lower
    case by older data) signs in with its 14 characters, in either case, and
    sees the documents issued to that CNPJ only: another CNPJ of the same
    digits and other letters is not its."""
    db(env, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf) VALUES"
            " (9106, 1, 'Alfa Digital', 'J', '12.abc.345/01de-35', '')")
    r = call(env, "portal.acesso_salvar", codcli=9106, senha="senha-alfa")
    expect(r, "success", "Acesso ao Lupiva liberado")
    assert r["data"]["usuario"] == "12ABC34501DE35"
    assert db(env, "SELECT usuario FROM integracao.portal_acesso WHERE codcli = 9106") == [("12ABC34501DE35",)]

    xml = "<nfeProc><NFe/></nfeProc>"
    dela = nfe(env, nnf=21, demi="2026-03-05", cstat=100, situacao="Autorizada", cli_cnpjcpf="12.ABC.345/01DE-35",
               nfexml=xml)
    nfe(env, nnf=22, demi="2026-03-05", cstat=100, situacao="Autorizada", cli_cnpjcpf="12XYZ34501DE35", nfexml=xml)
    for usuario in ("12ABC34501DE35", "12abc34501de35"):
        c = env.server.connect()
        try:
            c.legacy_auth(env.tenant)
            r = call(c, "portal.autenticar", slug="loja", usuario=usuario, senha="senha-alfa")
            assert r["status"] == "success", (usuario, r)
            c.token = r["data"]["token"]
            r = call(c, "portal.documentos")
            expect(r, "success", "Documentos fiscais carregados")
            assert [d["id"] for d in r["data"]["items"]] == [dela], usuario
        finally:
            c.close()


def test_documents_and_danfe(env, cliente):
    azul = cliente(9101)
    xml = "<nfeProc><NFe/></nfeProc>"
    autorizada = nfe(env, nnf=10, idnfe="3526" + "1" * 40, nprot="135", demi="2026-03-02", vl_doc=12.5, cstat=0,
                     situacao="Autorizada", cli_cnpjcpf="44555666000199", nfexml=xml)
    nfce = nfe(env, mod="65", nnf=None, serie=None, demi="2026-03-01", cstat=100, situacao="x",
               cli_cnpjcpf="44.555.666/0001-99")
    nfe(env, nnf=11, demi="2026-03-03", cstat=100, situacao="Autorizada", status="L", cli_cnpjcpf="44555666000199",
        nfexml=xml)
    rejeitada = nfe(env, nnf=12, demi="2026-02-01", cstat=539, situacao="Rejeitada", cli_cnpjcpf="44555666000199",
                    nfexml=xml)
    da_ana = nfe(env, nnf=13, demi="2026-03-04", cstat=100, situacao="Autorizada", cli_cnpjcpf="12345678909",
                 nfexml=xml)
    nfe(env, nnf=14, demi="2026-03-04", cstat=100, situacao="Autorizada", cli_cnpjcpf="", nfexml=xml)

    r = call(azul, "portal.documentos")
    expect(r, "success", "Documentos fiscais carregados")
    assert r["data"]["items"] == [
        {"id": autorizada, "tipo": "NF-e", "modelo": 55, "numero": 10, "serie": 1, "chave": "3526" + "1" * 40,
         "protocolo": "135", "emissao": "02/03/2026", "total": 12.5, "status_fiscal": "AUTORIZADO", "possui_pdf": 1,
         "possui_xml": 1},
        {"id": nfce, "tipo": "NFC-e", "modelo": 65, "numero": 0, "serie": 1, "chave": "", "protocolo": "",
         "emissao": "01/03/2026", "total": 0, "status_fiscal": "AUTORIZADO", "possui_pdf": 0, "possui_xml": 0},
        {"id": rejeitada, "tipo": "NF-e", "modelo": 55, "numero": 12, "serie": 1, "chave": "", "protocolo": "",
         "emissao": "01/02/2026", "total": 0, "status_fiscal": "REJEITADA", "possui_pdf": 0, "possui_xml": 1}]

    env.stub.reset()
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0="}, "DANFE gerado"))
    r = call(azul, "portal.documento_pdf", id=autorizada, timeout=30)
    expect(r, "success", "DANFE gerado com segurança",
           {"pdf_base64": "JVBERi0=", "xml": xml, "xml_filename": f"nfe_{autorizada}.xml"})
    body = env.stub.last("POST", DANFE).json
    assert {k: body.get(k) for k in ("nfexml", "formato", "modelo", "tenant_id", "cert_base64", "cert_senha", "uf",
                                     "cnpj", "ambiente")} == {
        "nfexml": xml, "formato": "A4", "modelo": 55, "tenant_id": 1, "cert_base64": CERT, "cert_senha": "senha-cert",
        "uf": "SP", "cnpj": "11222333000181", "ambiente": 2}
    # The logo, when the company has one, without its line breaks.
    call(env, "impressora.config_buscar")
    db(env, "UPDATE public.cfg_impressora SET danfe_logo = %s WHERE idemp = 1", "TE9H\r\nTw==")
    call(azul, "portal.documento_pdf", id=autorizada, timeout=30)
    assert env.stub.last("POST", DANFE).json["logo_base64"] == "TE9HTw=="

    sent = env.stub.count()
    for doc_id, message in [(da_ana, "Documento não encontrado ou não autorizado"),
                            (rejeitada, "Documento não encontrado ou não autorizado"),
                            (nfce, "XML da NF-e não está armazenado. Solicite reemissão ao emitente.")]:
        expect(call(azul, "portal.documento_pdf", id=doc_id), "error", FALHA + message)
    assert env.stub.count() == sent

    env.stub.script("POST", DANFE, ok({"pdf_base64": ""}, "sem pdf"))
    expect(call(azul, "portal.documento_pdf", id=autorizada, timeout=30), "error",
           FALHA + "Tordix não retornou o PDF")
