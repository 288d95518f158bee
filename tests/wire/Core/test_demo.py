"""The demo database as ./run.sh builds it: tenant files, the server's own
migration ("schema.atualizar"), then db/demo.sql and db/demo_modulos.sql.
Signed in as the printed lines say (admin, company 1), every module's list
answers rows to try by hand."""

import pytest

import velmar
from conftest import migrate

DEMO_FILES = ("demo.sql", "demo_modulos.sql")


@pytest.fixture(scope="module")
def demo(pg, server_binary):
    """A server over a tenant built in ./run.sh's order; yields the admin's client."""
    t = velmar.make_tenant(pg, velmar.worker_name("velmar_wire_demo"))
    srv = velmar.server_for(t, binary=server_binary)
    try:
        srv.start()
        reply = migrate(srv, t)
        assert reply["status"] == "success", reply
        for name in DEMO_FILES:
            velmar.apply_sql(t, velmar.REPO / "db" / name)
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
        raise
    c.tenant, c.server = t, srv
    yield c
    c.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)


def rows(value):
    """Length of the longest list anywhere in a reply's data."""
    if isinstance(value, list):
        return max([len(value)] + [rows(v) for v in value])
    if isinstance(value, dict):
        return max([0] + [rows(v) for v in value.values()])
    return 0


# (list command, its data[, what shows rows]): one per module, as a user
# opening its screen would send it. A settings reply answers defaults when the
# company has none, so its own check names a value only the demo sets.
LISTS = [
    # Sign-in, users, companies, parties and registers
    ("usuario.listar", {}),
    ("empresa.listar", {}),
    ("cliente.listar", {}),
    ("fornecedor.listar", {}),
    ("colaborador.listar", {}),
    ("clientegrupo.listar", {}),
    ("tbprc.listar", {}),
    ("prazo.listar", {}),
    ("notificacoes.listar", {}),
    ("auditoria.listar", {}),
    ("cfop.listar", {}),
    ("origemprd.listar", {}),
    ("cstipi.listar", {}),
    ("csticms.listar", {}),
    ("trib.listar", {}),
    ("cstpiscofins.listar", {}),
    ("locestq.listar", {}),
    ("tipdoc.listar", {}),
    ("und.listar", {}),
    ("tpmv.listar", {}),
    ("fabrcnt.listar", {}),
    ("lotefab.listar", {}),
    ("sitprd.listar", {}),
    ("uf.listar", {}),
    ("muncp.listar", {}),
    # Products, stock, purchasing
    ("produto.listar", {}),
    ("estoque.doclistar", {}),
    ("estoque.mvlistar", {}),
    ("inventario.listar", {}),
    ("compras.listar", {}),
    ("cotacao.listar", {}),
    ("entrada.listar", {}),
    ("nfeentrada.listar", {}),
    # Fiscal
    ("fiscal.documento.listar", {}),
    ("nfe.listar", {}),
    ("nfecns.listar", {"tipo_filtro": 1, "filtro": ""}),
    ("cte.listar", {}),
    ("mdfe.listar", {}),
    ("mdfe.efrete_config_buscar", {}, lambda data: data.get("url", "") != ""),
    ("nfse.listar", {}),
    ("tributacaomensal.listar", {}),
    # Workflow and service orders
    ("os_modelo.listar", {}),
    ("workflow.modelos", {}),
    ("os.listar", {}),
    # Sales
    ("pdv.listarvendas", {"status": "TODOS"}),
    ("pdv.listarvendasabertas", {"codcx": 1}),
    ("caixa.listar", {}),
    ("caixa.ctrllistar", {}),
    ("tef.historico", {}),
    ("pedido.listar", {}),
    ("caixaentrada.listar", {}),
    # Finance
    ("cntfin.listar", {}),
    ("ccusto.listar", {}),
    ("planocontas.listar", {}),
    ("setor.listar", {}),
    ("histpad.listar", {}),
    ("financeiro.frmpgtolistar", {}),
    ("previsao.listar", {}),
    ("extrato.listar", {}),
    ("fluxocaixa.listar", {}),
    ("dre.listar", {}),
    ("cobranca.listar", {}),
    ("cobrancapix.listar", {}),
    ("docfinanceiro.listar", {}),
]


def test_every_module_lists_demo_rows(demo):
    empty = []
    for command, data, *check in LISTS:
        reply = velmar.call(demo, command, data, timeout=30)
        shows = check[0] if check else (lambda answer: rows(answer) >= 1)
        if reply["status"] != "success" or not shows(reply.get("data") or {}):
            empty.append((command, reply["status"], reply["message"]))
    assert empty == [], "\n".join(map(str, empty))
