"""A server for the incoming NF-e (the authority's distribution, the
recipient's manifestation) over the migrated tenant, its fiscal service the
Tordix stub.

    from nfe_entrada_fixtures import env  # noqa: F401  (the fixture)
"""

import pytest

import velmar
from stock_fixtures import Env
from tordix_stub import tordix  # noqa: F401  (fixtures)


SEED = [
    # the demo's incoming NF-e stay out of the way
    "DELETE FROM nfe.distribuicao_documentos",
    "DELETE FROM nfe.manifestacoes_enviadas",
    "DELETE FROM nfe.sincronizacao_cursor",
    "INSERT INTO estoque.und (cod, nome) VALUES (901, 'UN') ON CONFLICT DO NOTHING",
    "INSERT INTO estoque.prdto (cod, codemp, nome, codund, codbrras, stactrlsldo, multemp)"
    " VALUES (7101, 1, 'Parafuso', 901, '7890000071011', true, 'N')",
    "INSERT INTO geral.frndor (codemp, cod, nome, cgc) VALUES (1, 7901, 'Fornecedor Um', '11.222.333/0001-81')",
]


@pytest.fixture
def env(tordix, migrated_tenant, make_server):  # noqa: F811
    srv = make_server(env={"TORDIX_URL": tordix.url}, for_tenant=migrated_tenant)
    c = velmar.sign_in(srv, migrated_tenant)
    c.tenant = migrated_tenant
    e = Env(c)
    for s in SEED:
        e.db(s)
    e.tordix = tordix
    yield e
    e.close()
    c.close()
