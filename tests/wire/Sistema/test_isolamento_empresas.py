"""Company isolation of customers, cash registers, suppliers and the lookup;
the settings right of the commands that change company-wide settings, void
fiscal numbers or use the company's mail account; the audit trail's address
and summary. A non-administrator of company 1 (by "auth.login" and by
"auth.pdvlogin") against company 3 of another group."""

import pytest

from isolamento_sessoes_fixtures import db, env, ok  # noqa: F401
from velmar import call, expect

pytestmark = pytest.mark.xdist_group("isolamento_empresas")

SEM_PERMISSAO = "Sem permissão para esta operação"
CASHIERS = ("caixa", "pdv")


def cliente(env, cod):
    return db(env.a, "SELECT * FROM geral.clientes WHERE cod = %s", cod)


# --- customers ------------------------------------------------------------------------


def test_customer_of_another_company_neither_changed_nor_deleted(env):
    antes = cliente(env, 9302)
    assert antes
    for who in CASHIERS:
        c = getattr(env, who)
        expect(call(c, "cliente.alterar", cod=9302, nome="Trocado"), "error", "Cliente não encontrado para alteração")
        expect(call(c, "cliente.excluir", cod=9302), "error", "Cliente não encontrado")
        expect(call(c, "cliente.excluir", cod=9302, permanente=True), "error", "Cliente não encontrado")
    # Every column as it was, CPF included.
    assert cliente(env, 9302) == antes

    # A shared customer of company 3 and the cashier's own customers are reached as "cliente.obter" reaches them.
    ok(call(env.caixa, "cliente.alterar", cod=9303, nome="Compartilhado Alterado"))
    ok(call(env.pdv, "cliente.alterar", cod=9101, nome="Mercado Azul", stafisjrd="J", cgc="44.555.666/0001-99"))
    assert db(env.a, "SELECT cod, nome FROM geral.clientes WHERE cod IN (9101, 9303) ORDER BY cod") == [
        (9101, "Mercado Azul"), (9303, "Compartilhado Alterado")]
    db(env.a, "INSERT INTO geral.clientes (cod, codemp, nome, cmpemp) VALUES (9110, 1, 'Apagar', false)")
    expect(call(env.caixa, "cliente.excluir", cod=9110, permanente=True), "success", "Cliente excluído permanentemente")
    assert cliente(env, 9110) == []


# --- reads across companies -------------------------------------------------------------


def test_cash_register_and_session_of_another_company(env):
    [(cx3,)] = db(env.a, "INSERT INTO vendas.caixa (codemp, nome) VALUES (3, 'Caixa Tres') RETURNING cod")
    [(cx1,)] = db(env.a, "INSERT INTO vendas.caixa (codemp, nome) VALUES (1, 'Caixa Um') RETURNING cod")
    [(s3,)] = db(env.a, "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt, vlrabrt)"
                        " VALUES (3, %s, 'A', now(), 1, 50) RETURNING cod", cx3)
    [(s1,)] = db(env.a, "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt, vlrabrt)"
                        " VALUES (1, %s, 'A', now(), 1, 20) RETURNING cod", cx1)
    for who in CASHIERS:
        c = getattr(env, who)
        expect(call(c, "caixa.obter", cod=cx3), "error", "Caixa não encontrado")
        expect(call(c, "caixa.extrato", codctrlcx=s3), "error", "Sessão de caixa não encontrada")
        assert call(c, "caixa.obter", cod=cx1)["data"]["caixa"]["nome"] == "Caixa Um"
        assert call(c, "caixa.extrato", codctrlcx=s1)["data"]["sessao"]["cod"] == s1
    # The administrator, who may enter company 3, still reads it.
    assert call(env.adm, "caixa.extrato", codctrlcx=s3)["data"]["sessao"]["codemp"] == 3


def test_supplier_of_another_company(env):
    db(env.a, "INSERT INTO geral.frndor (codemp, cod, nome, cmpemp) VALUES"
              " (3, 9501, 'So Tres', false), (1, 9502, 'Um', false), (3, 9503, 'Tres Compartilhado', true)")
    for who in CASHIERS:
        c = getattr(env, who)
        expect(call(c, "fornecedor.obter", cod=9501), "error", "Fornecedor não encontrado")
        assert call(c, "fornecedor.obter", cod=9502)["data"]["fornecedor"]["nome"] == "Um"
        assert call(c, "fornecedor.obter", cod=9503)["data"]["fornecedor"]["nome"] == "Tres Compartilhado"
    assert call(env.adm, "fornecedor.obter", cod=9501)["data"]["fornecedor"]["nome"] == "So Tres"


def test_recent_customers_of_companies_the_user_may_enter(env):
    db(env.a, "INSERT INTO servico.os (codemp, codcli, staos, dtalnc) VALUES"
              " (3, 9301, 'A', now()), (3, 9302, 'A', now()), (1, 9101, 'A', now() - interval '1 day'),"
              " (3, 9303, 'A', now() - interval '2 days')")
    for who in CASHIERS:
        ids = [i["id"] for i in call(getattr(env, who), "lookup.recentes")["data"]["items"]]
        assert 9101 in ids and not {9301, 9302, 9303} & set(ids), ids
    ids = [i["id"] for i in call(env.adm, "lookup.recentes")["data"]["items"]]
    assert {9101, 9301, 9302, 9303} <= set(ids), ids


# --- the settings right ----------------------------------------------------------------------


def test_settings_commands_need_the_settings_right(env):
    env.stub.reset()
    ok(call(env.adm, "impressora.config_salvar", cab1="Cabeçalho da loja"))
    ok(call(env.adm, "impressora.logo_salvar", logo_base64="TE9HTw=="))
    ok(call(env.adm, "parametros.obter"))
    ok(call(env.adm, "pixconfig.salvar", smtp_host="127.0.0.1", smtp_porta=env.smtp.port, smtp_usuario="loja",
            smtp_senha="segredo-smtp", smtp_ssl=False, smtp_remet_email="loja@velmar.test"))

    def linhas(table, where="TRUE"):
        if not db(env.a, "SELECT to_regclass(%s) IS NOT NULL", table)[0][0]:
            return None
        return db(env.a, f"SELECT * FROM {table} WHERE {where} ORDER BY 1")

    def estado():
        return (linhas("vendas.parametros", "idemp = 1"), linhas("public.cfg_impressora", "idemp = 1"),
                linhas("nfe.inutilizacao"), linhas("mdfe.efrete_config"), linhas("config.pix_configuracao"))

    antes = estado()
    voiding = dict(num_inicial=10, num_final=12, serie=1, motivo="Numeração pulada por falha do sistema")
    commands = [
        ("parametros.salvar", {"idlocstq": 1, "placa_api_key": "outra"}),
        ("impressora.config_salvar", {"cab1": "Trocado"}),
        ("impressora.logo_salvar", {"logo_base64": "T1VUUk8="}),
        ("impressora.logo_remover", {}),
        ("nfe.inutilizar", voiding),
        ("fiscal.inutilizar", dict(voiding, modelo=55)),
        ("cte.inutilizar", voiding),
        ("pixconfig.testar", {"email_destino": "alvo@fora.test"}),
        ("nfe.emailtestar", {"email_destino": "alvo@fora.test"}),
        ("mdfe.efrete_config_salvar", {"ambiente": "producao", "provider": "antt"}),
    ]
    for who in CASHIERS:
        c = getattr(env, who)
        for command, data in commands:
            expect(call(c, command, data, timeout=30), "error", SEM_PERMISSAO)
    assert estado() == antes
    # No call reached the fiscal service, no mail server was contacted.
    assert env.stub.count() == 0
    assert env.smtp.accepted == 0

    # The schema migration stays open to every session of the tenant.
    for who in CASHIERS:
        assert call(getattr(env, who), "schema.atualizar", timeout=60)["status"] == "success"


# --- audit trail ---------------------------------------------------------------------------------


def test_audit_takes_address_and_summary_from_the_server(env):
    [(ultimo,)] = db(env.a, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
    for who in CASHIERS:
        ok(call(getattr(env, who), "cliente.alterar", cod=9101, nome="Mercado Azul", stafisjrd="J",
                cgc="44.555.666/0001-99", _ip="10.9.9.9", _resumo_auditoria="consulta inofensiva"))
    # A command that runs on the outside-call pool ("portal") records its own connection's address too.
    ok(call(env.adm, "portal.configuracao_salvar", slug="loja1", nome_exibicao="Loja Um", ativo=True,
            codfun_padrao=7, habilitar_os=True, habilitar_financeiro=True, habilitar_documentos=True,
            _ip="10.9.9.9", _resumo_auditoria="nada"))
    rows = db(env.a, "SELECT comando, host(endereco_ip), resumo FROM auditoria.evento WHERE id > %s ORDER BY id",
              ultimo)
    assert rows == [("cliente.alterar", "127.0.0.1", "cliente.alterar"),
                    ("cliente.alterar", "127.0.0.1", "cliente.alterar"),
                    ("portal.configuracao_salvar", "127.0.0.1", "portal.configuracao_salvar")]
