"""Module "mdfe": cargo manifests (list, detail, trash and restore, draft entry
with numbering, duplicate, child lists) and the fiscal-service status check."""

import threading

import pytest

import velmar
from tordix_stub import Answer, ok
from mdfe_fixtures import CERT, env, linha, manifesto, mdfe_env, q, server_log  # noqa: F401

call, expect = velmar.call, velmar.expect

STATUS_SERVICO = "/api/v1/mdfe/status-servico"
CHAVE_CTE = "35240511222333000181570010000000011000000010"
CHAVE_CTE_OUTRA = "35240511222333000262570010000000021000000028"
CHAVE_NFE = "35240511222333000181550010000001231000001232"


# --- list ------------------------------------------------------------------


@pytest.fixture
def listagem(env):
    rows = [
        dict(ide_nmdf=1, ide_dhemi="2024-05-01 10:00", status="L", rodo_veictracao_placa="XYZ9K88"),
        dict(ide_nmdf=2, ide_dhemi="2024-05-02 10:00", status="A", cstat=100, chavemdfe="5" * 44, protocolo="135"),
        dict(ide_nmdf=3, ide_dhemi="2024-05-03 10:00", status="A", cstat=101),
        dict(ide_nmdf=4, ide_dhemi="2024-05-04 10:00", status="F", cstat=135),
        dict(ide_nmdf=5, ide_dhemi="2024-05-05 10:00", status="X"),
        dict(ide_nmdf=6, ide_dhemi="2024-05-06 10:00"),  # status NULL: a draft
        dict(ide_nmdf=7, ide_dhemi="2024-05-07 10:00", status="L", idemp=2),
    ]
    return [manifesto(env, **r) for r in rows]


@pytest.mark.parametrize("filtros, numeros", [
    ({}, [6, 4, 3, 2, 1]),
    ({"lixeira": "true"}, [5]),
    ({"lixeira": "TRUE"}, [5]),
    ({"lixeira": True}, [6, 4, 3, 2, 1]),  # only the text opens the trash
    ({"situacao": "pendente_encerramento"}, [3, 2]),
    ({"situacao": "AUTORIZADO"}, [2]),
    ({"situacao": "cancelado"}, [3]),
    ({"situacao": "ENCERRADO"}, [4]),
    ({"situacao": "RASCUNHO"}, [6, 1]),
    ({"situacao": "outra"}, [6, 4, 3, 2, 1]),
    ({"filtro": " xyz9 "}, [1]),
    ({"filtro": "5555"}, [2]),
    ({"filtro": "6"}, [6]),
    ({"data_ini": "2024-05-03"}, [6, 4, 3]),
    ({"data_ini": "2024-05-3"}, [6, 4, 3, 2, 1]),  # 9 characters: ignored
    ({"data_fim": "2024-05-02"}, [2, 1]),
    ({"data_ini": "2024-05-02", "data_fim": "2024-05-03"}, [3, 2]),
    ({"limite": 2}, [6, 4]),
    ({"limite": 2, "offset": 1}, [4, 3]),
])
def test_listar_filtros(env, listagem, filtros, numeros):
    r = call(env.c, "mdfe.listar", filtros)
    expect(r, "success", "")
    assert [row["numero"] for row in r["data"]["rows"]] == numeros
    assert list(r["data"]) == ["rows", "total"]
    assert r["data"]["total"] == len(numeros)  # the page, not the matches


def test_listar_linha_e_situacoes(env, listagem):
    r = call(env.c, "mdfe.listar", {})
    rows = {row["numero"]: row for row in r["data"]["rows"]}
    assert {n: row["situacao"] for n, row in rows.items()} == {
        6: "RASCUNHO", 4: "ENCERRADO", 3: "CANCELADO", 2: "AUTORIZADO", 1: "RASCUNHO"}
    assert list(rows[2]) == ["id", "idemp", "serie", "numero", "modal", "tpemit", "dhemi", "ufini", "uffim", "placa",
                             "situacao", "cstat", "xmotivo", "nprot", "chmdfe", "vcarga"]
    assert rows[2] == {"id": listagem[1], "idemp": 1, "serie": 1, "numero": 2, "modal": 1, "tpemit": 1,
                       "dhemi": "2024-05-02 10:00:00", "ufini": "", "uffim": "", "placa": "",
                       "situacao": "AUTORIZADO", "cstat": 100, "xmotivo": None, "nprot": "135",
                       "chmdfe": "5" * 44, "vcarga": 0}


def test_listar_falha_do_banco(env, listagem):
    r = call(env.c, "mdfe.listar", {"data_ini": "2024-13-45"})
    # the database's refusal by its SQLSTATE, never the driver's text
    expect(r, "error", velmar.banco_recusou("22008", "mdfe.listar: "))


# --- detail ------------------------------------------------------------------


def test_buscar_cabecalho_padroes_e_listas(env):
    id_ = manifesto(env, status="L", ide_nmdf=9, crg_xmun="Campinas")
    for n, dv in [(2, "2024-07-01"), (1, "2024-06-01")]:
        q(env, "INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, dvenc, vparcela) VALUES (%s, %s, %s, 10)",
          (id_, n, dv))
    q(env, "INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf) VALUES (%s, 'Ana', '123')", (id_,))
    r = call(env.c, "mdfe.buscar", {"id": id_})
    expect(r, "success", "")
    d = r["data"]
    assert list(d) == ["mdfe", "condutores", "reboques", "nfe_list", "cte_list", "cte_detalhes", "nf_list",
                       "percurso", "parcelas", "componentes"]
    assert d["mdfe"] == {
        "id": id_, "idemp": 1, "status": "L", "cstat": None, "xmotivo": None, "cuf": 51, "serie": 1, "numero": 9,
        "modal": 1, "tpemit": 1, "dhemi": None, "ufini": "", "uffim": "", "rntrc": "", "ciot": "", "placa": "",
        "renavam": "", "tara": 0, "capkg": 0, "capm3": 0, "tprod": 2, "tpcar": 2, "uf": None, "xprod": None,
        "tpcarga": "05", "ncm": None, "codmuncarrega": None, "nommuncarrega": "Campinas", "vcarga": 0, "cunid": 1,
        "qcarga": 0, "infpag_xnome": None, "infpag_cnpjcpf": None, "infpag_vcontrato": 0, "infpag_indpag": 0,
        "infpag_codbanco": "", "infpag_codagencia": "", "infpag_conta": "", "rodo_cpfcnpj": "", "infcpl": "",
        "chmdfe": "", "nprot": "", "situacao": "RASCUNHO"}
    assert [p["nparcela"] for p in d["parcelas"]] == [1, 2]
    assert [(c["nome"], c["cpf"]) for c in d["condutores"]] == [("Ana", "123")]
    assert d["reboques"] == d["nfe_list"] == d["cte_list"] == d["cte_detalhes"] == d["componentes"] == []


@pytest.mark.parametrize("request_data, message", [
    ({}, 'mdfe.buscar: Parâmetro "id" obrigatório'),
    ({"id": "5"}, 'mdfe.buscar: Parâmetro "id" obrigatório'),
    ({"id": 999999}, "mdfe.buscar: MDF-e 999999 não encontrado"),
])
def test_buscar_recusas(env, request_data, message):
    expect(call(env.c, "mdfe.buscar", request_data), "error", message)


def test_buscar_outra_empresa(env):
    id_ = manifesto(env, idemp=2)
    expect(call(env.c, "mdfe.buscar", {"id": id_}), "error", f"mdfe.buscar: MDF-e {id_} não encontrado")


def cte(env, idemp, chave, **cols):
    cols.update(idemp=idemp, chave_acesso=chave)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return q(env, f"INSERT INTO cte.cte ({names}) VALUES ({marks}) RETURNING id", list(cols.values()))[0][0]


def test_buscar_cte_detalhes(env):
    q(env, "INSERT INTO geral.muncp (id, cod, codest, nome) VALUES (4242, 3304557, 'RJ', 'Rio de Janeiro') "
           "ON CONFLICT (id) DO NOTHING")
    cte1 = cte(env, 1, CHAVE_CTE, numero=11, cmun_ini="3550308", cmun_fim="4242", remetente_cod_municipio="",
               destinatario_cod_municipio=" 4242 ", expedidor_cod_municipio="0999999",
               recebedor_cod_municipio="77", valor_total=150.5)
    q(env, "INSERT INTO cte.cte_condutor (id_cte, nome, cpf) VALUES (%s, 'Primeiro', '111'), (%s, 'Segundo', '222')",
      (cte1, cte1))
    cte(env, 2, CHAVE_CTE_OUTRA)  # another company's CT-e never shows
    cte(env, 1, "")  # a CT-e without key is named by no empty key
    id_ = manifesto(env, status="L")
    pontuada = ".".join(CHAVE_CTE[i:i + 4] for i in range(0, 44, 4)).replace(".", " . ", 2)
    for chave in [pontuada, CHAVE_CTE_OUTRA, "1" * 44, ""]:
        q(env, "INSERT INTO mdfe.mdfe_cte (idmdfe, chcte) VALUES (%s, %s)", (id_, chave))

    d = call(env.c, "mdfe.buscar", {"id": id_})["data"]
    assert len(d["cte_list"]) == 4
    assert len(d["cte_detalhes"]) == 1, d["cte_detalhes"]
    det = d["cte_detalhes"][0]
    partes = [f"{p}_{s}" for p in ("remetente", "destinatario", "expedidor", "recebedor")
              for s in ("cpf_cnpj", "razao_social", "uf", "cod_municipio", "municipio", "endereco", "numero",
                        "bairro", "cep", "fone", "email")]
    assert list(det) == [
        "id", "chave_acesso", "numero", "serie", "data_emissao", "data_saida", "natureza_carga",
        "produto_predominante", "descricao_produto", "quantidade", "und_quantidade", "valor_total", "valor_receber",
        "tipo_servico", "tomador_servico", "rntrc", "informacoes_complementares", "obs", "cmun_ini", "xmun_ini",
        "uf_ini", "cmun_fim", "xmun_fim", "uf_fim", *partes, "motorista_nome", "motorista_cpf"]
    assert (det["id"], det["chave_acesso"], det["numero"], det["valor_total"]) == (cte1, CHAVE_CTE, 11, 150.5)
    # IBGE codes stay; short values are muncp row ids (0 when there is no such row)
    assert (det["cmun_ini"], det["cmun_fim"], det["remetente_cod_municipio"], det["destinatario_cod_municipio"],
            det["expedidor_cod_municipio"], det["recebedor_cod_municipio"]) == (3550308, 3304557, 0, 3304557, 0, 0)
    assert (det["motorista_nome"], det["motorista_cpf"]) == ("Primeiro", "111")


# --- trash and restore ---------------------------------------------------------


@pytest.mark.parametrize("cols, wording", [
    (dict(status="A", cstat=100), "Autorizado"),
    (dict(status="A", cstat=101), "Cancelado"),
    (dict(status="F", cstat=135), "Encerrado"),
    (dict(status="X"), "Lixeira"),
])
def test_excluir_somente_rascunho(env, cols, wording):
    id_ = manifesto(env, **cols)
    expect(call(env.c, "mdfe.excluir", {"id": id_}), "error",
           f"Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: {wording})")
    assert linha(env, id_, "status")[0] == cols["status"]


@pytest.mark.parametrize("status", ["L", None])
def test_excluir_rascunho_e_restaurar(env, status):
    id_ = manifesto(env, status=status, cstat=204)
    q(env, "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento) VALUES (1, 'MDFE', 58, %s), "
           "(2, 'MDFE', 58, %s)", (id_, id_))
    expect(call(env.c, "mdfe.excluir", {"id": id_}), "success", "MDF-e movido para lixeira com sucesso")
    assert linha(env, id_, "status")[0] == "X"
    assert q(env, "SELECT empresa FROM fiscal.documento WHERE tipo = 'MDFE' AND id_documento = %s", (id_,)) == [(2,)]

    expect(call(env.c, "mdfe.restaurar", {"id": id_}), "success", "MDF-e restaurado da lixeira com sucesso")
    assert linha(env, id_, "status")[0] == "L"
    # back in the index, found by the fiscal listing again
    assert q(env, "SELECT empresa, status_fiscal FROM fiscal.documento WHERE tipo = 'MDFE' AND id_documento = %s "
                  "ORDER BY empresa", (id_,)) == [(1, "RASCUNHO"), (2, "RASCUNHO")]
    listed = call(env.c, "fiscal.documento.listar", {"tipos": ["MDFE"]})["data"]["documentos"]
    assert [d["id_documento"] for d in listed] == [id_]
    # not in the trash: success, nothing changes
    q(env, "UPDATE mdfe.mdfe SET status = 'A' WHERE id = %s", (id_,))
    expect(call(env.c, "mdfe.restaurar", {"id": id_}), "success", "MDF-e restaurado da lixeira com sucesso")
    assert linha(env, id_, "status")[0] == "A"


def test_excluir_e_restaurar_recusas(env):
    outra = manifesto(env, idemp=2, status="X")
    for cmd in ("mdfe.excluir", "mdfe.restaurar"):
        expect(call(env.c, cmd, {"id": 0}), "error", "Parâmetro id obrigatório")
        expect(call(env.c, cmd, {}), "error", "Parâmetro id obrigatório")
    expect(call(env.c, "mdfe.excluir", {"id": outra}), "error", "MDF-e não encontrado")
    expect(call(env.c, "mdfe.restaurar", {"id": outra}), "error", "MDF-e não encontrado")
    expect(call(env.c, "mdfe.restaurar", {"id": outra + 1000}), "error", "MDF-e não encontrado")
    assert linha(env, outra, "status")[0] == "X"  # another company's manifest stays in its trash


# --- creation and numbering ------------------------------------------------------


def test_criar_numera_e_grava_padroes(env):
    r = call(env.c, "mdfe.criar", {})
    expect(r, "success", "")
    assert list(r["data"]) == ["id", "numero"] and r["data"]["numero"] == 1
    row = linha(env, r["data"]["id"], "idemp", "ide_serie", "ide_nmdf", "ide_modal", "ide_tpemit", "ide_tpemis",
                "prodpred_tpcarga", "tot_cunid", "rodo_veictracao_tprod", "rodo_veictracao_tpcar", "crg_cmun",
                "status", "cstat", "ide_ufini", "tot_vcarga", "ide_dhemi > LOCALTIMESTAMP - interval '1 minute'")
    assert row == (1, 1, 1, 1, 1, 1, "05", 1, 0, 0, 0, "L", 0, "", 0, True)
    # the draft is in the fiscal index from its creation on
    assert q(env, "SELECT empresa, modelo, numero, serie, nome_cliente, valor_total::text, status_fiscal, "
                  "status_operacional, ambiente, origem FROM fiscal.documento "
                  "WHERE tipo = 'MDFE' AND id_documento = %s", (r["data"]["id"],)) == [
        (1, 58, 1, 1, None, "0.00", "RASCUNHO", "PENDENTE", 2, "ERP")]

    # a manifest in the trash still counts; another series starts at 1
    q(env, "UPDATE mdfe.mdfe SET status = 'X' WHERE id = %s", (r["data"]["id"],))
    assert call(env.c, "mdfe.criar", {})["data"]["numero"] == 2
    assert call(env.c, "mdfe.criar", {"serie": 2})["data"]["numero"] == 1
    manifesto(env, idemp=2, ide_serie=1, ide_nmdf=50)  # another company's numbers don't count
    assert call(env.c, "mdfe.criar", {"serie": 1})["data"]["numero"] == 3


def test_criar_grava_cabecalho(env):
    r = call(env.c, "mdfe.criar", {
        "serie": 3, "modal": "1", "dhemi": "2024-05-01T14:30:00", "ufini": "SP", "uffim": "RJ", "rntrc": "12345678",
        "placa": "ABC1D23", "renavam": "999", "tara": "8000", "capkg": 20000, "tprod": 3, "tpcar": 2, "uf": "SP",
        "codmuncarrega": "3550308", "nommuncarrega": "São Paulo", "xprod": "Soja", "tpcarga": "01", "ncm": "12019000",
        "vcarga": "1234,5", "qcarga": 12.5, "cunid": 2, "infcpl": "obs", "ciot": "123456789012"})
    expect(r, "success", "")
    row = linha(env, r["data"]["id"], "ide_serie", "ide_dhemi::text", "ide_ufini", "ide_uffim", "rodo_rntrc",
                "rodo_veictracao_placa", "rodo_veictracao_renavam", "rodo_veictracao_tara", "rodo_veictracao_capkg",
                "rodo_veictracao_tprod", "rodo_veictracao_tpcar", "rodo_veictracao_uf", "crg_cmun", "crg_xmun",
                "prodpred_xprod", "prodpred_tpcarga", "prodpred_ncm", "tot_vcarga::text", "tot_qcarga::text",
                "tot_cunid", "infcpl", "rodo_ciot")
    assert row == (3, "2024-05-01 14:30:00", "SP", "RJ", "12345678", "ABC1D23", "999", 8000, 20000, 3, 2, "SP",
                   3550308, "São Paulo", "Soja", "01", "12019000", "1234.50", "12.5000", 2, "obs", "123456789012")


@pytest.mark.parametrize("member, value, stored_or_message", [
    ("vcarga", "10,5", ("tot_vcarga::text", "10.50")),
    ("vcarga", "   ", ("tot_vcarga::text", "0.00")),
    ("vcarga", None, ("tot_vcarga::text", "0.00")),
    ("tara", "2.0", ("rodo_veictracao_tara", 2)),
    ("tara", " 7 ", ("rodo_veictracao_tara", 7)),
    ("vcarga", True, "Valor numérico inválido para vcarga."),
    ("vcarga", [1], "Valor numérico inválido para vcarga."),
    ("vcarga", "1.234,56", "Valor numérico inválido para vcarga."),  # grouped thousands
    ("vcarga", "abc", "Valor numérico inválido para vcarga."),
    ("tara", 2.5, "Informe um número inteiro para tara."),
    ("tara", "2,5", "Informe um número inteiro para tara."),
    ("tara", "3000000000", "Informe um número inteiro para tara."),
    ("cunid", 2147483648, "Informe um número inteiro para cunid."),
])
def test_leitores_estritos(env, member, value, stored_or_message):
    draft = manifesto(env, status="L", ide_nmdf=1)
    for cmd, extra in (("mdfe.criar", {}), ("mdfe.salvar", {"id": draft, "dhemi": "2024-05-01T10:00:00"})):
        antes = q(env, "SELECT count(*) FROM mdfe.mdfe")[0][0]
        r = call(env.c, cmd, dict(extra, **{member: value}))
        if isinstance(stored_or_message, str):
            expect(r, "error", f"{cmd}: {stored_or_message}")
            assert q(env, "SELECT count(*) FROM mdfe.mdfe")[0][0] == antes
        else:
            expect(r, "success", "")
            col, stored = stored_or_message
            assert linha(env, r["data"]["id"], col)[0] == stored, cmd


def test_falhas_do_rascunho_registradas_com_o_prefixo_da_operacao(env):
    draft = manifesto(env, status="L", ide_nmdf=1)
    # a bad number, and a value the database refuses (numeric(15,2) overflows)
    r = call(env.c, "mdfe.criar", {"tara": "2,5"})
    expect(r, "error", "mdfe.criar: Informe um número inteiro para tara.")
    r = call(env.c, "mdfe.salvar", {"id": draft, "vcarga": 1e20})
    assert r["status"] == "error" and r["message"].startswith("mdfe.salvar: "), r
    r = call(env.c, "mdfe.criar", {"vcarga": 1e20})
    assert r["status"] == "error" and r["message"].startswith("mdfe.criar: "), r
    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in env.srv.logs_dir.glob("*_server.log"))
    assert "[ERROR] [MDFe] criar | Informe um número inteiro para tara." in log, log[-2000:]
    for op in ("salvar", "criar"):
        assert f"[ERROR] [MDFe] {op} | " in log, log[-2000:]
        assert f"Action: [MDFe] {op}" not in log


def test_criacoes_e_duplicacoes_paralelas_numeram_sem_repetir(env):
    origem = manifesto(env, status="L", ide_serie=1, ide_nmdf=1)
    clients = [velmar.sign_in(env.srv, env.tenant) for _ in range(10)]
    replies = [None] * 10
    barrier = threading.Barrier(10)

    def work(i):
        barrier.wait()
        cmd, data = ("mdfe.criar", {}) if i % 2 else ("mdfe.duplicar", {"id": origem})
        replies[i] = call(clients[i], cmd, data, timeout=30)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert all(r["status"] == "success" for r in replies), replies
    numeros = sorted(r["data"]["numero"] for r in replies)
    assert numeros == list(range(2, 12))
    assert sorted(n for (n,) in q(env, "SELECT ide_nmdf FROM mdfe.mdfe")) == list(range(1, 12))


# --- duplicate ----------------------------------------------------------------


def test_duplicar_copia_cabecalho_filhos_e_indexa(env):
    origem = manifesto(
        env, ide_cuf=35, ide_tpamb=None, ide_tpemit=2, ide_modelo=58, ide_serie=4, ide_nmdf=7, ide_cmdf=123,
        ide_modal=1, ide_dhemi="2024-01-01 08:00", ide_tpemis=1, ide_ufini="SP", ide_uffim=" ",
        rodo_veictracao_placa="ABC1D23", tot_vcarga=99.9, infcpl="x", infpag_xnome="Contratante",
        infpag_vcontrato=50, prodpred_cean="789", rodo_cpfcnpj="123", rodo_ciot="123456789012", status="A",
        cstat=100, msnstat="m", xmotivo="Autorizado", recibo="r", protocolo="p", nprot="p", chavemdfe="k",
        chmdfe="k", ide_dhemi_autorizado="2024-01-01 09:00", situacao="AUTORIZADO")
    manifesto(env, ide_serie=4, ide_nmdf=20)
    filhos = {
        "mdfe_condutor": "(idmdfe, nome, cpf) VALUES (%s, 'Ana', '1')",
        "mdfe_veic_reboque": "(idmdfe, cint, placa, renavam, tara, capkg, capm3, tpcar, uf) "
                             "VALUES (%s, 'c', 'R1', 'rv', 1, 2, 3, '02', 'PR')",
        "mdfe_nfe": "(idmdfe, chnfe, segcodbarra, codmun, nomemun) VALUES (%s, 'n', 's', '3550308', 'SP')",
        "mdfe_cte": "(idmdfe, chcte, segcodbarra, codmun, nomemun) VALUES (%s, 'c', 's', '3304557', 'RJ')",
        "mdfe_nf": "(idmdfe, cnpj, uf, nnf, serie, demi, vnf, codmun, nomemun) "
                   "VALUES (%s, '1', 'SP', '10', '1', '2024-01-01', 5.5, '1', 'M')",
        "mdfe_percurso": "(idmdfe, nome) VALUES (%s, 'MG')",
        "mdfe_parcela": "(idmdfe, nparcela, dvenc, vparcela, xnome_contratante, indpag) "
                        "VALUES (%s, 2, '2024-02-01', 10, 'fica', '1')",
        "mdfe_componente": "(idmdfe, nparcela, tpcomp, vcomp, xcomp) VALUES (%s, 3, '02', 4, 'x')",
    }
    for table, values in filhos.items():
        q(env, f"INSERT INTO mdfe.{table} {values}", (origem,))

    r = call(env.c, "mdfe.duplicar", {"id": origem})
    expect(r, "success", "MDF-e duplicado como rascunho.")
    assert list(r["data"]) == ["id", "numero"] and r["data"]["numero"] == 21
    novo = r["data"]["id"]

    cols = [c for (c,) in q(env, "SELECT column_name FROM information_schema.columns WHERE table_schema = 'mdfe' "
                                 "AND table_name = 'mdfe' ORDER BY ordinal_position")]
    a, b = (dict(zip(cols, linha(env, i, *cols))) for i in (origem, novo))
    recomecados = {"id": novo, "ide_nmdf": 21, "rodo_ciot": "", "status": "L", "cstat": 0, "msnstat": "",
                   "xmotivo": "", "recibo": "", "protocolo": "", "nprot": "", "chavemdfe": "", "chmdfe": "",
                   "ide_dhemi_autorizado": None, "situacao": "RASCUNHO"}
    assert {k: v for k, v in b.items() if k != "ide_dhemi"} == dict(
        {k: v for k, v in a.items() if k != "ide_dhemi"}, **recomecados)
    assert linha(env, novo, "ide_dhemi > LOCALTIMESTAMP - interval '1 minute'")[0] is True

    for table in filhos:
        tcols = [c for (c,) in q(env, "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                      "'mdfe' AND table_name = %s AND column_name NOT IN ('id', 'idmdfe') "
                                      "ORDER BY ordinal_position", (table,))]
        got = q(env, f"SELECT {', '.join(tcols)} FROM mdfe.{table} WHERE idmdfe = %s", (novo,))
        want = q(env, f"SELECT {', '.join(tcols)} FROM mdfe.{table} WHERE idmdfe = %s", (origem,))
        if table == "mdfe_parcela":  # contracting party and indicator take their defaults
            want = [w[:3] + (None, None, "0") for w in want]
        if table == "mdfe_componente":
            want = [(1,) + w[1:] for w in want]
        assert got == want, table

    idx = q(env, "SELECT empresa, modelo, numero, serie, data_emissao = %s, nome_cliente, valor_total::text, "
                 "status_fiscal, status_operacional, ambiente, origem, possui_xml, possui_pdf "
                 "FROM fiscal.documento WHERE tipo = 'MDFE' AND id_documento = %s",
            (linha(env, novo, "ide_dhemi")[0], novo))
    assert idx == [(1, 58, 21, 4, True, "SP", "99.90", "RASCUNHO", "PENDENTE", 2, "ERP", False, False)]


def test_duplicar_serie_nula_e_recusas(env):
    manifesto(env, ide_serie=1, ide_nmdf=8)
    manifesto(env, ide_serie=None, ide_nmdf=30)  # a NULL series counts for no series
    sem_serie = manifesto(env, ide_serie=None, ide_nmdf=2, ide_ufini="PR", ide_uffim="SC", ide_tpamb=1)
    r = call(env.c, "mdfe.duplicar", {"id": sem_serie})
    expect(r, "success", "MDF-e duplicado como rascunho.")
    assert r["data"]["numero"] == 9
    assert linha(env, r["data"]["id"], "ide_serie", "ide_nmdf") == (None, 9)
    assert q(env, "SELECT serie, nome_cliente, ambiente FROM fiscal.documento WHERE id_documento = %s",
             (r["data"]["id"],)) == [(None, "PR -> SC", 1)]

    outra = manifesto(env, idemp=2, ide_nmdf=1)
    antes = q(env, "SELECT count(*) FROM mdfe.mdfe")[0][0]
    expect(call(env.c, "mdfe.duplicar", {"id": outra}), "error",
           "mdfe.duplicar: MDF-e não encontrado nesta empresa.")
    expect(call(env.c, "mdfe.duplicar", {"id": 0}), "error", "mdfe.duplicar: Informe o MDF-e que será duplicado.")
    assert q(env, "SELECT count(*) FROM mdfe.mdfe")[0][0] == antes


# --- save ---------------------------------------------------------------------


@pytest.mark.parametrize("cols, wording", [
    (dict(status="A", cstat=100), "Autorizado"),
    (dict(status="A", cstat=101), "Cancelado"),
    (dict(status="F", cstat=132), "Encerrado"),
])
def test_salvar_recusa_documento_autorizado(env, cols, wording):
    id_ = manifesto(env, ide_ufini="SP", ide_dhemi="2024-01-01 08:00", **cols)
    r = call(env.c, "mdfe.salvar", {"id": id_, "dhemi": "2024-05-01T10:00:00", "ufini": "RJ"})
    expect(r, "error", f"mdfe.salvar: Somente MDF-e em Rascunho pode ser alterado (situação atual: {wording})")
    assert linha(env, id_, "ide_ufini", "ide_dhemi::text") == ("SP", "2024-01-01 08:00:00")


def test_salvar_rascunho_com_padroes(env):
    id_ = manifesto(env, status="L", ide_serie=2, ide_nmdf=5, rodo_veictracao_tprod=3, crg_cmun=3550308,
                    prodpred_tpcarga="01", tot_cunid=2, rodo_ciot="1", ide_ufini="SP")
    r = call(env.c, "mdfe.salvar", {"id": id_, "serie": 9, "dhemi": "2024-05-01T10:00:00", "tpcar": "4",
                                    "uffim": "MG"})
    expect(r, "success", "", {"id": id_})
    assert linha(env, id_, "ide_serie", "ide_nmdf", "ide_dhemi::text", "rodo_veictracao_tprod",
                 "rodo_veictracao_tpcar", "crg_cmun", "prodpred_tpcarga", "tot_cunid", "rodo_ciot", "ide_ufini",
                 "ide_uffim", "ide_modal", "tot_vcarga::text") == (
        2, 5, "2024-05-01 10:00:00", None, 4, None, "", 1, "", "", "MG", 1, "0.00")


def test_salvar_recusas(env):
    id_ = manifesto(env, status="L", ide_ufini="SP", ide_dhemi="2024-01-01 08:00")
    expect(call(env.c, "mdfe.salvar", {"dhemi": "2024-05-01T10:00:00"}), "error", 'mdfe.salvar: "id" obrigatório')
    # no "dhemi": the manifest is left without an emission moment
    expect(call(env.c, "mdfe.salvar", {"id": id_, "ufini": "RJ"}), "success", "", {"id": id_})
    assert linha(env, id_, "ide_ufini", "ide_dhemi") == ("RJ", None)
    # another company's manifest and an unknown id: not found, nothing written
    outra = manifesto(env, idemp=2, status="L", ide_ufini="SP", ide_dhemi="2024-01-01 08:00")
    for alvo in (outra, 999999):
        expect(call(env.c, "mdfe.salvar", {"id": alvo, "dhemi": "2024-05-01T10:00:00", "ufini": "RJ"}),
               "error", "mdfe.salvar: MDF-e não encontrado")
    assert linha(env, outra, "ide_ufini", "ide_dhemi::text") == ("SP", "2024-01-01 08:00:00")


# --- child lists ----------------------------------------------------------------

TABELAS = {"condutor": "mdfe.mdfe_condutor", "reboque": "mdfe.mdfe_veic_reboque", "nfe": "mdfe.mdfe_nfe",
           "cte": "mdfe.mdfe_cte", "nf": "mdfe.mdfe_nf", "percurso": "mdfe.mdfe_percurso",
           "parcela": "mdfe.mdfe_parcela", "componente": "mdfe.mdfe_componente"}

FAMILIAS = [
    # family, insert request, what the row holds (beside id and idmdfe)
    ("condutor", {"nome": "Ana", "cpf": "123"}, {"nome": "Ana", "cpf": "123"}),
    ("reboque", {"placa": "R1", "tara": 10, "capm3": "5"},
     {"cint": "", "placa": "R1", "renavam": "", "tara": 10, "capkg": 0, "capm3": 0, "tpcar": "00", "uf": ""}),
    ("nfe", {"chnfe": CHAVE_NFE, "codmun": 3550308, "nomemun": "SP"},
     {"chnfe": CHAVE_NFE, "segcodbarra": "", "codmun": "", "nomemun": "SP"}),
    ("cte", {"chcte": CHAVE_CTE, "codmun": "3304557"},
     {"chcte": CHAVE_CTE, "segcodbarra": "", "codmun": "3304557", "nomemun": ""}),
    ("nf", {"cnpj": "1", "vnf": 12.5, "nnf": 10},
     {"cnpj": "1", "uf": "", "nnf": "", "serie": "", "demi": "", "vnf": 12.5, "codmun": "", "nomemun": ""}),
    ("percurso", {"nome": "MG"}, {"nome": "MG"}),
    ("parcela", {"dvenc": "2024-06-01", "vparcela": "10"},
     {"nparcela": 1, "dvenc": "2024-06-01", "vparcela": 0, "xnome_contratante": "", "cnpjcpf_contratante": "",
      "indpag": "0"}),
    ("componente", {"vcomp": 3, "xcomp": "pedagio"}, {"nparcela": 1, "tpcomp": "01", "vcomp": 3, "xcomp": "pedagio"}),
    # A CNPJ typed with its mask or in lower case is stored as its 14 characters in capitals.
    ("nf", {"cnpj": "12.abc.345/01de-35"},
     {"cnpj": "12ABC34501DE35", "uf": "", "nnf": "", "serie": "", "demi": "", "vnf": 0, "codmun": "", "nomemun": ""}),
    ("parcela", {"cnpjcpf_contratante": "12abc34501de35"},
     {"nparcela": 1, "dvenc": "", "vparcela": 0, "xnome_contratante": "", "cnpjcpf_contratante": "12ABC34501DE35",
      "indpag": "0"}),
]


@pytest.mark.parametrize("familia, request_data, stored", FAMILIAS,
                         ids=[f[0] + ("-cnpj" if i >= 8 else "") for i, f in enumerate(FAMILIAS)])
def test_filhos_inserir_listar_excluir(env, familia, request_data, stored):
    id_ = manifesto(env, status="L")
    r = call(env.c, f"mdfe.{familia}.inserir", dict(request_data, idmdfe=id_))
    expect(r, "success", "")
    filho = r["data"]["id"]
    r = call(env.c, f"mdfe.{familia}.listar", {"idmdfe": id_})
    expect(r, "success", "", {"rows": [dict({"id": filho, "idmdfe": id_}, **stored)]})

    outra = manifesto(env, idemp=2)
    expect(call(env.c, f"mdfe.{familia}.inserir", dict(request_data, idmdfe=outra)), "error", "MDF-e não encontrado")
    q(env, "UPDATE mdfe.mdfe SET idemp = 2 WHERE id = %s", (id_,))
    expect(call(env.c, f"mdfe.{familia}.listar", {"idmdfe": id_}), "success", "", {"rows": []})
    # another company's row is not found, and stays
    expect(call(env.c, f"mdfe.{familia}.excluir", {"id": filho}), "error", "Registro não encontrado")
    q(env, "UPDATE mdfe.mdfe SET idemp = 1 WHERE id = %s", (id_,))
    assert len(call(env.c, f"mdfe.{familia}.listar", {"idmdfe": id_})["data"]["rows"]) == 1

    expect(call(env.c, f"mdfe.{familia}.excluir", {"id": filho}), "success", "")
    expect(call(env.c, f"mdfe.{familia}.listar", {"idmdfe": id_}), "success", "", {"rows": []})
    expect(call(env.c, f"mdfe.{familia}.excluir", {"id": filho}), "error", "Registro não encontrado")  # nothing left


@pytest.mark.parametrize("cols, wording", [
    (dict(status="A", cstat=100), "Autorizado"),
    (dict(status="A", cstat=101), "Cancelado"),
    (dict(status="F", cstat=135), "Encerrado"),
])
def test_filhos_de_manifesto_autorizado_nao_mudam(env, cols, wording):
    """The lists of what the authority holds stay as it holds them: every
    family's insert and delete is refused with the header's own refusal."""
    id_ = manifesto(env, **cols)
    recusa = f"Somente MDF-e em Rascunho pode ser alterado (situação atual: {wording})"
    for familia, request_data, _ in FAMILIAS[:8]:
        filho = q(env, f"INSERT INTO {TABELAS[familia]} (idmdfe) VALUES (%s) RETURNING id", (id_,))[0][0]
        expect(call(env.c, f"mdfe.{familia}.inserir", dict(request_data, idmdfe=id_)), "error", recusa)
        expect(call(env.c, f"mdfe.{familia}.excluir", {"id": filho}), "error", recusa)
        assert q(env, f"SELECT id FROM {TABELAS[familia]} WHERE idmdfe = %s", (id_,)) == [(filho,)], familia


def test_filho_nao_encontrado_e_recusa_sem_linha_de_erro(env):
    id_ = manifesto(env, status="L")
    outra = manifesto(env, idemp=2)
    alheio = q(env, "INSERT INTO mdfe.mdfe_condutor (idmdfe, nome) VALUES (%s, 'x') RETURNING id", (outra,))[0][0]
    before = len(server_log(env))
    for familia in ("condutor", "percurso"):
        expect(call(env.c, f"mdfe.{familia}.excluir", {"id": 987654}), "error", "Registro não encontrado")
    expect(call(env.c, "mdfe.condutor.excluir", {"id": alheio}), "error", "Registro não encontrado")
    expect(call(env.c, "mdfe.condutor.inserir", {"idmdfe": id_ + 1000, "nome": "x"}), "error", "MDF-e não encontrado")
    added = server_log(env)[before:]
    assert "[ERROR]" not in added, added


def test_nfe_repetida_no_mesmo_manifesto(env):
    a, b = manifesto(env), manifesto(env)
    assert call(env.c, "mdfe.nfe.inserir", {"idmdfe": a, "chnfe": CHAVE_NFE})["status"] == "success"
    # as a DANFE prints it: a blank every four characters
    espacada = " ".join(CHAVE_NFE[i:i + 4] for i in range(0, 44, 4))
    expect(call(env.c, "mdfe.nfe.inserir", {"idmdfe": a, "chnfe": espacada}), "error",
           "Esta NF-e já está vinculada ao MDF-e. Confira os documentos na aba NF-e.")
    assert call(env.c, "mdfe.nfe.inserir", {"idmdfe": b, "chnfe": espacada})["status"] == "success"
    assert q(env, "SELECT idmdfe, chnfe FROM mdfe.mdfe_nfe ORDER BY id") == [(a, CHAVE_NFE), (b, CHAVE_NFE)]
    # the same CT-e twice is not refused
    for _ in range(2):
        assert call(env.c, "mdfe.cte.inserir", {"idmdfe": a, "chcte": CHAVE_CTE})["status"] == "success"


def test_parcelas_em_ordem_de_numero(env):
    id_ = manifesto(env)
    for n in (3, 1, 2):
        call(env.c, "mdfe.parcela.inserir", {"idmdfe": id_, "nparcela": n})
    rows = call(env.c, "mdfe.parcela.listar", {"idmdfe": id_})["data"]["rows"]
    assert [r["nparcela"] for r in rows] == [1, 2, 3]


# --- fiscal service and command table ---------------------------------------------


def test_status_servico_pedido_completado(env):
    env.stub.script("POST", STATUS_SERVICO, ok({"cStat": 107, "xMotivo": "Serviço em operação"}, "ok"))
    r = call(env.c, "mdfe.status_servico", {"ambiente": 1, "tenant_id": 99, "extra": "x"}, timeout=30)
    expect(r, "success", "ok", {"cStat": 107, "xMotivo": "Serviço em operação"})
    body = env.stub.last("POST", STATUS_SERVICO).json
    assert body == {"ambiente": 1, "tenant_id": 1, "extra": "x", "cert_base64": CERT, "cert_senha": "senha",
                    "uf": "SP", "cnpj": "11222333000181"}

    call(env.c, "mdfe.status_servico", {}, timeout=30)
    assert env.stub.last("POST", STATUS_SERVICO).json["ambiente"] == 2  # company not operational


@pytest.mark.parametrize("answer, message", [
    (Answer(body=""), "Tordix encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de "
                      "tentar transmitir novamente."),
    (Answer(status=500, json={"status": "error", "message": "", "detail": "x"}), "Tordix HTTP 500: x"),
    (Answer(json=[1]), "Resposta inválida do Tordix"),
])
def test_status_servico_falhas(env, answer, message):
    env.stub.script("POST", STATUS_SERVICO, answer)
    expect(call(env.c, "mdfe.status_servico", {}, timeout=30), "error", message)


def test_comando_desconhecido(env):
    for cmd in ("mdfe.Nada", "mdfe.condutor.alterar", "mdfe.nada.listar"):
        expect(call(env.c, cmd, {}), "error", f"Comando MDFe não reconhecido: {cmd}")
