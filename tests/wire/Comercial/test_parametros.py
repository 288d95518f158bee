"""Sales settings of the session's company: read (created on first read), save, settings screen."""

import pytest

import velmar
from conftest import family_env
from lookup_fixtures import service_env
from velmar import call, expect

# Every outside lookup of these servers goes to a closed port.
par = family_env(scope="function", env=service_env(f"http://127.0.0.1:{velmar.free_port()}"))

SEM_LINHA = "Nenhum registro afetado — empresa não encontrada nos parâmetros"
COLUNAS_DA_MIGRACAO = {
    "cfg_financeiro": None,
    "veiculo_provider": "'brasilapi'::character varying",
    "veiculo_api_key": "''::character varying",
    "veiculo_api_email": "''::character varying",
}


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def linha(c, *cols):
    rows = db(c, f"SELECT {', '.join(cols)} FROM vendas.parametros WHERE idemp = 1")
    return rows[0] if rows else None


def test_primeira_leitura_cria_a_linha(par):
    # A save before any read finds no row and creates none.
    expect(call(par, "parametros.salvar", dscmax=5), "error", SEM_LINHA)
    assert db(par, "SELECT count(*) FROM vendas.parametros") == [(0,)]

    r = call(par, "parametros.obter")
    expect(r, "success", "Parâmetros padrão criados")
    p = r["data"]["parametros"]
    assert (p["idemp"], p["casasdecimais"], p["viasn"], p["idcfop"], p["frazeorc"]) == (1, 2.0, 1, None, "")
    assert list(r["data"]) == ["parametros"]

    r2 = call(par, "PARAMETROS.OBTER")
    expect(r2, "success", "Parâmetros obtidos com sucesso")
    assert r2["data"]["parametros"]["id"] == p["id"]
    assert db(par, "SELECT count(*) FROM vendas.parametros") == [(1,)]

    expect(call(par, "parametros.apagar"), "invalid_command", "Comando não reconhecido: parametros.apagar")


# (what the request sends, column, what the row holds afterwards)
SALVAR = [
    ({"idcfop": 0}, "idcfop", None),
    ({"idcfop": 5102}, "idcfop", 5102),
    ({"idlcstq": "7"}, "idlcstq", None),  # a text is no integer
    ({"cfg_financeiro": ""}, "cfg_financeiro", None),
    ({"cfg_financeiro": '{"conta": 3}'}, "cfg_financeiro", '{"conta": 3}'),
    ({}, "casasdecimais", 2),
    ({"casasdecimais": 2.5}, "casasdecimais", 2.5),  # stored as received
    ({}, "viasn", 1),
    ({"viasn": 2.5}, "viasn", 1),  # a fraction is no integer
    ({}, "veiculo_provider", "brasilapi"),
    ({"veiculo_provider": "consultarplaca"}, "veiculo_provider", "consultarplaca"),
    ({}, "frazeorc", ""),
    ({"frazeorc": 12}, "frazeorc", ""),
    ({"arredondar": True}, "arredondar", True),
    ({"arredondar": 1}, "arredondar", False),
    ({"dscmax": 12.5}, "dscmax", 12.5),
    ({"tipmprnfce": 2, "bxstq": 1}, "tipmprnfce", 2),
]


def test_salvar_grava_e_reinicia_o_omitido(par):
    call(par, "parametros.obter")
    for request, col, esperado in SALVAR:
        expect(call(par, "parametros.salvar", request), "success", "Parâmetros salvos com sucesso")
        valor = linha(par, col)[0]
        if isinstance(esperado, (int, float)) and not isinstance(esperado, bool) and valor is not None:
            valor = float(valor)
        assert valor == esperado, (request, col, valor)
    # A key left out is reset rather than kept.
    call(par, "parametros.salvar", idcfop=5102, trvvlrunit=True)
    call(par, "parametros.salvar")
    assert linha(par, "idcfop", "trvvlrunit") == (None, False)


def test_chave_da_api_nunca_sai_e_vazia_mantem(par):
    call(par, "parametros.obter")
    call(par, "parametros.salvar", veiculo_provider="consultarplaca", veiculo_api_key="k3y-secreta",
         veiculo_api_email="a@b.c")
    assert linha(par, "veiculo_api_key") == ("k3y-secreta",)
    assert call(par, "parametros.obter")["data"]["parametros"]["veiculo_api_key"] == ""
    assert call(par, "parametros.obterconfig")["data"]["parametros"]["veiculo_api_key"] == ""
    for request in ({}, {"veiculo_api_key": ""}, {"veiculo_api_key": 7}):
        call(par, "parametros.salvar", request)
        assert linha(par, "veiculo_api_key") == ("k3y-secreta",), request
    call(par, "parametros.salvar", veiculo_api_key="nova")
    assert linha(par, "veiculo_api_key", "veiculo_api_email") == ("nova", "")


def test_nenhum_comando_altera_a_tabela(par):
    """The save's four columns and the vehicle lookup's three come with the
    tenant (and the migration): neither command sends DDL, which would lock
    the table even as a no-op."""
    call(par, "parametros.obter")
    db(par, "CREATE TABLE public.ddl_vistas (tag text)")
    db(par, "GRANT ALL ON public.ddl_vistas TO PUBLIC")
    db(par, "CREATE FUNCTION public.contar_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
            "$$ BEGIN INSERT INTO public.ddl_vistas (tag) VALUES (tg_tag); END $$")
    db(par, "CREATE EVENT TRIGGER contar_ddl ON ddl_command_start EXECUTE FUNCTION public.contar_ddl()")
    try:
        def ddl():
            vistas = db(par, "SELECT count(*) FROM public.ddl_vistas")[0][0]
            db(par, "TRUNCATE public.ddl_vistas")
            return vistas

        r = call(par, "veiculo.resolver", {"query": "PRM1A23"}, timeout=30)
        assert (r["status"], r["message"]) == ("success", "Veículo não encontrado"), r
        assert ddl() == 0
        expect(call(par, "parametros.salvar", veiculo_api_email="x@y.z"), "success", "Parâmetros salvos com sucesso")
        assert ddl() == 0
        expect(call(par, "parametros.salvar"), "success", "Parâmetros salvos com sucesso")
        call(par, "veiculo.resolver", {"query": "PRM1A23"}, timeout=30)
        assert ddl() == 0
    finally:
        db(par, "DROP EVENT TRIGGER contar_ddl")
    defaults = dict(db(par, "SELECT column_name, column_default FROM information_schema.columns "
                            "WHERE table_schema = 'vendas' AND table_name = 'parametros' "
                            "AND column_name = ANY(%s)", list(COLUNAS_DA_MIGRACAO)))
    assert defaults == COLUNAS_DA_MIGRACAO


def test_configuracao_com_e_sem_linha(par):
    db(par, "INSERT INTO tributacao.cfop (codemp, codop, nome) "
            "SELECT 1, 5000 + g, 'CFOP ' || g FROM generate_series(1, 205) g")
    db(par, "INSERT INTO tributacao.cfop (codemp, codop, nome) VALUES (2, 1000, 'Outra empresa')")
    db(par, "DELETE FROM vendas.tipvnd")
    db(par, "INSERT INTO vendas.tipvnd (idemp, nome, sigla) VALUES (1, 'Balcão', 'BAL'), (2, 'Filial', 'FIL')")
    db(par, "INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado'), (2, 3, 'Varejo filial')")

    r = call(par, "parametros.obterconfig")
    expect(r, "success", "Configuração obtida com sucesso")
    d = r["data"]
    assert list(d) == ["parametros", "locais_estoque", "tipos_venda", "tabelas_preco", "formas_pgto", "prazos_pgto",
                       "cfops"]
    assert d["parametros"] == {}
    assert db(par, "SELECT count(*) FROM vendas.parametros") == [(0,)]
    assert len(d["cfops"]) == 200
    siglas = [c["sigla"] for c in d["cfops"]]
    assert siglas == sorted(siglas) and "Outra empresa" not in [c["nome"] for c in d["cfops"]]
    assert list(d["cfops"][0]) == ["cod", "sigla", "nome"]
    assert [t["nome"] for t in d["tipos_venda"]] == ["Balcão"]
    assert list(d["tipos_venda"][0]) == ["cod", "nome", "sigla"]
    assert [t["nome"] for t in d["tabelas_preco"]] == ["Atacado"]
    assert all(list(f) == ["cod", "nome", "abv"] for f in d["formas_pgto"])

    call(par, "parametros.obter")
    tipo = db(par, "SELECT id FROM vendas.tipvnd WHERE nome = 'Balcão'")[0][0]
    call(par, "parametros.salvar", idtipvnd=tipo, idtipvndpdv=tipo, idtbprc=3, idlcstq=9001)
    p = call(par, "parametros.obterconfig")["data"]["parametros"]
    assert (p["nome_tipo_venda"], p["nome_tipo_venda_pdv"], p["nome_tabela_preco"], p["nome_local_estoque"],
            p["nome_cliente_padrao"], p["nome_forma_pgto"], p["nome_prazo_pgto"]) == \
        ("Balcão", "Balcão", "Atacado", "Depósito Central", "", "", "")
    assert list(p)[-7:] == ["nome_cliente_padrao", "nome_local_estoque", "nome_tipo_venda", "nome_tipo_venda_pdv",
                            "nome_forma_pgto", "nome_prazo_pgto", "nome_tabela_preco"]


def test_sessao_sem_empresa(par):
    with par.server.connect() as c:
        c.legacy_auth(par.tenant)
        for command, prefixo in (("parametros.obter", "Erro ao obter parâmetros: "),
                                 ("parametros.salvar", "Erro ao salvar parâmetros: "),
                                 ("parametros.obterconfig", "Erro ao obter configuração: ")):
            expect(call(c, command), "error", prefixo + "Empresa não identificada na sessão")
    assert db(par, "SELECT count(*) FROM vendas.parametros") == [(0,)]


def test_primeiras_leituras_ao_mesmo_tempo(par):
    """Two first reads at once both answer with the one row they made."""
    terminais = [velmar.sign_in(par.server, par.tenant) for _ in range(3)]
    try:
        for c in terminais:
            c.send({"command": "parametros.obter", "data": {}, "token": c.token})
        replies = [c.recv() for c in terminais]
    finally:
        for c in terminais:
            c.close()
    assert all(r["status"] == "success" for r in replies), replies
    assert "Parâmetros padrão criados" in [r["message"] for r in replies]
    assert len({r["data"]["parametros"]["id"] for r in replies}) == 1
    assert db(par, "SELECT count(*) FROM vendas.parametros") == [(1,)]
