"""A failure the database or an outside call reports reaches the client as
the server words it: the SQLSTATE after the action's prefix, or a plain
"communication failed" for a call libcurl gave up on; never the driver's own
text (it names constraints, types, hosts and ports), which stays in the log.

One private copy of the migrated tenant, one server whose postal-code
service is a closed port, the demo administrator signed in to company 1."""

import pytest

from conftest import family_env
from velmar import banco_recusou, call, expect

drv_env = family_env(migrated=True, env={"VELMAR_CEP_URL": "http://127.0.0.1:1"})

ESCOLHAS = {"idhistp": 1, "idcnt": 2, "idforma": 3}
TRIBUTACAO = {"aliquota_efetiva_simples": 6, "percentual_iss": 2, "fonte": "Contabilidade", "competencia": "2024-07",
              "validade_inicial": "2024-07-20", "validade_final": "2024-07-10"}
SERVICO_FALHOU = "falha na comunicação com o serviço (detalhes no log do servidor)"
# Words of PostgreSQL's and libcurl's own texts.
DRIVER_WORDS = ("SQLSTATE:", "value too long", "violates", "constraint", "character varying", "Failed to connect",
                "port 1", "Couldn't connect")


@pytest.mark.parametrize("command,data,message", [
    # A value the client sent is too long for its column, in each way a register writes it.
    ("uf.novo", {"cod": "ABCD", "nome": "Estado"}, banco_recusou("22001", "Erro ao cadastrar UF: ")),
    ("veiculo.salvar", {"placa": "LNG1A00", "chassi": "X" * 40}, banco_recusou("22001", "Erro ao salvar ativo: ")),
    # A check constraint of a tenant table, in a module whose frame has no prefix.
    ("docfinanceiro.regra", {"cnpj": "11444777000161", "tipo": "OUTRO", "escolhas": ESCOLHAS},
     banco_recusou("23514")),
    # A module that leaves its failures to the router.
    ("tributacaomensal.salvar", TRIBUTACAO, banco_recusou("23514", "Erro ao rotear comando: ")),
    # An outside call that never connected.
    ("geral.consultarcep", {"cep": "01001000"}, "Erro ao consultar CEP: " + SERVICO_FALHOU),
], ids=["register", "vehicle", "docfinanceiro", "router", "http"])
def test_refused_statement_or_call_is_answered_without_the_driver_text(drv_env, command, data, message):
    r = call(drv_env, command, data)
    expect(r, "error", message)
    assert not [w for w in DRIVER_WORDS if w in r["message"]], r
