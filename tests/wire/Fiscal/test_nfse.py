"""Module "nfse": NFS-e drafts (create, list, read, save, trash, restore) and
their emission, cancellation and query through the Tordix stub, under the
company's monthly tax settings.

One private copy of the migrated tenant, one stub and one server whose
TORDIX_URL is that stub, signed in to company 1; every test starts without
NFS-e, index rows of NFS-e or tax settings.
"""

import threading

import pytest

import velmar
from tordix_stub import Answer, Porta, ok
from velmar import call, expect
from nfse_fixtures import (AUTORIZADA, CANCELAR, CERT, CERT_SENHA, CONSULTAR, ENVIAR, NFSE_LOGIN,  # noqa: F401
                           NFSE_SENHA, criar, db, draft, env, enviar, issued, nfse_env, tributacao)

BLOQUEIO = "Emissão bloqueada: informe a configuração tributária da competência antes de emitir a NFS-e"
ROW_KEYS = ["id", "numero", "numero_nfse", "serie", "tipo", "status", "dtamss", "valorservicos", "tomador_razao",
            "tomador_cpfcnpj"]


def indice(env, nfse_id):
    rows = db(env, "SELECT numero, serie, nome_cliente, cpf_cnpj, valor_total::text, status_fiscal, chave,"
                   " protocolo, possui_xml, ambiente, modelo FROM fiscal.documento"
                   " WHERE tipo = 'NFSE' AND id_documento = %s AND empresa = 1", (nfse_id,))
    return rows[0] if rows else None


# --------------------------------------------------------------------- drafts


def test_creation_numbers_and_one_live_nfse_per_service_order(env):
    first = criar(env, tomador_razao="Cliente A", valorservicos="150,75", dtamss="2024-03-07")
    expect(first, "success", "NFS-e criada com sucesso")
    assert list(first["data"]) == ["id", "numero", "existente"]
    assert (first["data"]["numero"], first["data"]["existente"]) == (1, False)

    de_os = criar(env, idos=77, tomador_razao="Cliente B")
    assert de_os["data"]["numero"] == 2
    again = criar(env, idos=77, tomador_razao="Outro")
    expect(again, "success", "NFS-e da OS já existente",
           {"id": de_os["data"]["id"], "numero": 2, "existente": True})
    assert db(env, "SELECT COUNT(*) FROM nfse.nfse WHERE idos = 77") == [(1,)]

    assert criar(env, numero=50)["data"]["numero"] == 50  # kept, lower numbers free or not
    assert criar(env)["data"]["numero"] == 51

    # Once the order's NFS-e is in the trash, the order gets a new one.
    expect(call(env.c, "nfse.excluir", id=de_os["data"]["id"]), "success", "NFS-e movida para lixeira com sucesso")
    novo = criar(env, idos=77)
    assert novo["data"]["existente"] is False and novo["data"]["id"] != de_os["data"]["id"]

    assert db(env, "SELECT status, ambiente, lixeira, valorservicos::text, dtamss::text, serie, tipo"
                   " FROM nfse.nfse WHERE id = %s", (first["data"]["id"],)) == [
        ("RASCUNHO", 2, False, "150.75", "2024-03-07 00:00:00", 1, 1)]
    assert indice(env, first["data"]["id"]) == (1, 1, "Cliente A", None, "150.75", "RASCUNHO", None, None, False,
                                                2, 99)


def test_parallel_creations(env):
    clients = [velmar.sign_in(env.srv, env.tenant) for _ in range(10)]
    try:
        def run(requests):
            results = [None] * len(clients)

            def one(i):
                results[i] = call(clients[i], "nfse.criar", requests[i], timeout=30)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            return results

        numbers = [r["data"]["numero"] for r in run([{} for _ in clients])]
        assert sorted(numbers) == list(range(1, 11))

        same_order = run([{"idos": 900} for _ in clients])
        ids = {r["data"]["id"] for r in same_order}
        assert len(ids) == 1 and sum(not r["data"]["existente"] for r in same_order) == 1
        assert db(env, "SELECT COUNT(*) FROM nfse.nfse WHERE idos = 900") == [(1,)]
    finally:
        for c in clients:
            c.close()


def test_listing(env):
    a = criar(env, tomador_razao="Padaria Sol", tomador_cpfcnpj="12345678909", dtamss="2024-03-10",
              valorservicos=10)["data"]["id"]
    b = criar(env, tomador_razao="Mercado Lua", dtamss="2024-04-02")["data"]["id"]
    c = criar(env, tomador_razao="Oficina", dtamss="2024-02-01")["data"]["id"]
    db(env, "UPDATE nfse.nfse SET status = 'AUTORIZADO', numero_nfse = '777' WHERE id = %s", (c,))
    call(env.c, "nfse.excluir", id=b)

    def ids(**data):
        r = call(env.c, "nfse.listar", data)
        assert (r["status"], r["message"]) == ("success", ""), r
        assert r["data"]["total"] == len(r["data"]["items"])
        return [i["id"] for i in r["data"]["items"]]

    assert ids() == [a, c]
    assert ids(lixeira="TRUE") == [b]
    assert ids(lixeira=True) == [a, c]  # a JSON boolean reads as "false"
    assert ids(situacao="AUTORIZADO") == [c]
    assert ids(filtro="sol") == [a]
    assert ids(filtro="777") == [c]
    assert ids(filtro="4567") == [a]
    assert ids(dt_ini="2024-03-01", dt_fim="2024-03-31") == [a]
    assert ids(limite=1, offset=1) == [c]

    r = call(env.c, "nfse.listar")
    item = r["data"]["items"][0]
    assert list(r["data"]) == ["items", "total"] and list(item) == ROW_KEYS
    assert (item["dtamss"], item["valorservicos"], item["tomador_cpfcnpj"], item["numero_nfse"]) == (
        "2024-03-10 00:00:00", 10.0, "12345678909", None)


def test_listing_at_most_500_rows(env):
    db(env, "INSERT INTO nfse.nfse (idemp, numero, status, lixeira)"
            " SELECT 1, n, 'RASCUNHO', false FROM generate_series(1, 501) n")
    r = call(env.c, "nfse.listar", limite=1000)
    assert (len(r["data"]["items"]), r["data"]["total"]) == (500, 500)


def test_read(env):
    nfse_id = criar(env, tomador_razao="Cliente", srv_qtde="2,5", srv_discriminacao="Manutenção",
                    situacaotributaria="3", resp_retencao=1)["data"]["id"]
    r = call(env.c, "nfse.buscar", id=nfse_id)
    expect(r, "success", "")
    n = r["data"]["nfse"]
    assert list(r["data"]) == ["nfse"] and "atualizado_em" not in n
    assert (n["id"], n["idemp"], n["idos"], n["numero"], n["status"], n["srv_qtde"], n["srv_discriminacao"]) == (
        nfse_id, 1, None, 1, "RASCUNHO", 2.5, "Manutenção")
    # An integer sent as text reads as its default.
    assert (n["situacaotributaria"], n["resp_retencao"], n["xml_nfse"], n["pdf_path"]) == (0, 1, "", "")

    expect(call(env.c, "nfse.buscar", id=nfse_id + 1000), "error", "NFS-e não encontrada")
    for command in ("nfse.buscar", "nfse.salvar", "nfse.excluir", "nfse.restaurar", "nfse.enviar", "nfse.cancelar",
                    "nfse.consultar"):
        expect(call(env.c, command, {}), "error", "Parâmetro id obrigatório")
    assert env.stub.count() == 0


def test_save_refreshes_the_index_and_refuses_issued_nfse(env):
    nfse_id = criar(env, tomador_razao="Antes", valorservicos=10)["data"]["id"]
    r = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Depois", tomador_cpfcnpj="11222333000181",
             valorservicos="99.90", dtamss="2024-05-02", serie=3, numero=42)
    expect(r, "success", "NFS-e atualizada com sucesso", {})
    assert db(env, "SELECT numero, serie, tomador_razao, valorservicos::text, dtamss::text, status"
                   " FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        (1, 3, "Depois", "99.90", "2024-05-02 00:00:00", "RASCUNHO")]
    assert indice(env, nfse_id)[:6] == (42, 3, "Depois", "11222333000181", "99.90", "RASCUNHO")

    for status in ("AUTORIZADO", "CANCELADO"):
        db(env, "UPDATE nfse.nfse SET status = %s WHERE id = %s", (status, nfse_id))
        db(env, "UPDATE fiscal.documento SET status_fiscal = %s WHERE tipo = 'NFSE'", (status,))
        before = (db(env, "SELECT * FROM nfse.nfse WHERE id = %s", (nfse_id,)), indice(env, nfse_id))
        r = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Alterada", valorservicos=1)
        expect(r, "error", f"Somente NFS-e em Rascunho pode ser alterada (situação atual: {status})")
        assert (db(env, "SELECT * FROM nfse.nfse WHERE id = %s", (nfse_id,)), indice(env, nfse_id)) == before

    expect(call(env.c, "nfse.salvar", id=nfse_id + 1000), "success", "NFS-e atualizada com sucesso")


def test_trash_and_restore(env):
    nfse_id = criar(env, tomador_razao="Cliente", dtamss="2024-03-07 10:00:00", valorservicos=5)["data"]["id"]
    expect(call(env.c, "nfse.excluir", id=nfse_id), "success", "NFS-e movida para lixeira com sucesso")
    assert db(env, "SELECT status, lixeira FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("LIXEIRA", True)]
    assert indice(env, nfse_id) is None
    expect(call(env.c, "nfse.excluir", id=nfse_id), "error",
           "Somente NFS-e em Rascunho pode ser excluída (situação atual: LIXEIRA)")

    # The number was freed: a new draft takes it, and the restored one keeps it.
    assert criar(env)["data"]["numero"] == 1
    expect(call(env.c, "nfse.restaurar", id=nfse_id), "success", "NFS-e restaurada com sucesso")
    assert db(env, "SELECT status, lixeira, numero FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        ("RASCUNHO", False, 1)]
    assert indice(env, nfse_id)[:6] == (1, 1, "Cliente", None, "5.00", "RASCUNHO")
    assert db(env, "SELECT data_emissao::text FROM fiscal.documento WHERE id_documento = %s", (nfse_id,)) == [
        ("2024-03-07 10:00:00",)]

    db(env, "UPDATE nfse.nfse SET status = 'AUTORIZADO' WHERE id = %s", (nfse_id,))
    expect(call(env.c, "nfse.excluir", id=nfse_id), "error",
           "Somente NFS-e em Rascunho pode ser excluída (situação atual: AUTORIZADO)")
    expect(call(env.c, "nfse.excluir", id=nfse_id + 1000), "error", "NFS-e não encontrada")
    expect(call(env.c, "nfse.restaurar", id=nfse_id + 1000), "error", "NFS-e não encontrada")


def test_another_companys_nfse_is_out_of_reach(env):
    other = db(env, "INSERT INTO nfse.nfse (idemp, numero, status, lixeira, numero_nfse, tomador_razao)"
                    " VALUES (2, 1, 'RASCUNHO', false, '55', 'Filial') RETURNING id")[0][0]
    assert call(env.c, "nfse.listar")["data"]["items"] == []
    for command in ("nfse.buscar", "nfse.excluir", "nfse.cancelar", "nfse.consultar"):
        expect(call(env.c, command, id=other), "error", "NFS-e não encontrada")
    call(env.c, "nfse.salvar", id=other, tomador_razao="Trocada")
    expect(call(env.c, "nfse.restaurar", id=other), "error", "NFS-e não encontrada")
    tributacao(env)
    expect(enviar(env, other), "error", BLOQUEIO, {"bloqueado": True})
    assert db(env, "SELECT idemp, status, tomador_razao FROM nfse.nfse WHERE id = %s", (other,)) == [
        (2, "RASCUNHO", "Filial")]
    assert db(env, "SELECT COUNT(*) FROM fiscal.documento WHERE tipo = 'NFSE'") == [(0,)]
    assert env.stub.count() == 0
    assert criar(env)["data"]["numero"] == 1  # numbered per company


def test_unknown_command_is_an_error(env):
    expect(call(env.c, "nfse.Apagar"), "error", "Comando NFS-e não reconhecido: nfse.Apagar")


# --------------------------------------------------------------------- emission


def test_emission_blocked_without_settings(env):
    nfse_id = draft(env)
    db(env, "UPDATE nfse.nfse SET numero = 0 WHERE id = %s", (nfse_id,))
    before = db(env, "SELECT * FROM nfse.nfse WHERE id = %s", (nfse_id,))
    tributacao(env, competencia="2024-04")  # another month
    r = enviar(env, nfse_id)
    expect(r, "error", BLOQUEIO, {"bloqueado": True})
    assert r["code"] == "NFSE_TRIBUTACAO_MENSAL_DESATUALIZADA"
    assert db(env, "SELECT * FROM nfse.nfse WHERE id = %s", (nfse_id,)) == before
    assert env.stub.count() == 0


@pytest.mark.parametrize("validade_final,applies", [("2024-07-15", False), ("2024-07-31", True)])
def test_settings_apply_only_within_their_validity(env, validade_final, applies):
    nfse_id = draft(env, dtamss="2024-07-31 18:00:00")
    tributacao(env, competencia="2024-07", validade_final=validade_final)
    env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
    r = enviar(env, nfse_id)
    assert (r["status"] == "success") == applies, r
    assert env.stub.count() == (1 if applies else 0)


@pytest.mark.parametrize("regime,retido,resp", [
    ("NAO_RETER", "0.00", 0), ("RETER_TOMADOR", "24.69", 1), ("RETER_INTERMEDIARIO", "24.69", 1)])
def test_iss_of_the_month_written_into_the_nfse(env, regime, retido, resp):
    nfse_id = draft(env, aliquota=9, valoriss=1)
    tributacao(env, percentual_iss=2, regime=regime)
    env.stub.script("POST", ENVIAR, Answer(json={"status": "error", "message": "Recusado",
                                                 "error": {"codigo": "E999"}}))
    r = enviar(env, nfse_id)
    expect(r, "error", "Recusado", {"competencia_tributaria": "2024-03", "aliquota_iss_aplicada": 2.0,
                                    "error": {"codigo": "E999"}})
    assert db(env, "SELECT aliquota::text, valoriss::text, valorissretido::text, resp_retencao, status"
                   " FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("2.0000", "24.69", retido, resp, "RASCUNHO")]
    ini = env.stub.last("POST", ENVIAR).json["ini_rps"]
    assert ("IssRetido=1\r\n" if resp else "IssRetido=2\r\n") in ini


def test_number_given_at_the_first_attempt_and_kept_after_a_failure(env):
    criar(env, numero=7)
    nfse_id = draft(env)
    db(env, "UPDATE nfse.nfse SET numero = NULL WHERE id = %s", (nfse_id,))
    tributacao(env)
    failure = Answer(json={"status": "error", "message": "E160 RPS inválido",
                           "error": {"codigo": "E160", "campo": "Tomador"}})
    env.stub.script("POST", ENVIAR, failure, failure)
    for _ in range(2):
        r = enviar(env, nfse_id)
        expect(r, "error", "E160 RPS inválido", {"competencia_tributaria": "2024-03", "aliquota_iss_aplicada": 2.0,
                                                 "error": {"codigo": "E160", "campo": "Tomador"}})
        assert db(env, "SELECT numero, status FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [(8, "RASCUNHO")]
    sent = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    assert len(sent) == 2 and all("[RPS001]\r\nNumero=8\r\n" in ini for ini in sent)


GOLDEN_RPS = (
    "[Lote]\r\nNumeroLote=1\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nQuantidadeRps=1\r\n\r\n"
    "[RPS001]\r\nNumero=1\r\nSerie=1\r\nTipo=1\r\nDataEmissao=07/03/2024\r\nNaturezaOperacao=1\r\n"
    "RegimeEspecialTributacao=1\r\nOptanteSimplesNacional=1\r\nIncentivadorCultural=2\r\nStatus=1\r\n"
    "Competencia=07/03/2024\r\n\r\n"
    "[Prestador]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nRazaoSocial=Velmar Matriz\r\n"
    "Endereco=Rua das Flores\r\nEnderecoNumero=100\r\nBairro=Centro\r\nCodigoMunicipio=3550308\r\nUF=SP\r\n"
    "CEP=01001000\r\n\r\n"
    "[Tomador]\r\nCpfCnpj=44555666000177\r\nRazaoSocial=Tomador Ltda\r\nInscricaoEstadual=ISENTO\r\n"
    "Endereco=Av. Paulista\r\nEnderecoNumero=1000\r\nBairro=Bela Vista\r\nCodigoMunicipio=3550308\r\nUF=SP\r\n"
    "CEP=01310100\r\nContato=Ana\r\nEmail=ana@tomador.example\r\n\r\n"
    "[Servico]\r\nItemListaServico=14.01\r\nCodigoTributacaoMunicipio=\r\n"
    "Discriminacao=Revisão do equipamento|Troca de peças|Mão de obra\r\nCodigoMunicipio=3550308\r\n"
    "ExigibilidadeISS=1\r\n\r\n"
    "[Valores]\r\nValorServicos=1234.56\r\nValorDeducoes=0.00\r\nValorPis=8.02\r\nValorCofins=37.04\r\n"
    "ValorInss=0.00\r\nValorIr=0.00\r\nValorCsll=0.00\r\nIssRetido=1\r\nValorIss=24.69\r\n"
    "ValorIssRetido=24.69\r\nOutrasRetencoes=0.00\r\nBaseCalculo=1234.56\r\nAliquota=2.0000\r\n"
    "ValorLiquidoNfse=1209.87\r\nDescontoIncondicionado=0.00\r\nDescontoCondicionado=0.00\r\n")


def test_emission_golden_rps_reply_and_stored_authorisation(env):
    nfse_id = draft(env, tomador_cpf="12345678909", tomador_inscst="ISENTO", tomador_end="Av. Paulista",
                    tomador_num="1000", tomador_bairro="Bela Vista", tomador_codmuncp="3550308", tomador_uf="SP",
                    tomador_cep="01310100", tomador_contato="Ana", tomador_email="ana@tomador.example",
                    tomador_muncp="São Paulo", srv_codigocnae="14.01", exigibilidadeiss=1,
                    srv_discriminacao="Revisão do equipamento\r\nTroca de peças\nMão de\x07 obra\t",
                    valorpis="8,02", valorcofins=37.04, valorliquidonfse=1209.87)
    tributacao(env, percentual_iss=2, regime="RETER_TOMADOR")
    env.stub.script("POST", ENVIAR, ok(dict(AUTORIZADA, extra="ignorado"), "Lote processado"))
    r = enviar(env, nfse_id)
    expect(r, "success", "NFS-e emitida com sucesso. Número: 2024000123",
           {"competencia_tributaria": "2024-03", "aliquota_iss_aplicada": 2.0, "numero_nfse": "2024000123",
            "protocolo": "PROT-77", "codigo_verificacao": "AB12CD"})
    assert list(r["data"]) == ["competencia_tributaria", "aliquota_iss_aplicada", "numero_nfse", "protocolo",
                               "codigo_verificacao"]

    body = env.stub.last("POST", ENVIAR).json
    assert body["ini_rps"] == GOLDEN_RPS
    assert (body["id"], body["tenant_id"], body["municipio"], body["ambiente"], body["cert_base64"],
            body["cert_senha"], body["uf"], body["cnpj"]) == (
        nfse_id, "1", "3550308", 2, CERT, CERT_SENHA, "SP", "11222333000181")
    # The municipal login never leaves the server.
    for req in env.stub.calls():
        assert NFSE_SENHA not in req.body.decode() and NFSE_LOGIN not in req.body.decode()

    assert db(env, "SELECT status, numero_nfse, protocolo, codigo_verificacao, chave_nfse, xml_nfse"
                   " FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        ("AUTORIZADO", "2024000123", "PROT-77", "AB12CD", "CHAVE-NFSE-1", "<CompNfse>1</CompNfse>")]
    assert indice(env, nfse_id) == (1, 1, "Tomador Ltda", "44555666000177", "1234.56", "AUTORIZADO",
                                    "CHAVE-NFSE-1", "PROT-77", True, 2, 99)

    # Sent again: refused before the tax gate, and the service is not called.
    for status in ("AUTORIZADO", "CANCELADO"):
        db(env, "UPDATE nfse.nfse SET status = %s WHERE id = %s", (status, nfse_id))
        expect(enviar(env, nfse_id), "error", f"NFS-e já emitida (situação atual: {status})", {})
    assert env.stub.count() == 1


@pytest.mark.parametrize("empresa,tomador", [("12.abc.345/01de-35", "12.ABC.345/01DE-35"),
                                             ("12ABC34501DE35", "12abc34501de35")])
def test_alphanumeric_cnpj_written_without_mask(env, empresa, tomador):
    """The provider's and the taker's CNPJ reach the service as their 14
    characters without mask, the letters in capitals."""
    antigo = db(env, "SELECT cnpj FROM public.empresa WHERE cod = 1")[0][0]
    db(env, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", (empresa,))
    try:
        nfse_id = draft(env, tomador_cnpj=tomador, tomador_cpfcnpj=tomador)
        tributacao(env)
        env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
        assert enviar(env, nfse_id)["status"] == "success"
    finally:
        db(env, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", (antigo,))
    body = env.stub.last("POST", ENVIAR).json
    for secao in ("Lote", "Prestador", "Tomador"):
        linhas = body["ini_rps"].split(f"[{secao}]\r\n")[1].split("\r\n\r\n")[0].split("\r\n")
        assert "CpfCnpj=12ABC34501DE35" in linhas, (secao, body["ini_rps"])
    assert body["cnpj"] == "12ABC34501DE35"
    assert indice(env, nfse_id)[3] == "12ABC34501DE35"  # the authorised row's index too


def found_by(env, busca):
    r = call(env.c, "fiscal.documento.listar", {"tipos": ["NFSE"], "busca": busca})
    return [d["id_documento"] for d in r["data"]["documentos"]]


def test_index_keeps_the_takers_cnpj_without_mask(env):
    """The index holds the taker's CNPJ as the search is typed: its 14
    characters, letters in capitals, whatever mask the draft was given."""
    nfse_id = criar(env, tomador_razao="Tomador", tomador_cpfcnpj="12.abc.345/01de-35")["data"]["id"]
    assert indice(env, nfse_id)[3] == "12ABC34501DE35"
    assert found_by(env, "12ABC34501DE35") == [nfse_id]
    assert found_by(env, "abc34501") == [nfse_id]

    r = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Tomador", tomador_cpfcnpj="11.222.333/0001-81")
    assert r["status"] == "success", r
    assert indice(env, nfse_id)[3] == "11222333000181"
    expect(call(env.c, "nfse.excluir", id=nfse_id), "success", "NFS-e movida para lixeira com sucesso")
    expect(call(env.c, "nfse.restaurar", id=nfse_id), "success", "NFS-e restaurada com sucesso")
    assert found_by(env, "11222333000181") == [nfse_id]
    # a CPF loses its mask too; other texts stay as typed
    call(env.c, "nfse.salvar", id=nfse_id, tomador_cpfcnpj="123.456.789-09")
    assert indice(env, nfse_id)[3] == "12345678909"


def test_two_emissions_of_one_nfse_at_once_call_the_service_once(env):
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, Answer(json={"status": "ok", "message": "", "data": AUTORIZADA}, delay=1.5))
    clients = [velmar.sign_in(env.srv, env.tenant) for _ in range(2)]
    results = [None, None]

    def one(i):
        results[i] = call(clients[i], "nfse.enviar", {"id": nfse_id}, timeout=30)

    try:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        for c in clients:
            c.close()
    assert sorted(r["message"] for r in results) == [
        "NFS-e emitida com sucesso. Número: 2024000123", "NFS-e já emitida (situação atual: AUTORIZADO)"]
    assert env.stub.count("POST", ENVIAR) == 1


def test_nfse_at_the_municipality_refuses_changes(env):
    """While the NFS-e is at the municipality a second station can change
    neither its header nor trash it; it is recorded with the RPS sent."""
    nfse_id = draft(env)
    tributacao(env)
    porta = Porta()
    env.stub.script("POST", ENVIAR, Answer(json={"status": "ok", "message": "", "data": AUTORIZADA}, gate=porta))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(enviar(env, nfse_id)))
    t.start()
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        env.stub.wait_for(1, "POST", ENVIAR)
        na_prefeitura = "NFS-e em transmissão na prefeitura: não pode ser alterada até o resultado ser registrado"
        expect(call(outro, "nfse.salvar", {"id": nfse_id, "tomador_razao": "Outro Tomador"}), "error", na_prefeitura)
        expect(call(outro, "nfse.excluir", {"id": nfse_id}), "error", na_prefeitura)
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["message"] == "NFS-e emitida com sucesso. Número: 2024000123", reply
    assert db(env, "SELECT tomador_razao, transmissao_desde FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        ("Tomador Ltda", None)]


def test_taker_without_cnpj_and_amounts_not_withheld(env):
    nfse_id = draft(env, tomador_cnpj="", tomador_cpf="12345678909", dtamss="2024-03-31")
    tributacao(env, percentual_iss=5)
    r = enviar(env, nfse_id)  # the stub's default answer: success without data
    # No number is no word of the municipality: nothing is recorded as issued.
    expect(r, "error", (
        "Resultado desconhecido: a NFS-e pode ter chegado à prefeitura sem que a resposta voltasse (resposta sem o "
        "número da NFS-e). A NFS-e fica bloqueada para alterações até a situação ser conferida na prefeitura: "
        "consulte a situação ou envie a NFS-e novamente (o novo envio confere antes)"))
    assert r["data"]["resultado"] == "desconhecido", r
    assert db(env, "SELECT status, numero_nfse FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("RASCUNHO", None)]
    ini = env.stub.last("POST", ENVIAR).json["ini_rps"]
    for line in ("[Tomador]\r\nCpfCnpj=12345678909\r\n", "DataEmissao=31/03/2024\r\n", "Aliquota=5.0000\r\n",
                 "IssRetido=2\r\nValorIss=61.73\r\nValorIssRetido=0.00\r\n"):
        assert line in ini, ini


@pytest.mark.parametrize("answer,message", [
    (Answer(redirect="/api/v1/nfse/outro"), "Resposta vazia ou inválida do Tordix"),
    (Answer(status=500, json={"status": "error", "detail": "falhou"}), "Tordix HTTP 500: falhou"),
    (Answer(close=True), None),
], ids=["redirect", "http_500", "closed"])
def test_service_failures_leave_the_draft(env, answer, message):
    """Sent and answered by no readable word of the service: the outcome is
    unknown, nothing is recorded and the NFS-e stays marked; the next
    emission sends the same RPS, whose answer settles it."""
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, answer)
    r = enviar(env, nfse_id)
    assert r["status"] == "error", r
    assert r["message"] == (
        "Resultado desconhecido: a NFS-e pode ter chegado à prefeitura sem que a resposta voltasse ({}). A NFS-e "
        "fica bloqueada para alterações até a situação ser conferida na prefeitura: consulte a situação ou envie a "
        "NFS-e novamente (o novo envio confere antes)").format(message or "Tordix indisponível"), r
    assert r["data"]["resultado"] == "desconhecido", r
    assert env.stub.count("POST", "/api/v1/nfse/outro") == 0
    assert db(env, "SELECT status, numero_nfse FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("RASCUNHO", None)]
    assert call(env.c, "nfse.salvar", id=nfse_id, discriminacao="outra")["status"] == "error"
    env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
    assert enviar(env, nfse_id)["status"] == "success"
    sent = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    assert len(sent) == 2 and sent[0] == sent[1]


def test_ini_rps_sent_by_the_client_is_refused(env):
    nfse_id = draft(env)
    tributacao(env)
    r = enviar(env, nfse_id, ini_rps="[Lote]")
    expect(r, "error", 'Erro ao enviar NFS-e: Duplicate object member: "ini_rps"')
    assert env.stub.count() == 0


def test_cancellation(env):
    nfse_id = draft(env)
    expect(call(env.c, "nfse.cancelar", id=nfse_id), "error",
           "NFS-e ainda não foi emitida (número NFS-e não encontrado)")
    expect(call(env.c, "nfse.cancelar", id=nfse_id + 1000), "error", "NFS-e não encontrada")
    assert env.stub.count() == 0

    nfse_id = issued(env)
    env.stub.script("POST", CANCELAR, Answer(json={"status": "error", "message": "Prazo expirado",
                                                   "error": {"codigo": "E999"}}))
    expect(call(env.c, "nfse.cancelar", id=nfse_id), "error", "Prazo expirado", {"error": {"codigo": "E999"}})
    assert db(env, "SELECT status FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("AUTORIZADO",)]

    env.stub.script("POST", CANCELAR, ok({}, "Cancelado"))
    expect(call(env.c, "nfse.cancelar", id=nfse_id), "success", "NFS-e cancelada com sucesso", {})
    body = env.stub.last("POST", CANCELAR).json
    assert body["ini_cancelamento"] == (
        "[Cancelamento]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=3550308\r\n"
        "NumeroNFSe=2024000123\r\nCodigoCancelamento=1\r\nMotivo=Cancelamento solicitado pelo prestador\r\n")
    assert (body["tenant_id"], body["municipio"]) == ("1", "3550308")
    # The authorised document stays with the row; only the status changes.
    assert db(env, "SELECT status, numero_nfse, protocolo, codigo_verificacao, chave_nfse, xml_nfse"
                   " FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        ("CANCELADO", "2024000123", "PROT-77", "AB12CD", "CHAVE-NFSE-1", "<CompNfse>1</CompNfse>")]
    assert indice(env, nfse_id)[5:9] == ("CANCELADO", "CHAVE-NFSE-1", "PROT-77", True)

    call(env.c, "nfse.cancelar", id=nfse_id, motivo="Serviço não prestado\r\nDuplicado")
    assert "Motivo=Serviço não prestado|Duplicado\r\n" in env.stub.last("POST", CANCELAR).json["ini_cancelamento"]


def test_query(env):
    nfse_id = draft(env)
    expect(call(env.c, "nfse.consultar", id=nfse_id), "error", "NFS-e ainda não foi emitida")
    assert env.stub.count() == 0

    nfse_id = issued(env)
    env.stub.script("POST", CONSULTAR, ok({"situacao": "Normal", "numero": "2024000123"}, "Consulta realizada"),
                    ok({}, "Sem dados"))
    expect(call(env.c, "nfse.consultar", id=nfse_id), "success", "Consulta realizada",
           {"consulta": {"situacao": "Normal", "numero": "2024000123"}})
    assert env.stub.last("POST", CONSULTAR).json["ini_consulta"] == (
        "[ConsultaNFSe]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=3550308\r\n"
        "NumeroNFSe=2024000123\r\n")
    expect(call(env.c, "nfse.consultar", id=nfse_id), "success", "Sem dados", {})
    assert db(env, "SELECT status FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("AUTORIZADO",)]


def test_secrets_stay_out_of_the_logs(env):
    issued(env)
    # A failed call is logged at ERROR, which also writes the buffered lines out.
    env.stub.script("POST", ENVIAR, Answer(status=500, json={"status": "error", "message": "falhou"}))
    assert enviar(env, draft(env))["status"] == "error"
    logs = "".join(p.read_text(encoding="utf-8", errors="replace")
                   for p in env.srv.logs_dir.rglob("*") if p.is_file())
    logs += env.srv.stdout_text() + env.srv.stderr_text()
    assert "[NFSe]" in logs
    for secret in (NFSE_SENHA, CERT_SENHA, CERT):
        assert secret not in logs
