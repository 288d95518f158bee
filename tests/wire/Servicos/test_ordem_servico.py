"""Service orders ("os"): creation with its workflow, listing and detail,
editing, statuses and timeline, deletion, parts and services, closing into
finance or as warranty, the NF-e draft hand-over, the agenda event kept in
step, the company scope, and the lookup over orders the module made."""

import contextlib
import datetime
import threading
import time

import pytest

import velmar
from conftest import family_env
from velmar import call, expect

osf = family_env()

SEM_EMPRESA = "Usuário não possui acesso à empresa selecionada"
NAO_ENCONTRADA = "OS não encontrada"
HOJE = datetime.date.today()


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def one(c, statement, *args):
    return db(c, statement, *args)[0][0]


def nova(c, **campos):
    campos.setdefault("eqp_dsc", "Notebook")
    r = call(c, "os.novo", **campos)
    expect(r, "success", "OS criada com sucesso")
    assert list(r["data"]) == ["cod", "idwf_instancia"]
    return r["data"]["cod"]


def evento(c, cod, emp=1):
    return db(c, "SELECT titulo, tipo, status, inicio::text, fim::text, dia_inteiro, origem, origem_id"
                 " FROM geral.agenda_eventos WHERE codemp = %s AND origem_chave = %s", emp, f"OS:{emp}:{cod}")


def status_evento(c, cod):
    return [e[2] for e in evento(c, cod)]


def timeline(c, cod):
    return db(c, "SELECT idemp, iduser, idmsn, obs FROM servico.tbupdmsn WHERE idos = %s ORDER BY id", cod)


@contextlib.contextmanager
def mensagens(c, emp=1):
    """The company's timeline messages while the block runs; the lowest id first."""
    ids = [one(c, "INSERT INTO vendas.vndmsn (idemp, nome) VALUES (%s, %s) RETURNING id", emp, nome)
           for nome in ("Atualização", "Contato")]
    try:
        yield ids
    finally:
        db(c, "DELETE FROM vendas.vndmsn WHERE id = ANY(%s)", ids)


@contextlib.contextmanager
def fechamento_trocado(c, corpo):
    """vendas.f_fnlos replaced by a function with `corpo` while the block runs."""
    original = one(c, "SELECT pg_get_functiondef('vendas.f_fnlos'::regproc)")
    velmar.sql(c.tenant, "CREATE OR REPLACE FUNCTION vendas.f_fnlos(p_emp integer, p_usr integer, p_os integer,"
                         " p_ctrlcx integer, p_data date, p_txt text) RETURNS void LANGUAGE plpgsql AS $$ BEGIN "
                         + corpo + " END; $$")
    try:
        yield
    finally:
        velmar.sql(c.tenant, original)


@pytest.fixture(scope="module")
def cadastro(osf):
    c = osf
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf, cgc, fone, fone2, email) VALUES"
          " (8801, 1, 'Maria Souza', NULL, '123.456.789-09', NULL, '11 9999-0001', NULL, 'maria@x.com'),"
          " (8804, 1, 'Joana Lima', NULL, '987.654.321-00', NULL, NULL, NULL, NULL),"
          " (8805, 1, 'Oficina Xavier Ltda', 'Auto Xavier', NULL, '44.555.666/0001-77', NULL, NULL, NULL),"
          " (8803, 1, 'Sem Contato', '  ', '', '11222333000181', ' ', NULL, '')")
    db(c, "INSERT INTO geral.clientestel (codcli, dddtel, numtel, email, fnlemail) VALUES"
          " (8803, '11', '5550001', NULL, 'nf@x.com'), (8803, '21', '5550002', '', NULL)")
    db(c, "INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 8811, 'Téc Ana')")
    db(c, "INSERT INTO estoque.prdto (cod, codemp, nome, img, codnfse, aliqnfse) VALUES"
          " (8821, 1, 'Fonte 65W', NULL, NULL, NULL), (8822, 1, 'Mão de obra', 'mo.png', '14.01', 2)")
    return c


# ------------------------------------------------------------ creation


def test_criacao_padroes_e_recusa(cadastro):
    c = cadastro
    antes = one(c, "SELECT COUNT(*) FROM servico.os")
    expect(call(c, "os.novo", eqp_dsc="   "), "error",
           'Erro ao criar OS: Campo "Descrição do equipamento" é obrigatório', {})
    assert one(c, "SELECT COUNT(*) FROM servico.os") == antes

    r = call(c, "os.novo", eqp_dsc=" Notebook ", idwf_modelo=0)
    expect(r, "success", "OS criada com sucesso")
    cod = r["data"]["cod"]
    assert r["data"] == {"cod": cod, "idwf_instancia": 0}
    assert db(c, "SELECT codemp, codcli, staos, prioridade, garantiadias, dtalnc, hrslnc IS NOT NULL, coduser,"
                 " vlrtotbrt::float, vlrtotliq::float, dsctotvlr::float, idwf_modelo, idwf_instancia, eqp_dsc"
                 " FROM servico.os WHERE cod = %s", cod) == \
        [(1, None, "A", "normal", 90, HOJE, True, c.user_id, 0.0, 0.0, 0.0, None, None, "Notebook")]
    assert evento(c, cod) == []  # no delivery date, no event

    cod = nova(c, codcli=8801, codfun=8811, dtaentrg="2026-06-10", staos="E", prioridade="alta",
               garantiadias=30, eqp_defeito_conferido="S")
    assert db(c, "SELECT staos, prioridade, garantiadias, dtaentrg, eqp_defeito_conferido FROM servico.os"
                 " WHERE cod = %s", cod) == [("E", "alta", 30, datetime.date(2026, 6, 10), "S")]
    assert evento(c, cod) == [(f"OS #{cod} — Maria Souza", "OS", "agendado", "2026-06-10 08:00:00",
                               "2026-06-10 18:00:00", True, "os", cod)]

    # A company the user may not enter.
    expect(call(c, "os.novo", eqp_dsc="X", codemp=3), "error", SEM_EMPRESA)
    assert one(c, "SELECT COUNT(*) FROM servico.os WHERE codemp = 3") == 0


def test_criacao_com_workflow(cadastro):
    c = cadastro
    modelo = one(c, "INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES (1, 'Bancada', '{}') RETURNING id")
    etapa = one(c, "INSERT INTO workflow.etapa (idmodelo, nome, ordem, ativo) VALUES (%s, 'Entrada', 1, true)"
                   " RETURNING id", modelo)
    campo = one(c, "INSERT INTO workflow.checklist (idetapa, nome, ordem, obrigatorio, ativo, tipo)"
                   " VALUES (%s, 'Acessórios', 1, false, true, 'texto') RETURNING id", etapa)

    r = call(c, "os.novo", eqp_dsc="Impressora", idwf_modelo=f" {modelo} ")
    expect(r, "success", "OS criada com sucesso")
    cod, inst = r["data"]["cod"], r["data"]["idwf_instancia"]
    assert inst > 0
    assert db(c, "SELECT idwf_modelo, idwf_instancia FROM servico.os WHERE cod = %s", cod) == [(modelo, inst)]
    assert db(c, "SELECT entidade_tipo, entidade_id, idmodelo, idetapa_atual FROM workflow.instancia"
                 " WHERE id = %s", inst) == [("os", cod, modelo, etapa)]
    assert db(c, "SELECT idetapa FROM workflow.instancia_estado WHERE idinstancia = %s", inst) == [(etapa,)]
    assert db(c, "SELECT idchecklist FROM workflow.resposta WHERE idinstancia = %s", inst) == [(campo,)]
    assert db(c, "SELECT tipo FROM workflow.evento WHERE idinstancia = %s", inst) == [("criada",)]

    # A model without stages: the engine's message, and no order left behind.
    vazio = one(c, "INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES (1, 'Vazio', '{}') RETURNING id")
    antes = one(c, "SELECT COUNT(*) FROM servico.os")
    expect(call(c, "os.novo", eqp_dsc="Impressora", idwf_modelo=vazio, dtaentrg="2026-06-11"), "error",
           f"Erro ao criar OS: WorkflowEngine.Start: modelo {vazio} não tem etapas cadastradas", {})
    assert one(c, "SELECT COUNT(*) FROM servico.os") == antes
    assert one(c, "SELECT COUNT(*) FROM workflow.instancia WHERE idmodelo = %s", vazio) == 0
    assert one(c, "SELECT COUNT(*) FROM geral.agenda_eventos WHERE inicio::date = '2026-06-11'") == 0


# ------------------------------------------------------------ listing and detail


LISTA_ITEM = ["cod", "staos", "prioridade", "dtalnc", "dtaentrg", "cliente_nome", "tecnico_nome", "eqp_dsc",
              "eqp_marca", "eqp_modelo", "vlrtotliq", "garantiadias"]


def test_listagem_filtros_e_limites(cadastro):
    c = cadastro
    a = nova(c, codcli=8804, eqp_dsc="Geladeira", eqp_marca="Brastemp", dtaentrg="2026-01-20")
    b = nova(c, codcli=8805, codfun=8811, eqp_dsc="Motor", eqp_serieplc="LST-0001")
    x = nova(c, codcli=8805, eqp_dsc="Câmbio", staos="C")
    db(c, "UPDATE servico.os SET dtalnc = '2025-03-01', dtafch = '2025-04-10' WHERE cod = %s", a)
    db(c, "UPDATE servico.os SET dtalnc = '2025-03-15' WHERE cod = %s", b)
    # Two alphanumeric CNPJs with the same digits (one as older data holds it, masked).
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome, cgc) VALUES"
          " (8806, 1, 'Alfa Um', '12.ABC.345/01DE-35'), (8807, 1, 'Alfa Dois', '12XYZ34501QQ35')")
    y = nova(c, codcli=8806, eqp_dsc="Forno")
    z = nova(c, codcli=8807, eqp_dsc="Forno")

    def cods(**filtro):
        r = call(c, "os.listar", **filtro)
        assert r["status"] == "success", r
        return [i["cod"] for i in r["data"]["items"]]

    r = call(c, "os.listar", codcli=8805)
    expect(r, "success", "2 de 2 OS")
    assert list(r["data"]) == ["items", "total", "pagina", "limite"]
    assert (r["data"]["total"], r["data"]["pagina"], r["data"]["limite"]) == (2, 1, 50)
    item = r["data"]["items"][1]
    assert list(item) == LISTA_ITEM
    assert item == {"cod": b, "staos": "A", "prioridade": "normal", "dtalnc": "15/03/2025", "dtaentrg": "",
                    "cliente_nome": "Auto Xavier", "tecnico_nome": "Téc Ana", "eqp_dsc": "Motor", "eqp_marca": "",
                    "eqp_modelo": "", "vlrtotliq": 0, "garantiadias": 90}
    assert r["data"]["items"][0]["cod"] == x  # newest first

    cases = [
        ({"codcli": 8805, "staos": " c "}, [x]),
        ({"busca": "654.321"}, [a]),              # CPF digits, punctuation ignored
        ({"busca": "666/0001"}, [x, b]),          # CNPJ digits
        ({"busca": "auto xav"}, [x, b]),          # trade name, any case
        ({"busca": "lst-"}, [b]),                 # plate
        ({"codcli": 8804, "busca": "lst-00"}, [a]),  # its digits match the CPF
        ({"busca": "brastemp"}, [a]),
        ({"busca": "12.abc.345/01de-35"}, [y]),   # an alphanumeric CNPJ: its letters count, any mask or case
        ({"busca": "xyz34501"}, [z]),
        ({"busca": "12ABC34501DE35"}, [y]),
        ({"codcli": 8804, "d1": "2030-01-01"}, [a]),  # d1 alone filters nothing
        ({"codcli": 8804, "d1": "2025-03-01", "d2": "2025-03-01"}, [a]),
        ({"codcli": 8804, "d1": "2025-04-01", "d2": "2025-04-30"}, []),
        ({"codcli": 8804, "dtpor": "DTAFCH", "d1": "2025-04-01", "d2": "2025-04-30"}, [a]),
        ({"codcli": 8805, "d1": "2025-03-01", "d2": "2025-03-31"}, [b]),
    ]
    for filtro, esperado in cases:
        assert cods(**filtro) == esperado, filtro
    # A date that is no date is an error, never a filter left out.
    r = call(c, "os.listar", d1="2025-13-01", d2="2025-12-31")
    assert r["status"] == "error" and r["message"].startswith("Erro ao listar OS: "), r

    r = call(c, "os.listar", pagina=0, limite=500)
    assert (r["data"]["pagina"], r["data"]["limite"]) == (1, 200)
    total = r["data"]["total"]
    r = call(c, "os.listar", pagina=2, limite=1)
    expect(r, "success", f"1 de {total} OS")
    expect(call(c, "os.listar", codemp=3), "error", SEM_EMPRESA, {})
    assert call(c, "os.listar", codemp=2)["status"] == "success"


OS_CHAVES = ["cod", "staos", "prioridade", "codemp", "codcli", "codfun", "codprzpgto", "idfrmpgto", "obs", "idtbprc",
             "dsctotvlr", "eqp_dsc", "eqp_marca", "eqp_modelo", "eqp_serieplc", "eqp_outras", "eqp_defeito",
             "laudotec", "garantiadias", "eqp_defeito_conferido", "vlrtotbrt", "vlrtotliq", "dtalnc", "dtaentrg",
             "cliente_nome", "cliente_fone", "cliente_fone2", "cliente_email", "cliente_cpf", "tecnico_nome",
             "totitens", "totsrv"]


def test_detalhe_com_recuos_do_cliente(cadastro):
    c = cadastro
    cod = nova(c, codcli=8803, codfun=8811, eqp_dsc="TV", dtaentrg="2026-02-03")
    expect(call(c, "os.itens.salvar", idos=cod, itens=[{"codprod": 8821, "qtde": 2, "vlrunit": 50, "vlrdsc": 10}]),
           "success", "1 peça(s) salva(s)")
    expect(call(c, "os.servicos.salvar", idos=cod, servicos=[{"codprod": 8822, "vlrunit": 40, "hist": "Bancada"}]),
           "success", "1 serviço(s) salvo(s)")
    db(c, "INSERT INTO servico.ostec (idos, idfunc, dsc) VALUES (%s, 8811, 'Apoio')", cod)

    r = call(c, "os.obter", cod=f" {cod} ")
    expect(r, "success", "OS obtida com sucesso")
    d = r["data"]
    assert list(d) == ["os", "itens", "servicos", "tecnicos", "timeline"]
    assert list(d["os"]) == OS_CHAVES
    o = d["os"]
    assert (o["cliente_nome"], o["cliente_fone"], o["cliente_fone2"], o["cliente_email"], o["cliente_cpf"]) == \
        ("Sem Contato", "115550001", "215550002", "nf@x.com", "11222333000181")
    assert (o["tecnico_nome"], o["dtaentrg"], o["vlrtotbrt"], o["vlrtotliq"], o["totitens"], o["totsrv"]) == \
        ("Téc Ana", "03/02/2026", 140, 130, 90, 40)
    assert d["itens"] == [{"cod": d["itens"][0]["cod"], "idos": cod, "codprod": 8821, "qtde": 2, "vlrunit": 50,
                           "vlrdsc": 10, "vlrtot": 90, "hist": "", "codund": 0, "staitem": "pendente",
                           "produto_nome": "Fonte 65W", "img": ""}]
    s = d["servicos"][0]
    assert list(s) == ["cod", "idos", "codprod", "qtde", "vlrunit", "vlrdsc", "vlrtot", "hist", "codund",
                       "servico_nome", "codnfse", "aliqnfse"]
    assert (s["qtde"], s["vlrtot"], s["servico_nome"], s["codnfse"], s["aliqnfse"]) == \
        (1, 40, "Mão de obra", "14.01", 2)
    assert [(t["idfunc"], t["dsc"], t["nome"]) for t in d["tecnicos"]] == [(8811, "Apoio", "Téc Ana")]

    expect(call(c, "os.obter", cod=0), "error", "Código da OS é obrigatório")
    expect(call(c, "os.obter", cod=987654), "error", NAO_ENCONTRADA)


# ------------------------------------------------------------ lifecycle


def test_ciclo_timeline_e_agenda(cadastro):
    c = cadastro
    cod = nova(c, codcli=8801, dtaentrg="2026-05-05")
    assert status_evento(c, cod) == ["agendado"]

    # Without messages of the company: the status moves, no timeline entry.
    expect(call(c, "os.avancar", cod=cod, staos=" e "), "success", "OS atualizada para: E", {"cod": cod, "staos": "E"})
    assert timeline(c, cod) == []
    expect(call(c, "os.avancar", cod=cod, staos="  "), "error", "Informe o novo staos")
    expect(call(c, "os.avancar", cod=987654, staos="E"), "error", NAO_ENCONTRADA)

    with mensagens(c) as (m1, _m2):
        for letra, nome in (("P", "Aguardando Peças"), ("Z", "Z")):
            expect(call(c, "os.avancar", cod=cod, staos=letra), "success", f"OS atualizada para: {letra}")
            assert timeline(c, cod)[-1] == (1, c.user_id, m1, f"Status alterado para: {nome}")
        assert one(c, "SELECT idmsn FROM servico.os WHERE cod = %s", cod) == m1
        assert status_evento(c, cod) == ["agendado"]

        # An edit without a status reopens the order and keeps the totals in step.
        expect(call(c, "os.itens.salvar", idos=cod, itens=[{"qtde": 2, "vlrunit": 50, "vlrdsc": 10}]),
               "success", "1 peça(s) salva(s)")
        expect(call(c, "os.alterar", cod=cod, eqp_dsc="Notebook", dsctotvlr=10, laudotec="Trocar fonte",
                    dtaentrg="2026-05-06"), "success", "OS atualizada com sucesso", {"cod": cod})
        assert db(c, "SELECT staos, laudotec, dsctotvlr::float, vlrtotliq::float, prioridade, garantiadias"
                     " FROM servico.os WHERE cod = %s", cod) == [("A", "Trocar fonte", 10.0, 80.0, "normal", 90)]
        assert [e[3] for e in evento(c, cod)] == ["2026-05-06 08:00:00"]
        expect(call(c, "os.alterar", cod=987654), "error", NAO_ENCONTRADA)
        expect(call(c, "os.alterar", eqp_dsc="x"), "error", "Código da OS é obrigatório")

        expect(call(c, "os.concluir", cod=cod), "success", "OS concluída com sucesso", {})
        assert timeline(c, cod)[-1][3] == "OS concluída pelo workflow"
        assert status_evento(c, cod) == ["concluido"]
        expect(call(c, "os.concluir", cod=cod), "error", "OS já está concluída")
        expect(call(c, "os.concluir", cod=0), "error", "cod é obrigatório")

        r = call(c, "os.timeline.add", idos=str(cod), idmsn=m1, obs=" Cliente avisado ")
        expect(r, "success", "Evento registrado", {})
        expect(call(c, "os.timeline.add", idos=cod), "error", "idmsn é obrigatório")
        expect(call(c, "os.timeline.add", idos=0, idmsn=m1), "error", "idos é obrigatório")
        expect(call(c, "os.timeline.add", idos=cod, idmsn=m1, codemp="3"), "error", SEM_EMPRESA)

        r = call(c, "os.timeline.listar", idos=cod)
        expect(r, "success", "4 evento(s)")
        linha = r["data"]["items"][-1]
        assert list(linha) == ["id", "idmsn", "obs", "dtacd", "nome_msn", "usuario_nome"]
        assert (linha["obs"], linha["nome_msn"], linha["usuario_nome"]) == \
            ("Cliente avisado", "Atualização", "Administrador")

    expect(call(c, "os.cancelar", cod=cod), "success", "OS cancelada", {"cod": cod})
    assert status_evento(c, cod) == ["cancelado"]
    expect(call(c, "os.cancelar", cod=987654), "error", NAO_ENCONTRADA)

    expect(call(c, "os.excluir", cod=cod), "success", "OS excluída com sucesso", {"cod": cod})
    for tabela, coluna in (("servico.os", "cod"), ("servico.ositens", "idos"), ("servico.tbupdmsn", "idos")):
        assert one(c, f"SELECT COUNT(*) FROM {tabela} WHERE {coluna} = %s", cod) == 0, tabela
    assert evento(c, cod) == []
    expect(call(c, "os.excluir", cod=cod), "error", NAO_ENCONTRADA)


def test_ordem_de_outra_empresa(cadastro):
    c = cadastro
    alheia = one(c, "INSERT INTO servico.os (codemp, staos, eqp_dsc) VALUES (3, 'A', 'Alheia') RETURNING cod")
    db(c, "INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES (%s, 1, 10, 10)", alheia)
    cases = [
        ("os.obter", {"cod": alheia}),
        ("os.alterar", {"cod": alheia, "eqp_dsc": "Tomada"}),
        ("os.avancar", {"cod": alheia, "staos": "E"}),
        ("os.concluir", {"cod": alheia}),
        ("os.cancelar", {"cod": alheia}),
        ("os.excluir", {"cod": alheia}),
        ("os.timeline.listar", {"idos": alheia}),
        ("os.timeline.add", {"idos": alheia, "idmsn": 1}),
        ("os.itens.salvar", {"idos": alheia}),
        ("os.servicos.salvar", {"idos": alheia, "servicos": []}),
        ("os.finalizar", {"idos": alheia, "sem_financeiro": True}),
    ]
    for comando, dados in cases:
        expect(call(c, comando, dados), "error", NAO_ENCONTRADA, {})
    assert db(c, "SELECT staos, eqp_dsc FROM servico.os WHERE cod = %s", alheia) == [("A", "Alheia")]
    assert one(c, "SELECT COUNT(*) FROM servico.ositens WHERE idos = %s", alheia) == 1
    assert one(c, "SELECT COUNT(*) FROM servico.tbupdmsn WHERE idos = %s", alheia) == 0

    # A company the user may enter is reachable.
    filial = one(c, "INSERT INTO servico.os (codemp, staos, eqp_dsc) VALUES (2, 'A', 'Filial') RETURNING cod")
    expect(call(c, "os.avancar", cod=filial, staos="E"), "success", "OS atualizada para: E")


# ------------------------------------------------------------ parts, services and totals


def test_pecas_e_servicos_substituidos(cadastro):
    c = cadastro
    cod = nova(c)
    itens = [{"codprod": 8821, "qtde": 2, "vlrunit": 50, "vlrdsc": 10, "hist": " Fonte ", "staitem": "aplicado"},
             {"codprod": 8821, "vlrunit": 7.5, "codund": 0}]
    expect(call(c, "os.itens.salvar", idos=str(cod), itens=itens), "success", "2 peça(s) salva(s)")
    assert db(c, "SELECT codprod, qtde::float, vlrtot::float, hist, staitem, codund FROM servico.ositens"
                 " WHERE idos = %s ORDER BY cod", cod) == \
        [(8821, 2.0, 90.0, "Fonte", "aplicado", None), (8821, 1.0, 7.5, "", "pendente", None)]
    expect(call(c, "os.servicos.salvar", idos=cod, servicos=[{"qtde": 3, "vlrunit": 10, "vlrdsc": 50}]),
           "success", "1 serviço(s) salvo(s)")
    assert db(c, "SELECT vlrtotbrt::float, vlrtotliq::float FROM servico.os WHERE cod = %s", cod) == [(137.5, 112.5)]

    # A failing line keeps the earlier parts and totals.
    r = call(c, "os.itens.salvar", idos=cod, itens=[{"qtde": 1, "vlrunit": 5}, {"qtde": 1, "vlrunit": 1e20}])
    assert r["status"] == "error" and r["message"].startswith("Erro ao salvar peças: "), r
    assert one(c, "SELECT COUNT(*) FROM servico.ositens WHERE idos = %s", cod) == 2
    assert db(c, "SELECT vlrtotliq::float FROM servico.os WHERE cod = %s", cod) == [(112.5,)]

    expect(call(c, "os.itens.salvar", idos=cod, itens=[]), "success", "0 peça(s) salva(s)")
    expect(call(c, "os.servicos.salvar", idos=cod), "success", "Serviços limpos")
    assert db(c, "SELECT vlrtotbrt::float, vlrtotliq::float FROM servico.os WHERE cod = %s", cod) == [(0.0, 0.0)]
    expect(call(c, "os.itens.salvar", idos=cod, itens=[{"qtde": 1}]), "success", "1 peça(s) salva(s)")
    expect(call(c, "os.itens.salvar", idos=cod), "success", "Peças limpas")
    assert one(c, "SELECT COUNT(*) FROM servico.ositens WHERE idos = %s", cod) == 0
    expect(call(c, "os.itens.salvar", itens=[]), "error", "idos é obrigatório")
    expect(call(c, "os.servicos.salvar", idos=0), "error", "idos é obrigatório")


# ------------------------------------------------------------ closing


def com_pecas(c, **campos):
    cod = nova(c, **campos)
    expect(call(c, "os.itens.salvar", idos=cod, itens=[{"qtde": 2, "vlrunit": 50, "vlrdsc": 10}]),
           "success", "1 peça(s) salva(s)")
    return cod


def escrito(c, cod):
    return {
        "os": db(c, "SELECT staos, dtafch FROM servico.os WHERE cod = %s", cod),
        "formas": db(c, "SELECT codfrmpgto, vlrtot::float, dtavnc, ndoc, codextr IS NOT NULL"
                        " FROM servico.extrcxfrmpgto WHERE codos = %s ORDER BY cod", cod),
        "titulos": db(c, "SELECT idemp, vlr::float FROM financeiro.tb001 WHERE ndoc = %s ORDER BY id", f"000.{cod}"),
        "timeline": [t[3] for t in timeline(c, cod)],
    }


def test_fechamento_em_garantia(cadastro):
    c = cadastro
    cod = com_pecas(c, dtaentrg="2026-08-01")
    expect(call(c, "os.finalizar", idos=cod), "error", "Selecione o caixa")
    assert escrito(c, cod)["os"] == [("A", None)]

    r = call(c, "os.finalizar", idos=cod, sem_financeiro=True, dtabx="2026-03-02")
    expect(r, "success", "OS em garantia baixada sem gerar financeiro", {"staos": "F", "sem_financeiro": True})
    assert escrito(c, cod) == {"os": [("F", datetime.date(2026, 3, 2))], "formas": [], "titulos": [], "timeline": []}
    assert status_evento(c, cod) == ["concluido"]
    for extra in ({"sem_financeiro": True}, {"idcxvnd": 1}):
        expect(call(c, "os.finalizar", idos=cod, **extra), "error", "OS já está faturada")
    expect(call(c, "os.excluir", cod=cod), "error", "OS finalizada não pode ser excluída")
    # Cancelling an invoiced order sets "X"; then it can go.
    expect(call(c, "os.cancelar", cod=cod), "success", "OS cancelada")
    expect(call(c, "os.excluir", cod=cod), "success", "OS excluída com sucesso")

    with mensagens(c):
        cod = com_pecas(c)
        expect(call(c, "os.finalizar", idos=cod, sem_financeiro=True), "success",
               "OS em garantia baixada sem gerar financeiro")
        assert escrito(c, cod)["os"] == [("F", HOJE)]
        assert escrito(c, cod)["timeline"] == ["OS finalizada sem financeiro. Valor: R$ 90.00"]


def test_fechamento_no_financeiro(cadastro):
    c = cadastro
    with mensagens(c):
        cod = com_pecas(c)
        formas = [{"codfrmpgto": 11, "vlrtot": 60, "dtavnc": "2026-07-01"}, {"codfrmpgto": 0, "vlrtot": 5},
                  {"codfrmpgto": 12, "vlrtot": 30}]
        r = call(c, "os.finalizar", idos=cod, idcxvnd="1", dtabx="2026-06-15", formas=formas)
        expect(r, "success", "OS finalizada com sucesso", {"staos": "F"})
        assert escrito(c, cod) == {
            "os": [("F", datetime.date(2026, 6, 15))],
            "formas": [(11, 60.0, datetime.date(2026, 7, 1), f"000.{cod}", True),
                       (12, 30.0, datetime.date(2026, 6, 15), f"000.{cod}", True)],
            "titulos": [(1, 60.0), (1, 30.0)],
            "timeline": ["OS faturada no financeiro. Valor: R$ 90.00. Isto não significa NF-e autorizada."],
        }
        expect(call(c, "os.finalizar", idos=cod, idcxvnd=1), "error", "OS já está faturada")
        assert len(escrito(c, cod)["titulos"]) == 2

    # A closing function that leaves the order open: nothing of the closing stays.
    cod = com_pecas(c)
    db(c, "UPDATE servico.os SET vlrtotliq = 1 WHERE cod = %s", cod)
    with fechamento_trocado(c, "NULL;"):
        r = call(c, "os.finalizar", idos=cod, idcxvnd=1, formas=[{"codfrmpgto": 11, "vlrtot": 90}])
        expect(r, "error", "OS não foi finalizada — verifique o caixa e tente novamente", {})
    assert escrito(c, cod) == {"os": [("A", None)], "formas": [], "titulos": [], "timeline": []}
    assert db(c, "SELECT vlrtotliq::float FROM servico.os WHERE cod = %s", cod) == [(1.0,)]

    with fechamento_trocado(c, "RAISE EXCEPTION 'Caixa fechado';"):
        r = call(c, "os.finalizar", idos=cod, idcxvnd=1, formas=[{"codfrmpgto": 11, "vlrtot": 90}])
    assert r["status"] == "error" and r["message"].startswith("Erro ao finalizar OS: ")
    assert "Caixa fechado" in r["message"]
    assert escrito(c, cod)["formas"] == []

    expect(call(c, "os.finalizar", idcxvnd=1), "error", "idos é obrigatório")
    expect(call(c, "os.finalizar", idos=987654, idcxvnd=1), "error", NAO_ENCONTRADA)


def test_dois_fechamentos_ao_mesmo_tempo(cadastro):
    c = cadastro
    cod = com_pecas(c)
    outro = velmar.sign_in(c.server, c.tenant)
    holder = velmar.pg_connect(dbname=c.tenant["db"])
    holder.autocommit = False
    watcher = velmar.pg_connect(dbname=c.tenant["db"])
    respostas = []
    try:
        with holder.cursor() as cur:
            cur.execute("SELECT 1 FROM servico.os WHERE cod = %s FOR UPDATE", (cod,))

        def fechar(cliente):
            respostas.append(call(cliente, "os.finalizar", idos=cod, idcxvnd=1, timeout=15,
                                  formas=[{"codfrmpgto": 11, "vlrtot": 90}]))

        threads = [threading.Thread(target=fechar, args=(x,)) for x in (c, outro)]
        for t in threads:
            t.start()
        prazo = time.monotonic() + velmar.EVENT_WAIT
        while velmar.sql(watcher, "SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND pid IN"
                                  " (SELECT pid FROM pg_stat_activity WHERE datname = current_database())")[0][0] < 2:
            assert time.monotonic() < prazo, "the closings never waited for the order"
            time.sleep(0.05)
        holder.commit()
        for t in threads:
            t.join(20)
    finally:
        holder.close()
        watcher.close()
        outro.close()
    assert sorted((r["status"], r["message"]) for r in respostas) == \
        [("error", "OS já está faturada"), ("success", "OS finalizada com sucesso")]
    assert len(escrito(c, cod)["titulos"]) == 1


def test_gerar_nfe_repassa_o_pedido(cadastro):
    c = cadastro
    expect(call(c, "os.gerarnfe", modelo=55), "error", "idos é obrigatório")
    expect(call(c, "os.gerarnfe", idos="5"), "error", "idos é obrigatório")  # numbers only
    expect(call(c, "os.gerarnfe", idos=5, modelo=65), "error", "Ordem de Serviço permite emissão de NF-e modelo 55")
    cod = com_pecas(c)
    # The order passes this module's checks; the draft preparation answers.
    r = call(c, "os.gerarnfe", idos=cod, modelo=55)
    assert r["message"] not in ("idos é obrigatório", "Ordem de Serviço permite emissão de NF-e modelo 55"), r


def test_comando_desconhecido(cadastro):
    expect(call(cadastro, "os.Inexistente"), "invalid_command", "Comando não reconhecido: os.Inexistente")


# ------------------------------------------------------------ lookup over the module's orders


def test_lookup_sobre_ordens_do_modulo(cadastro):
    c = cadastro
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8830, 1, 'Cliente Lookup')")
    db(c, "INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 8831, 'Técnico Lookup')")
    cod = com_pecas(c, codcli=8830, codfun=8831, eqp_serieplc="LKP1A23", eqp_dsc="Furgão")
    fechamento = (HOJE + datetime.timedelta(days=2)).isoformat()
    expect(call(c, "os.finalizar", idos=cod, sem_financeiro=True, dtabx=fechamento), "success",
           "OS em garantia baixada sem gerar financeiro")

    r = call(c, "lookup.buscarporid", entity="os", id=cod)
    card = r["data"]["item"]
    assert (card["id"], card["titulo"], card["status"]) == (cod, f"OS #{cod} — Cliente Lookup", "F")
    r = call(c, "lookup.buscar", entity="os", texto=str(cod))
    assert r["data"]["items"][0]["id"] == cod and r["data"]["items"][0]["extra"]["vlrtot"] == 90.0

    d = call(c, "lookup.dashboard", entity="cliente", id=8830)["data"]["dashboard"]
    assert (d["total_os"], d["valor_total"], d["ticket_medio"], d["veiculos"]) == (1, 90.0, 90.0, 1)
    d = call(c, "lookup.dashboard", entity="tecnico", id=8831)["data"]["dashboard"]
    assert (d["total_os"], d["os_hoje"], d["tempo_medio_h"]) == (1, 1, 48.0)

    r = call(c, "lookup.buscar", entity="veiculo", id_cliente=8830)
    assert [i["id"] for i in r["data"]["items"]] == [cod]
    h = call(c, "veiculo.historico", placa="LKP1A23")["data"]["historico"]
    assert [(x["idos"], x["vlrtot"], x["tecnico"]) for x in h] == [(cod, 90.0, "Técnico Lookup")]
