"""Changing commands, whatever their names: a change that reached no row is
answered with the command's not-found text and leaves every row as it was;
a change that ran leaves its audit event with the session's identity.

One server over one private tenant copy for the module; the rows the
commands work on are written here, the demo data gives the rest."""

import pytest

from acesso_fixtures import md5, sql
from conftest import family_env
from stock_fixtures import SEED
from velmar import call
from wf_fixtures import etapa, modelo

fam = family_env(migrated=False)


@pytest.fixture(scope="module")
def c(fam):
    for statement in SEED:
        sql(fam.tenant, statement)
    return fam


def one(t, statement, args=()):
    return sql(t, statement, args)[0][0]


def nfe(t, idemp=1, situacao=None):
    return one(t, "INSERT INTO nfe.nfe (idemp, situacao) VALUES (%s, %s) RETURNING id", (idemp, situacao))


def nfe_item(t, idnfe):
    return one(t, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (%s, 1, 1) RETURNING id", (idnfe,))


def divergencia(t, idemp):
    return one(t, "INSERT INTO compras.divergencia_recebimento (idemp, codprd, tipo, esperado, recebido, diferenca,"
                  " status) VALUES (%s, 101, 'QUANTIDADE', 6, 5, -1, 'PENDENTE') RETURNING id", (idemp,))


def stock_doc(t, idemp, staabrfch="A"):
    doc = one(t, "INSERT INTO estoque.entsdaprd (codemp, staentsda, codlcstq, staabrfch) VALUES (%s, 'E', 1, %s)"
                 " RETURNING cod", (idemp, staabrfch))
    item = one(t, "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES (%s, 101, 2) RETURNING cod",
               (doc,))
    return doc, item


# --------------------------------------------------------- changes that reach nothing

# The tables these cases could touch; each must read the same afterwards.
TABLES = ["nfe.nfeprod", "nfe.nfeduplicatas", "compras.divergencia_recebimento", "estoque.entsdaprd",
          "estoque.entsdaprditens", "estoque.mvprd", "compras.cmpitens", "compras.entrada_faturas",
          "mdfe.mdfe_condutor", 'usuario."user"']

FOREIGN = 3  # a company the user may not enter (stock_fixtures)


def snapshot(t):
    return {table: one(t, f"SELECT md5(COALESCE(string_agg(r::text, ',' ORDER BY r::text), '')) FROM {table} r")
            for table in TABLES}


# command, request made from the rows written by `rows`, message
NOT_FOUND = [
    ("nfe.item_atualizar", lambda r: {"item_id": r["item_autorizada"], "qtda": 9},
     "NF-e autorizada ou cancelada não pode ser alterada"),
    ("nfe.item_excluir", lambda r: {"item_id": r["item_autorizada"]},
     "NF-e autorizada ou cancelada não pode ser alterada"),
    ("nfe.item_atualizar", lambda r: {"item_id": r["item_alheio"], "qtda": 9}, "Item não encontrado"),
    ("nfe.item_excluir", lambda r: {"item_id": r["item_alheio"]}, "Item não encontrado"),
    ("nfe.item_excluir", lambda r: {"item_id": 987654}, "Item não encontrado"),
    ("nfe.duplicata_excluir", lambda r: {"id": 987654}, "Duplicata não encontrada"),
    ("estoque.dashboard_divergencia_resolver", lambda r: {"id": r["div_alheia"], "status": "ACEITA"},
     "Divergência não encontrada"),
    ("estoque.dashboard_divergencia_resolver", lambda r: {"id": 987654, "status": "ACEITA"},
     "Divergência não encontrada"),
    ("estoque.docitemdel", lambda r: {"cod": r["item_doc_alheio"]}, "Item não encontrado"),
    ("estoque.docitemdel", lambda r: {"cod": 987654}, "Item não encontrado"),
    ("estoque.docdesfin", lambda r: {"cod": r["doc_alheio"]}, "Documento não encontrado"),
    ("estoque.docexcluir", lambda r: {"cod": r["doc_alheio"]}, "Documento não encontrado ou já finalizado"),
    ("compras.item_excluir", lambda r: {"id": 987654, "idcmp": 987654}, "Item não encontrado"),
    ("entrada.excluir_fatura", lambda r: {"id": 987654}, "Fatura não encontrada"),
    ("mdfe.condutor.excluir", lambda r: {"id": 987654}, "Registro não encontrado"),
    ("usuario.atualizar", lambda r: {"cod": 987654, "nome": "X"}, "Usuário não encontrado"),
    ("usuario.desativar", lambda r: {"cod": 987654}, "Usuário não encontrado"),
    ("usuario.alterarsenha", lambda r: {"cod": 987654, "senha_nova": "x"}, "Usuário não encontrado"),
]


def test_a_change_that_reaches_no_row_answers_not_found(c):
    t = c.tenant
    autorizada, alheia = nfe(t, situacao="Autorizada"), nfe(t, idemp=2)
    doc_alheio, item_doc_alheio = stock_doc(t, FOREIGN, staabrfch="F")
    rows = {"item_autorizada": nfe_item(t, autorizada), "item_alheio": nfe_item(t, alheia),
            "div_alheia": divergencia(t, FOREIGN), "doc_alheio": doc_alheio, "item_doc_alheio": item_doc_alheio}
    before = snapshot(t)
    for command, request, message in NOT_FOUND:
        r = call(c, command, request(rows))
        assert (command, r["status"], r["message"]) == (command, "error", message), r
    assert snapshot(t) == before


# --------------------------------------------------------- every change audited

def prepare(c):
    """The rows the changing commands below start from."""
    t = c.tenant
    m = modelo(c, "Auditoria")
    return {"nfe": nfe(t), "etapas": [etapa(c, m, "A", 1), etapa(c, m, "B", 2)], "div": divergencia(t, 1)}


def last(t, table, key):
    return one(t, f"SELECT max({key}) FROM {table}")


# Commands whose names hold none of the words the trail used to go by, in the
# order they run (later rows use what earlier ones made): command, request
# from the rows so far.
CHANGES = [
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

# Reads, and changes refused before they wrote: no event.
UNRECORDED = [
    ("estoque.doclistar", {}),
    ("nfe.itens_listar", {"nfe_id": 1}),
    ("estoque.dashboard_divergencias", {}),
    ("nfe.item_excluir", {"item_id": 987654}),
]


def test_every_changing_command_leaves_its_audit_row(c):
    t = c.tenant
    rows = prepare(c)
    nome = one(t, 'SELECT nome FROM usuario."user" WHERE cod = %s', (c.user_id,))
    for command, request in CHANGES:
        start = one(t, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
        r = call(c, command, request(t, rows))
        assert (command, r["status"]) == (command, "success"), r
        events = sql(t, "SELECT comando, idemp, usuario_id, usuario_nome, sessao_id, host(endereco_ip), sucesso"
                        " FROM auditoria.evento WHERE id > %s", (start,))
        assert events == [(command, 1, c.user_id, nome, md5(c.token), "127.0.0.1", True)], command

    start = one(t, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
    for command, request in UNRECORDED:
        call(c, command, request)
    assert sql(t, "SELECT comando FROM auditoria.evento WHERE id > %s", (start,)) == []
