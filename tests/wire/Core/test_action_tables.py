"""Commands reach their action through the module's action table whatever the
letter case of the name; a name the table lacks gets the module's own reply."""

import pytest

import velmar


@pytest.mark.parametrize("command, data, expected", [
    ("Geral.ValidarCnpj", {"cnpj": "11.222.333/0001-81"}, ("success", "CNPJ válido")),
    ("CNTFIN.OBTER", {}, ("error", "ID do caixa é obrigatório")),
    ("Cotacao.Buscar", {}, ("error", "id é obrigatório")),
    ("NFeCns.Excluir", {}, ("error", "Parâmetro \"ids\" obrigatório (array de inteiros não vazio)")),
    ("CobrancaPix.Ativar", {}, ("error", "ID da cobrança é obrigatório")),
    ("Conciliacao.Comparar", {}, ("error", "Informe a conta caixa/banco")),
])
def test_command_name_in_any_letter_case_reaches_its_action(signed_client, command, data, expected):
    r = velmar.call(signed_client, command, data)
    assert (r["status"], r["message"]) == expected


@pytest.mark.parametrize("command", [
    "geral.Nada", "cotacao.Nada", "conciliacao.Nada", "parametros.Nada", "pixconfig.Nada", "caixaentrada.Nada",
    "cntfin.Nada",
])
def test_unknown_action_gets_the_modules_reply(signed_client, command):
    r = velmar.call(signed_client, command, {})
    assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: " + command)
