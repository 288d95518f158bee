"""Changing commands, whatever their names: a change that reached no row is
answered with the command's not-found text and leaves every row as it was,
while the same change on a row it reaches still succeeds; every changing
command the module table declares leaves its audit event with the session's
identity.

One server over one private tenant copy for the module; the rows the
commands work on are written here, the demo data gives the rest."""

import os
import subprocess

import pytest

from acesso_fixtures import md5, sql
from conftest import family_env
from stock_fixtures import SEED
from velmar import call
from wf_fixtures import etapa, modelo

fam = family_env()

FOREIGN = 3  # a company the user may not enter (stock_fixtures)
UNKNOWN = 987654


# Every statement that writes a table of the tenant notes its transaction id,
# and so does every audit event: an event written with its change shares its
# transaction with such a statement, one written after the change committed
# does not.
PROBE = [
    "CREATE TABLE public.t94_escrita (tx bigint PRIMARY KEY)",
    "CREATE TABLE public.t94_evento_tx (evento bigint PRIMARY KEY, tx bigint NOT NULL)",
    "CREATE FUNCTION public.t94_escrita() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN"
    " INSERT INTO public.t94_escrita VALUES (txid_current()) ON CONFLICT DO NOTHING; RETURN NULL; END $$",
    "CREATE FUNCTION public.t94_evento_tx() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN"
    " INSERT INTO public.t94_evento_tx VALUES (NEW.id, txid_current()); RETURN NEW; END $$",
    "CREATE TRIGGER t94_evento_tx AFTER INSERT ON auditoria.evento FOR EACH ROW"
    " EXECUTE FUNCTION public.t94_evento_tx()",
    "DO $$ DECLARE t record; BEGIN FOR t IN SELECT schemaname, tablename FROM pg_tables"
    " WHERE schemaname NOT IN ('pg_catalog', 'information_schema', 'auditoria')"
    " AND tablename NOT LIKE 't94%' LOOP"
    " EXECUTE format('CREATE TRIGGER t94_escrita AFTER INSERT OR UPDATE OR DELETE ON %I.%I"
    " FOR EACH STATEMENT EXECUTE FUNCTION public.t94_escrita()', t.schemaname, t.tablename);"
    " END LOOP; END $$",
]


@pytest.fixture(scope="module")
def c(fam):
    for statement in SEED + PROBE:
        sql(fam.tenant, statement)
    return fam


def events_after(t, start):
    """(command, success, whether its transaction wrote a table besides the trail) of the events after
    `start`."""
    return sql(t, "SELECT e.comando, e.sucesso, EXISTS (SELECT 1 FROM public.t94_escrita w WHERE w.tx = p.tx)"
                  " FROM auditoria.evento e JOIN public.t94_evento_tx p ON p.evento = e.id"
                  " WHERE e.id > %s ORDER BY e.id", (start,))


def one(t, statement, args=()):
    return sql(t, statement, args)[0][0]


def nfe(t, idemp=1, situacao=None):
    return one(t, "INSERT INTO nfe.nfe (idemp, situacao) VALUES (%s, %s) RETURNING id", (idemp, situacao))


def nfe_item(t, idnfe):
    return one(t, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (%s, 1, 1) RETURNING id", (idnfe,))


def divergencia(t, idemp):
    return one(t, "INSERT INTO compras.divergencia_recebimento (idemp, codprd, tipo, esperado, recebido, diferenca,"
                  " status) VALUES (%s, 101, 'QUANTIDADE', 6, 5, -1, 'PENDENTE') RETURNING id", (idemp,))


def cte_documento(t, idemp):
    cte = one(t, "INSERT INTO cte.cte (idemp) VALUES (%s) RETURNING id", (idemp,))
    return one(t, "INSERT INTO cte.cte_documento (id_cte, numero) VALUES (%s, '1') RETURNING id", (cte,))


def mdfe_condutor(t, idemp):
    mdfe = one(t, "INSERT INTO mdfe.mdfe (idemp) VALUES (%s) RETURNING id", (idemp,))
    return one(t, "INSERT INTO mdfe.mdfe_condutor (idmdfe, nome) VALUES (%s, 'Ana') RETURNING id", (mdfe,))


def stock_doc(t, idemp, staabrfch="A"):
    doc = one(t, "INSERT INTO estoque.entsdaprd (codemp, staentsda, codlcstq, staabrfch) VALUES (%s, 'E', 1, %s)"
                 " RETURNING cod", (idemp, staabrfch))
    item = one(t, "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES (%s, 101, 2) RETURNING cod",
               (doc,))
    return doc, item


# --------------------------------------------------------- changes that reach nothing

# An NF-e a CT-e carries: a valid access key.
CHAVE_NFE = "35260111222333000181550010000001231000000120"
DOCUMENTO = {"tp_doc": "00", "chave": CHAVE_NFE, "serie": "1", "numero": "7", "data_emissao": "2026-01-02",
             "valor_total": "10", "peso_bruto": "1"}

NFE_ITEM = "SELECT qtda::float8 FROM nfe.nfeprod WHERE id = %s"
CTE_DOC = "SELECT numero FROM cte.cte_documento WHERE id = %s"
DIVERGENCIA = "SELECT status FROM compras.divergencia_recebimento WHERE id = %s"
CONDUTOR = "SELECT nome FROM mdfe.mdfe_condutor WHERE id = %s"

# command, request from the rows, answer (status, message), then the row the
# request names and what it reads afterwards: a refusal leaves it as it was,
# the success on a row the company reaches changes it. The cases of each
# command run in this order.
CASES = [
    ("nfe.item_atualizar", lambda r: {"item_id": r["item_autorizada"], "qtda": 9},
     ("error", "NF-e autorizada ou cancelada não pode ser alterada"), NFE_ITEM, "item_autorizada", [(1.0,)]),
    ("nfe.item_atualizar", lambda r: {"item_id": r["item_alheio"], "qtda": 9},
     ("error", "Item não encontrado"), NFE_ITEM, "item_alheio", [(1.0,)]),
    ("nfe.item_atualizar", lambda r: {"item_id": UNKNOWN, "qtda": 9}, ("error", "Item não encontrado"), None, None,
     None),
    ("nfe.item_atualizar", lambda r: {"item_id": r["item_aberto"], "qtda": 9}, ("success", "Item atualizado"),
     NFE_ITEM, "item_aberto", [(9.0,)]),
    ("nfe.item_excluir", lambda r: {"item_id": r["item_autorizada"]},
     ("error", "NF-e autorizada ou cancelada não pode ser alterada"), NFE_ITEM, "item_autorizada", [(1.0,)]),
    ("nfe.item_excluir", lambda r: {"item_id": r["item_alheio"]}, ("error", "Item não encontrado"), NFE_ITEM,
     "item_alheio", [(1.0,)]),
    ("nfe.item_excluir", lambda r: {"item_id": UNKNOWN}, ("error", "Item não encontrado"), None, None, None),
    ("nfe.item_excluir", lambda r: {"item_id": r["item_aberto"]}, ("success", "Item excluído"), NFE_ITEM,
     "item_aberto", []),
    ("cte.documento.atualizar", lambda r: dict(DOCUMENTO, id=r["cte_doc_alheio"]),
     ("error", "Documento não encontrado"), CTE_DOC, "cte_doc_alheio", [("1",)]),
    ("cte.documento.atualizar", lambda r: dict(DOCUMENTO, id=UNKNOWN), ("error", "Documento não encontrado"), None,
     None, None),
    ("cte.documento.atualizar", lambda r: dict(DOCUMENTO, id=r["cte_doc"]), ("success", ""), CTE_DOC, "cte_doc",
     [("7",)]),
    ("cte.documento.excluir", lambda r: {"id": r["cte_doc_alheio"]}, ("error", "Documento não encontrado"), CTE_DOC,
     "cte_doc_alheio", [("1",)]),
    ("cte.documento.excluir", lambda r: {"id": r["cte_doc"]}, ("success", ""), CTE_DOC, "cte_doc", []),
    ("cte.documento.excluir", lambda r: {"id": r["cte_doc"]}, ("error", "Documento não encontrado"), None, None,
     None),
    ("estoque.dashboard_divergencia_resolver", lambda r: {"id": r["div_alheia"], "status": "ACEITA"},
     ("error", "Divergência não encontrada"), DIVERGENCIA, "div_alheia", [("PENDENTE",)]),
    ("estoque.dashboard_divergencia_resolver", lambda r: {"id": UNKNOWN, "status": "ACEITA"},
     ("error", "Divergência não encontrada"), None, None, None),
    ("estoque.dashboard_divergencia_resolver", lambda r: {"id": r["div"], "status": "ACEITA"},
     ("success", "Divergência tratada"), DIVERGENCIA, "div", [("ACEITA",)]),
    # the MDF-e lists: another company's row stays, the company's own goes
    ("mdfe.condutor.excluir", lambda r: {"id": r["condutor_alheio"]}, ("error", "Registro não encontrado"),
     CONDUTOR, "condutor_alheio", [("Ana",)]),
    ("mdfe.condutor.excluir", lambda r: {"id": r["condutor"]}, ("success", ""), CONDUTOR, "condutor", []),
    ("mdfe.condutor.excluir", lambda r: {"id": r["condutor"]}, ("error", "Registro não encontrado"), None, None,
     None),
    ("estoque.docitemdel", lambda r: {"cod": r["item_doc_alheio"]}, ("error", "Item não encontrado"),
     "SELECT qtde::float8 FROM estoque.entsdaprditens WHERE cod = %s", "item_doc_alheio", [(2.0,)]),
    ("estoque.docitemdel", lambda r: {"cod": UNKNOWN}, ("error", "Item não encontrado"), None, None, None),
    ("estoque.docdesfin", lambda r: {"cod": r["doc_alheio"]}, ("error", "Documento não encontrado"),
     "SELECT staabrfch FROM estoque.entsdaprd WHERE cod = %s", "doc_alheio", [("F",)]),
    ("nfe.duplicata_excluir", lambda r: {"id": UNKNOWN}, ("error", "Duplicata não encontrada"), None, None, None),
    ("compras.item_excluir", lambda r: {"id": UNKNOWN, "idcmp": UNKNOWN}, ("error", "Item não encontrado"), None,
     None, None),
    ("entrada.excluir_fatura", lambda r: {"id": UNKNOWN}, ("error", "Fatura não encontrada"), None, None, None),
    ("produto.fornecedores.desvincular", lambda r: {"id": UNKNOWN}, ("error", "Vínculo não encontrado"), None, None,
     None),
    ("usuario.atualizar", lambda r: {"cod": UNKNOWN, "nome": "X"}, ("error", "Usuário não encontrado"), None, None,
     None),
    ("usuario.desativar", lambda r: {"cod": UNKNOWN}, ("error", "Usuário não encontrado"), None, None, None),
    ("usuario.alterarsenha", lambda r: {"cod": UNKNOWN, "senha_nova": "x"}, ("error", "Usuário não encontrado"),
     None, None, None),
]


def test_a_change_answers_not_found_unless_it_reached_its_row(c):
    t = c.tenant
    doc_alheio, item_doc_alheio = stock_doc(t, FOREIGN, staabrfch="F")
    rows = {"item_aberto": nfe_item(t, nfe(t)), "item_autorizada": nfe_item(t, nfe(t, situacao="Autorizada")),
            "item_alheio": nfe_item(t, nfe(t, idemp=2)), "cte_doc": cte_documento(t, 1),
            "cte_doc_alheio": cte_documento(t, 2), "div": divergencia(t, 1), "div_alheia": divergencia(t, FOREIGN),
            "condutor": mdfe_condutor(t, 1), "condutor_alheio": mdfe_condutor(t, 2), "doc_alheio": doc_alheio,
            "item_doc_alheio": item_doc_alheio}
    for command, request, answer, check, row, after in CASES:
        r = call(c, command, request(rows), timeout=15)
        assert (command, r["status"], r["message"]) == (command, *answer), r
        if check:
            assert sql(t, check, (rows[row],)) == after, (command, row)


# --------------------------------------------------------- every change audited

def declared_changes():
    """The commands the module table declares as changes (their names carry no
    change word), as the server lists them."""
    out = subprocess.run([os.environ["VELMAR_BIN"], "--comandos-alteracao"], capture_output=True, text=True,
                         timeout=30, check=True, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).stdout
    return out.split()


def last(t, table, key):
    return one(t, f"SELECT max({key}) FROM {table}")


# Declared changes run here with a request that succeeds, in this order (later
# requests use what earlier ones made): command, request from the rows so far.
# Every other declared command is run with an empty request: refused, it still
# leaves its event, as a failure.
SUCCEEDS = [
    ("estoque.doccriar", lambda t, r: {"staentsda": "E", "codlcstq": 1}),
    ("estoque.docitemadd", lambda t, r: {"codentsdaprd": last(t, "estoque.entsdaprd", "cod"), "codprd": 101,
                                         "qtde": 2}),
    ("estoque.docfinalizar", lambda t, r: {"cod": last(t, "estoque.entsdaprd", "cod")}),
    ("estoque.docdesfin", lambda t, r: {"cod": last(t, "estoque.entsdaprd", "cod")}),
    ("estoque.docitemdel", lambda t, r: {"cod": last(t, "estoque.entsdaprditens", "cod")}),
    ("estoque.docexcluir", lambda t, r: {"cod": last(t, "estoque.entsdaprd", "cod")}),
    ("estoque.mvnovo", lambda t, r: {"codprd": 101, "codlcstq": 1, "qtdent": 5}),
    ("estoque.dashboard_divergencia_resolver", lambda t, r: {"id": r["div"], "status": "ACEITA"}),
    ("nfe.item_inserir", lambda t, r: {"idnfe": r["nfe"], "idprod": 5, "nomeprd": "Parafuso", "vunit": 3.5}),
    ("nfe.item_atualizar", lambda t, r: {"item_id": last(t, "nfe.nfeprod", "id"), "qtda": 3}),
    ("nfe.item_excluir", lambda t, r: {"item_id": last(t, "nfe.nfeprod", "id")}),
    ("nfe.duplicata_inserir", lambda t, r: {"nfe_id": r["nfe"], "vlrprc": 10, "dtavnc": "2026-05-01"}),
    ("nfe.duplicata_excluir", lambda t, r: {"id": last(t, "nfe.nfeduplicatas", "id")}),
    ("os_modelo_etapa.reordenar", lambda t, r: {"ids": list(reversed(r["etapas"]))}),
    ("estoque.ajustarsaldo", lambda t, r: {"codprd": 102, "slddesejado": 12}),
]

# Reads: no event.
READS = [("estoque.doclistar", {}), ("nfe.itens_listar", {"nfe_id": 1}), ("estoque.dashboard_divergencias", {}),
         ("estoque.docitens", {"cod": 1})]


@pytest.mark.long
def test_every_declared_change_leaves_its_audit_row(c):
    t = c.tenant
    declared = declared_changes()
    assert len(declared) == len(set(declared)) and {cmd for cmd, _ in SUCCEEDS} <= set(declared)
    m = modelo(c, "Auditoria")
    rows = {"nfe": nfe(t), "etapas": [etapa(c, m, "A", 1), etapa(c, m, "B", 2)], "div": divergencia(t, 1)}
    nome = one(t, 'SELECT nome FROM usuario."user" WHERE cod = %s', (c.user_id,))
    identity = (1, c.user_id, nome, md5(c.token), "127.0.0.1")

    requests = [(cmd, request) for cmd, request in SUCCEEDS]
    requests += [(cmd, lambda t, r: {}) for cmd in declared if cmd not in dict(SUCCEEDS)]
    for command, request in requests:
        start = one(t, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
        r = call(c, command, request(t, rows), timeout=30)
        if command in dict(SUCCEEDS):
            assert (command, r["status"]) == (command, "success"), r
        events = sql(t, "SELECT comando, idemp, usuario_id, usuario_nome, sessao_id, host(endereco_ip), sucesso"
                        " FROM auditoria.evento WHERE id > %s", (start,))
        assert events == [(command, *identity, r["status"] == "success")], (command, r)
        # a change's event was written in its transaction, never after it
        if command in dict(SUCCEEDS):
            [(_, _, com_a_alteracao)] = events_after(t, start)
            assert com_a_alteracao, command

    start = one(t, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
    for command, request in READS:
        assert call(c, command, request)["status"] == "success", command
    assert sql(t, "SELECT comando FROM auditoria.evento WHERE id > %s", (start,)) == []


# Changes of other modules, some written by a database function (a ticket closed
# by vendas.f_fnlvnd, a cash register opened by vendas.f_abrircaixavendas):
# command, request from what earlier ones answered.
CHANGES = [
    ("und.novo", lambda r: {"nome": "T94", "nomedsc": "Unidade 94"}),
    ("histpad.novo", lambda r: {"nome": "Hist 94", "tipo": "C"}),
    ("pdv.abrirvenda", lambda r: {"codcx": 4, "codctrlcx": 40, "codemp": 1}),
    ("pdv.adicionaritem", lambda r: {"codvnd": r["pdv.abrirvenda"]["codvnd"], "codprod": 8102, "qtde": 10,
                                     "vlrunit": 10, "vlrdsc": 0}),
    ("pdv.finalizarvenda", lambda r: {"codvnd": r["pdv.abrirvenda"]["codvnd"],
                                      "pagamentos": [{"idforma": 99, "valor": 100}]}),
]


def test_every_change_writes_its_event_in_its_transaction(c):
    t = c.tenant
    sql(t, "DELETE FROM vendas.parametros WHERE idemp = 1")
    sql(t, "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira,"
           " idtipcnt_bol, idtipcnt_pix) VALUES (1, 11, 12, 13, 14, 15)")
    sql(t, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, stactrlsldo, multemp)"
           " VALUES (8102, 1, 'Livre', 10, false, 'N') ON CONFLICT DO NOTHING")
    answers = {}
    for command, request in CHANGES:
        start = one(t, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
        r = call(c, command, request(answers), timeout=30)
        assert (command, r["status"]) == (command, "success"), r
        answers[command] = r.get("data")
        assert events_after(t, start) == [(command, True, True)], command
    assert sql(t, "SELECT stavnd FROM vendas.vnd WHERE cod = %s", (answers["pdv.abrirvenda"]["codvnd"],)) == [("F",)]
