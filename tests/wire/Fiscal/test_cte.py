"""Module "cte": CT-e list, get, trash and restore, drafts with their parties and
numbering, the five child lists and the service check, on a migrated tenant copy."""

import datetime
from decimal import Decimal
import threading

import psycopg2
import pytest

import velmar
from conftest import clone_when_free, migrate
from tordix_stub import Answer, ok
from cte_fixtures import FAMILIAS, NUMERICOS, call, cte_row, env, modulo, q  # noqa: F401

NAO_INSTALADO = ("CT-e indisponível: a tabela cte.cte não está instalada neste banco. O suporte precisa conferir a "
                 "instalação do módulo no Pralix. Não é um erro no cadastro do cliente.")
ID_OBRIGATORIO = "Parâmetro id obrigatório"
VERIFICAR = "/api/v1/cte/verificar-servico"


PARTES = ["remetente_", "destinatario_", "expedidor_", "recebedor_"]
SUFIXOS = ["cpf_cnpj", "razao_social", "ie", "uf", "cod_municipio", "municipio", "endereco", "numero", "bairro",
           "cep", "fone", "email"]


def criar(env, **data):
    r = call(env, "cte.criar", **dict(NUMERICOS, **data))
    velmar.expect(r, "success", "CT-e criado com sucesso")
    return r["data"]["id"]


def indice(env, cte_id):
    return q(env, "SELECT numero, serie, nome_cliente, cpf_cnpj, valor_total, status_fiscal, ambiente, modelo,"
                  " data_emissao FROM fiscal.documento WHERE tipo = 'CTE' AND id_documento = %s", (cte_id,))


def ids(reply):
    assert reply["status"] == "success", reply
    return [i["id"] for i in reply["data"]["items"]]


# --- list ----------------------------------------------------------------------


def test_listar_sem_estrutura(fresh_signed_client):
    c = fresh_signed_client
    velmar.expect(velmar.call(c, "cte.listar", {}), "error", NAO_INSTALADO)
    velmar.expect(velmar.call(c, "cte.listar", {"consulta_integrada": "true"}), "error", NAO_INSTALADO)
    velmar.expect(velmar.call(c, "cte.listar", {"consulta_integrada": True}), "success",
                  "Estrutura de CT-e não instalada neste banco.", {"items": [], "total": 0, "disponivel": False})
    r = velmar.call(c, "cte.buscar", {"id": 1})
    assert r["status"] == "error" and r["message"].startswith("Erro ao buscar CT-e: "), r


def test_listar_filtros_e_situacao_exibida(env):
    rascunho = cte_row(env, status="A", data_emissao="2026-01-10 08:00", remetente_razao_social="Alfa Cargas",
                       destinatario_razao_social="Beta", natureza_carga="Frete", numero=5)
    q(env, "INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES (%s, 'FRETE', 10.50), "
           "(%s, 'PEDAGIO', 5.25)", (rascunho, rascunho))
    autorizado = cte_row(env, status="Autorizado", situacao=2, data_emissao="2026-02-10 09:00", valor_total=100,
                         numero=6)
    legado = cte_row(env, status="", situacao=3, data_emissao="2026-01-20")  # displayed "Cancelado"
    sem_data = cte_row(env, status="A")
    lixo = cte_row(env, status="L", data_emissao="2026-01-05")
    lixo_antigo = cte_row(env, status="Lixeira")
    cte_row(env, idemp=2, status="A")

    r = call(env, "cte.listar")
    assert ids(r) == [autorizado, legado, rascunho, sem_data] and r["data"]["total"] == 4, r
    item = r["data"]["items"][2]
    assert list(item) == ["id", "numero", "serie", "chave_acesso", "status", "natureza_carga", "data_emissao",
                          "valor_total", "nome_rem", "nome_dest"], item
    assert (item["numero"], item["serie"], item["status"], item["natureza_carga"], item["data_emissao"],
            item["valor_total"], item["nome_rem"], item["nome_dest"]) == (
        5, "1", "Rascunho", "Frete", "2026-01-10 08:00:00", 15.75, "Alfa Cargas", "Beta")
    assert [i["status"] for i in r["data"]["items"]] == ["Autorizado", "Cancelado", "Rascunho", "Rascunho"]
    assert r["data"]["items"][0]["valor_total"] == 100.0
    assert list(r["data"]) == ["items", "total"]

    cases = [
        # request, ids listed
        ({"lixeira": "TRUE"}, [lixo, lixo_antigo]),
        ({"lixeira": True}, [autorizado, legado, rascunho, sem_data]),  # read only as text
        ({"situacao": "Rascunho"}, [rascunho, sem_data]),
        ({"situacao": "A"}, [rascunho, sem_data]),  # the stored status still matches
        ({"situacao": "Cancelado"}, [legado]),
        ({"situacao": "Autorizado"}, [autorizado]),
        ({"situacao": "Lixeira"}, []),
        ({"dt_ini": "2026-02-01", "dt_fim": "2026-02-28"}, [autorizado, sem_data]),
        ({"dt_fim": "2026-01-10"}, [rascunho, sem_data]),
        ({"filtro": "alfa"}, [rascunho]),
        ({"filtro": "6"}, [autorizado]),
        ({"limite": 2, "offset": 1}, [legado, rascunho]),
        ({"limite": "1"}, [autorizado, legado, rascunho, sem_data]),  # a number sent as text reads as the default
    ]
    for request, expected in cases:
        assert ids(call(env, "cte.listar", **request)) == expected, request


def test_listar_limite_maximo(env):
    q(env, "INSERT INTO cte.cte (idemp, numero) SELECT 1, g FROM generate_series(1, 501) g")
    r = call(env, "cte.listar", limite=1000)
    assert (len(r["data"]["items"]), r["data"]["total"]) == (500, 500)


# --- get -----------------------------------------------------------------------


def test_buscar_todas_as_colunas_na_ordem(env):
    partes = {f"{p}{s}": f"{p[:3]}{s[:4]}" for p in PARTES for s in SUFIXOS if s not in ("uf", "cod_municipio")}
    partes.update({f"{p}uf": "SP" for p in PARTES})
    partes.update({f"{p}cod_municipio": str(3500000 + i) for i, p in enumerate(PARTES)})
    cte_id = criar(env, tipo_servico="3", tomador_servico=4, serie="2", cfop="5353", **partes)
    q(env, "UPDATE cte.cte SET emitente_cnpj = '11222333000181', emitente_nome_fantasia = 'Matriz',"
           " xml_autorizado = '<cteProc/>', tipo_servico = 123 WHERE id = %s", (cte_id,))

    r = call(env, "cte.buscar", id=cte_id)
    assert (r["status"], r["message"]) == ("success", ""), r
    cte = r["data"]["cte"]
    party_cols = []
    for p in PARTES + ["emitente_"]:
        sufixos = SUFIXOS[:]
        if p == "emitente_":
            sufixos[0:2] = ["cnpj", "razao_social", "nome_fantasia"]
        party_cols += [p + s for s in sufixos]
    expected = (["id", "idemp", "chave_acesso", "versao", "ambiente", "modelo", "serie", "numero", "tipo_emissao",
                 "tipo_cte", "finalidade", "cfop", "natureza_carga", "data_emissao", "data_saida", "valor_total",
                 "valor_receber", "informacoes_complementares", "situacao", "xml_assinado", "ctexml",
                 "protocolo_autorizacao"] + party_cols +
                ["rntrc", "status", "cstat", "tipo_servico", "tomador_servico", "produto_predominante",
                 "descricao_produto", "obs", "quantidade", "und_quantidade", "icms_situacao_tributaria",
                 "icms_aliquota", "icms_valor", "icms_situacao_tributaria_desc", "cmun_ini", "xmun_ini", "uf_ini",
                 "cmun_fim", "xmun_fim", "uf_fim", "retira", "ppis", "vpis", "pcofins", "vcofins", "cst_pis",
                 "cst_cofins", "cst_pis_descricao", "cst_cofins_descricao", "msnstat", "recibo",
                 "protocolo_cancelamento", "enviar_email"])
    assert list(cte) == expected
    for col, value in partes.items():
        assert cte[col] == value, col
    assert (cte["tipo_servico"], cte["tomador_servico"]) == ("12", "04")  # two digits, cut when longer
    assert (cte["xml_assinado"], cte["ctexml"], cte["emitente_nome_fantasia"]) == ("<cteProc/>",) * 2 + ("Matriz",)
    assert (cte["valor_total"], cte["serie"], cte["cfop"], cte["status"], cte["enviar_email"]) == (
        150.0, "2", "5353", "A", 0)


def test_buscar_recusas(env):
    outra = cte_row(env, idemp=2)
    cases = [({"id": "1"}, ID_OBRIGATORIO), ({}, ID_OBRIGATORIO), ({"id": 0}, ID_OBRIGATORIO),
             ({"id": outra}, "CT-e não encontrado"), ({"id": outra + 1000}, "CT-e não encontrado")]
    for request, message in cases:
        velmar.expect(call(env, "cte.buscar", **request), "error", message)


# --- parties' documents -----------------------------------------------------------


def test_partes_guardam_cnpj_sem_mascara_em_maiusculas(env):
    """A party's CNPJ, typed with mask or lower-case letters, is stored (and
    indexed) as its 14 characters in capitals; a CPF as its digits."""
    cte_id = criar(env, destinatario_razao_social="Alfa", destinatario_cpf_cnpj="12.abc.345/01de-35",
                   remetente_cpf_cnpj="12ABC34501DE35", expedidor_cpf_cnpj="123.456.789-09",
                   recebedor_cpf_cnpj="11.222.333/0001-81")
    colunas = "remetente_cpf_cnpj, destinatario_cpf_cnpj, expedidor_cpf_cnpj, recebedor_cpf_cnpj"
    esperado = [("12ABC34501DE35", "12ABC34501DE35", "12345678909", "11222333000181")]
    assert q(env, f"SELECT {colunas} FROM cte.cte WHERE id = %s", (cte_id,)) == esperado
    assert indice(env, cte_id)[0][3] == "12ABC34501DE35"
    velmar.expect(call(env, "cte.salvar", **dict(NUMERICOS, id=cte_id, destinatario_cpf_cnpj="98.xyz.765/01gh-00",
                                                   remetente_cpf_cnpj="12abc34501de35",
                                                   expedidor_cpf_cnpj="123.456.789-09",
                                                   recebedor_cpf_cnpj="11222333000181")),
                  "success", "CT-e atualizado com sucesso")
    assert q(env, f"SELECT {colunas} FROM cte.cte WHERE id = %s", (cte_id,)) == \
        [("12ABC34501DE35", "98XYZ76501GH00", "12345678909", "11222333000181")]
    assert indice(env, cte_id)[0][3] == "98XYZ76501GH00"


# --- trash and restore ----------------------------------------------------------


def test_lixeira_e_restauracao(env):
    cte_id = criar(env, destinatario_razao_social="Cliente X", destinatario_cpf_cnpj="44555666000177", numero=9,
                   serie="3", data_emissao="2026-03-01 10:30:00")
    assert len(indice(env, cte_id)) == 1

    velmar.expect(call(env, "cte.excluir", id=cte_id), "success", "CT-e movido para lixeira com sucesso")
    assert q(env, "SELECT status FROM cte.cte WHERE id = %s", (cte_id,)) == [("L",)]
    assert indice(env, cte_id) == []
    # Already in the trash: its displayed status is "Lixeira".
    velmar.expect(call(env, "cte.excluir", id=cte_id), "error",
                  "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Lixeira)")

    for _ in range(2):  # the second restore finds nothing in the trash
        velmar.expect(call(env, "cte.restaurar", id=cte_id), "success", "CT-e restaurado da lixeira com sucesso")
        assert q(env, "SELECT status FROM cte.cte WHERE id = %s", (cte_id,)) == [("A",)]
        rows = indice(env, cte_id)
        assert len(rows) == 1
        assert rows[0][:7] == (9, 3, "Cliente X", "44555666000177", 150, "RASCUNHO", 2), rows
        assert rows[0][8] == datetime.datetime(2026, 3, 1, 10, 30)


def test_lixeira_recusas_e_restauracao_fora_da_lixeira(env):
    autorizado = cte_row(env, status="A", situacao=2)
    rejeitado = cte_row(env, status="Rejeitado")
    outra = cte_row(env, idemp=2, status="L")
    velmar.expect(call(env, "cte.excluir", id=autorizado), "error",
                  "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Autorizado)")
    velmar.expect(call(env, "cte.excluir", id=rejeitado), "error",
                  "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Rejeitado)")
    velmar.expect(call(env, "cte.excluir", id=outra), "error", "CT-e não encontrado")
    for cmd in ("cte.excluir", "cte.restaurar"):
        velmar.expect(call(env, cmd, id="5"), "error", ID_OBRIGATORIO)

    velmar.expect(call(env, "cte.restaurar", id=rejeitado), "success", "CT-e restaurado da lixeira com sucesso")
    velmar.expect(call(env, "cte.restaurar", id=outra), "error", "CT-e não encontrado")
    velmar.expect(call(env, "cte.restaurar", id=outra + 1000), "error", "CT-e não encontrado")
    assert q(env, "SELECT id, status FROM cte.cte WHERE id IN (%s, %s, %s) ORDER BY id",
             (autorizado, rejeitado, outra)) == [(autorizado, "A"), (rejeitado, "Rejeitado"), (outra, "L")]
    assert q(env, "SELECT count(*) FROM fiscal.documento WHERE tipo = 'CTE' AND empresa = 2") == [(0,)]


# --- drafts ----------------------------------------------------------------------


def numero_de(env, cte_id):
    return q(env, "SELECT numero FROM cte.cte WHERE id = %s", (cte_id,))[0][0]


def test_criar_numera_apos_o_maior_de_qualquer_serie_e_da_lixeira(env):
    cte_row(env, numero=40, serie="1")
    cte_row(env, numero=41, serie="2", status="L")
    cte_row(env, idemp=2, numero=500)
    primeiro = criar(env)
    assert numero_de(env, primeiro) == 42
    assert numero_de(env, criar(env, numero=0)) == 43
    assert numero_de(env, criar(env, numero="0")) == 44
    assert [numero_de(env, criar(env, numero=n)) for n in (7, "7")] == [7, 7]  # kept even when it exists
    assert indice(env, primeiro)[0][:2] == (42, 1)


def test_criar_paralelo_da_numeros_distintos(env):
    clients = [velmar.sign_in(env.srv, env.t) for _ in range(10)]
    replies = [None] * len(clients)

    def run(i):
        replies[i] = clients[i].call({"command": "cte.criar", "data": NUMERICOS}, timeout=30)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert all(r["status"] == "success" for r in replies), replies
    numeros = sorted(r[0] for r in q(env, "SELECT numero FROM cte.cte"))
    assert numeros == list(range(1, 11))


def test_criar_ambiente_data_e_municipios(env):
    q(env, "UPDATE public.empresa SET operacional = 'true' WHERE cod = 1")
    hoje = datetime.datetime.combine(datetime.date.today(), datetime.time())
    cases = [
        # request, ambiente stored
        ({}, 1),
        ({"ambiente": 2}, 2),
        ({"ambiente": "2"}, 2),
        ({"ambiente": "x"}, 1),
        ({"ambiente": 0}, 1),
    ]
    for request, ambiente in cases:
        cte_id = criar(env, **request)
        row = q(env, "SELECT ambiente, data_emissao, data_saida FROM cte.cte WHERE id = %s", (cte_id,))[0]
        assert row == (ambiente, hoje, None), request
    assert indice(env, cte_id)[0][6] == 1  # the company's environment

    cte_id = criar(env, remetente_municipio="são paulo", remetente_uf="SP", destinatario_municipio="Atlantida",
                   destinatario_uf="SP", expedidor_municipio="Campinas", expedidor_uf="RJ",
                   recebedor_municipio="rio de janeiro", recebedor_uf="RJ", recebedor_cod_municipio="1234567",
                   cmun_ini=3304557, xmun_ini="Campinas", uf_ini="SP", cmun_fim=3550308, xmun_fim="Nada",
                   uf_fim="SP", data_saida=" ", ambiente=1)
    row = q(env, "SELECT remetente_cod_municipio, destinatario_cod_municipio, expedidor_cod_municipio,"
                 " recebedor_cod_municipio, cmun_ini, cmun_fim FROM cte.cte WHERE id = %s", (cte_id,))[0]
    assert row == ("3550308", "0", "0", "1234567", "3509502", "0")
    cte_id = criar(env, cmun_ini="3304557", xmun_ini="Campinas", uf_ini="SP")
    assert q(env, "SELECT cmun_ini FROM cte.cte WHERE id = %s", (cte_id,)) == [("3304557",)]


def test_criar_colunas_e_indice(env):
    cte_id = criar(env, modelo="", serie="4", numero="12", natureza_carga=123, data_emissao="2026-04-02 07:15:00",
                   data_saida="2026-04-03 08:00:00", destinatario_razao_social="Dest SA",
                   destinatario_cpf_cnpj="12345678000199", destinatario_cep=12345678, retira="",
                   informacoes_complementares="obs fiscal", icms_situacao_tributaria="00")
    row = q(env, "SELECT modelo, serie, numero, natureza_carga, data_emissao, data_saida, destinatario_cep, retira,"
                 " valor_total, valor_receber, tomador_servico, informacoes_complementares, status, situacao,"
                 " icms_situacao_tributaria FROM cte.cte WHERE id = %s", (cte_id,))[0]
    assert row == ("", "4", 12, "123", datetime.datetime(2026, 4, 2, 7, 15), datetime.datetime(2026, 4, 3, 8, 0),
                   "", 0, 150, 150, 3, "obs fiscal", "A", 0, "00")
    assert indice(env, cte_id) == [(12, 4, "Dest SA", "12345678000199", 150, "RASCUNHO", 2, 57,
                                    datetime.datetime(2026, 4, 2, 7, 15))]


def test_criar_recusas_do_banco(env):
    faltando = dict(NUMERICOS)
    del faltando["valor_total"]
    r = call(env, "cte.criar", **faltando)
    # The driver's text goes to the log only: the reply names its SQLSTATE.
    velmar.expect(r, "error", velmar.banco_recusou("23502", "Erro ao criar CT-e: "))
    r = call(env, "cte.criar", **dict(NUMERICOS, data_emissao="ontem"))
    assert r["status"] == "error" and r["message"].startswith("Erro ao criar CT-e: "), r
    assert q(env, "SELECT count(*) FROM cte.cte") == [(0,)]


def test_salvar(env):
    autorizado = criar(env, destinatario_razao_social="Antes", numero=3)
    cancelado = criar(env, numero=4)
    rejeitado = criar(env, numero=5)
    outra = cte_row(env, idemp=2, numero=77, obs="alheio")
    q(env, "UPDATE cte.cte SET situacao = 2, status = 'Autorizado' WHERE id = %s", (autorizado,))
    q(env, "UPDATE cte.cte SET situacao = 3, status = 'Cancelado' WHERE id = %s", (cancelado,))
    q(env, "UPDATE cte.cte SET status = 'Rejeitado', chave_acesso = %s WHERE id = %s", ("3" * 44, rejeitado))
    q(env, "UPDATE fiscal.documento SET status_fiscal = 'REJEITADO' WHERE id_documento = %s", (rejeitado,))
    q(env, "UPDATE fiscal.documento SET status_fiscal = 'AUTORIZADO' WHERE id_documento = %s", (autorizado,))

    antes = q(env, "SELECT * FROM cte.cte WHERE id IN (%s, %s, %s) ORDER BY id", (autorizado, cancelado, outra))
    indice_antes = indice(env, autorizado)
    for cte_id in (autorizado, cancelado):
        velmar.expect(call(env, "cte.salvar", **dict(NUMERICOS, id=cte_id, obs="mudou", destinatario_razao_social="X")),
                      "error", "Erro ao salvar CT-e: CT-e autorizado ou cancelado não pode ser alterado")
    velmar.expect(call(env, "cte.salvar", **dict(NUMERICOS, id=outra, obs="mudou")), "success",
                  "CT-e atualizado com sucesso")
    assert q(env, "SELECT * FROM cte.cte WHERE id IN (%s, %s, %s) ORDER BY id",
             (autorizado, cancelado, outra)) == antes
    assert indice(env, autorizado) == indice_antes

    # A rejected CT-e stays editable; without "numero" the number is cleared, the index keeps its own.
    velmar.expect(call(env, "cte.salvar", **dict(NUMERICOS, id=rejeitado, obs="corrigido", serie=2,
                                                 valor_total=99.5, destinatario_razao_social="Novo",
                                                 destinatario_cpf_cnpj="1")),
                  "success", "CT-e atualizado com sucesso")
    assert q(env, "SELECT numero, obs, serie, valor_total, status, chave_acesso FROM cte.cte WHERE id = %s",
             (rejeitado,)) == [(None, "corrigido", "2", 99.5, "Rejeitado", "3" * 44)]
    assert indice(env, rejeitado)[0][:6] == (5, 2, "Novo", "1", 99.5, "RASCUNHO")

    for request in ({}, {"id": "3"}, {"id": -1}):
        velmar.expect(call(env, "cte.salvar", **request), "error", ID_OBRIGATORIO)


# --- child lists ----------------------------------------------------------------


@pytest.mark.parametrize("familia,membros,tipado,lidos", FAMILIAS,
                         ids=[f[0] + ("-cnpj" if i == 2 else "") for i, f in enumerate(FAMILIAS)])
def test_listas_filhas(env, familia, membros, tipado, lidos):
    cte_id = criar(env)
    outra = cte_row(env, idemp=2)
    alheio = q(env, f"INSERT INTO cte.{'cte_componente_valor' if familia == 'componente' else 'cte_' + familia}"
                    " (id_cte) VALUES (%s) RETURNING id", (outra,))[0][0]

    r = call(env, f"cte.{familia}.inserir", id_cte=cte_id, **membros)
    assert (r["status"], r["message"], list(r["data"])) == ("success", "", ["id"]), r
    novo = r["data"]["id"]
    r = call(env, f"cte.{familia}.listar", id_cte=cte_id)
    assert (r["status"], list(r["data"])) == ("success", ["items"]), r
    [item] = r["data"]["items"]
    assert list(item)[:2] == ["id", "id_cte"] and (item["id"], item["id_cte"]) == (novo, cte_id)
    assert {k: item[k] for k in list(item)[2:]} == lidos

    if tipado:  # a number where text is expected counts as empty: NULL into a NOT NULL column
        r = call(env, f"cte.{familia}.inserir", id_cte=cte_id, **dict(membros, **{tipado: 12}))
        velmar.expect(r, "error", velmar.banco_recusou("23502"))

    # Another company's CT-e: nothing listed, nothing inserted, its rows untouched.
    velmar.expect(call(env, f"cte.{familia}.listar", id_cte=outra), "success", "", {"items": []})
    r = call(env, f"cte.{familia}.inserir", id_cte=outra, **membros)
    assert (r["status"], r["message"]) == ("error", f"Falha ao inserir {'veículo' if familia == 'veiculo' else familia}")
    nao_encontrado = {"documento": "Documento", "veiculo": "Veículo", "condutor": "Condutor",
                      "componente": "Componente", "seguro": "Seguro"}[familia] + " não encontrado"
    velmar.expect(call(env, f"cte.{familia}.excluir", id=alheio), "error", nao_encontrado)
    r = call(env, f"cte.{familia}.inserir", id_cte=outra + 1000, **membros)
    velmar.expect(r, "error", velmar.banco_recusou("23503"))  # the foreign key, not the driver's text

    if familia == "documento":
        velmar.expect(call(env, "cte.documento.atualizar", id=novo, **dict(membros, numero="124", data_emissao="")),
                      "success", "")
        velmar.expect(call(env, "cte.documento.atualizar", id=alheio, **membros), "error", nao_encontrado)
        [item] = call(env, "cte.documento.listar", id_cte=cte_id)["data"]["items"]
        assert (item["numero"], item["data_emissao"]) == ("124", None)
        assert q(env, "SELECT numero FROM cte.cte_documento WHERE id = %s", (alheio,)) == [("",)]
    else:
        velmar.expect(call(env, f"cte.{familia}.atualizar", id=novo), "error",
                      f"Comando CTe não reconhecido: cte.{familia}.atualizar")

    velmar.expect(call(env, f"cte.{familia}.excluir", id=novo), "success", "")
    velmar.expect(call(env, f"cte.{familia}.excluir", id=novo), "error", nao_encontrado)  # unknown id
    assert call(env, f"cte.{familia}.listar", id_cte=cte_id)["data"]["items"] == []
    tabela = "cte_componente_valor" if familia == "componente" else "cte_" + familia
    assert q(env, f"SELECT count(*) FROM cte.{tabela} WHERE id = %s", (alheio,)) == [(1,)]


@pytest.mark.parametrize("situacao, status", [(2, "Autorizado"), (3, "Cancelado")])
def test_listas_filhas_de_cte_autorizado_nao_mudam(env, situacao, status):
    """What the authority holds stays as it holds it, lists included: every
    family's insert, update and delete is refused like "cte.salvar"."""
    cte_id = criar(env)
    q(env, "UPDATE cte.cte SET situacao = %s, status = %s WHERE id = %s", (situacao, status, cte_id))
    for familia, membros, _, _ in FAMILIAS:
        tabela = "cte_componente_valor" if familia == "componente" else "cte_" + familia
        filho = q(env, f"INSERT INTO cte.{tabela} (id_cte) VALUES (%s) RETURNING id", (cte_id,))[0][0]
        pedidos = [("inserir", dict(membros, id_cte=cte_id)), ("excluir", {"id": filho})]
        if familia == "documento":
            pedidos.append(("atualizar", dict(membros, id=filho)))
        for verbo, data in pedidos:
            velmar.expect(call(env, f"cte.{familia}.{verbo}", **data), "error",
                          "CT-e autorizado ou cancelado não pode ser alterado")
        assert q(env, f"SELECT id FROM cte.{tabela} WHERE id_cte = %s", (cte_id,)) == [(filho,)], familia
        q(env, f"DELETE FROM cte.{tabela} WHERE id = %s", (filho,))


def test_estrutura_so_pela_migracao(pg, migrated_template, server_binary):
    """A copy from before the insurer's CNPJ and the integer e-mail counter (the
    CT-e tables' first version, a boolean counter): the commands change no
    structure; the migration converts the counter once, values kept."""
    t = clone_when_free(pg, migrated_template)
    colunas = ("SELECT table_name, column_name, data_type, column_default, is_nullable"
               " FROM information_schema.columns WHERE table_schema = 'cte'"
               " AND column_name IN ('enviar_email', 'seguradora_cnpj') ORDER BY 1")
    try:
        velmar.sql(t, "ALTER TABLE cte.cte_seguro DROP COLUMN seguradora_cnpj")
        velmar.sql(t, "ALTER TABLE cte.cte ALTER COLUMN enviar_email DROP DEFAULT,"
                      " ALTER COLUMN enviar_email TYPE boolean USING enviar_email <> 0,"
                      " ALTER COLUMN enviar_email SET DEFAULT false")
        velmar.sql(t, "DELETE FROM sistema.schema_migrations WHERE version >= 25")
        antes = velmar.sql(t, colunas)
        assert antes == [("cte", "enviar_email", "boolean", "false", "NO")]
        sim = velmar.sql(t, "INSERT INTO cte.cte (idemp, enviar_email) VALUES (1, true) RETURNING id")[0][0]
        nao = velmar.sql(t, "INSERT INTO cte.cte (idemp) VALUES (1) RETURNING id")[0][0]
        srv = velmar.server_for(t, binary=server_binary)
        srv.start()
        try:
            c = velmar.sign_in(srv, t)
            assert velmar.call(c, "cte.buscar", {"id": sim})["data"]["cte"]["enviar_email"] is True
            assert velmar.call(c, "cte.seguro.listar", {"id_cte": sim})["status"] == "error"
            # an e-mail whose count could not be written is not sent
            velmar.expect(velmar.call(c, "cte.enviar_email", {"id": sim, "email": "a@b.c"}), "error",
                          "Contador de e-mails do CT-e indisponível. E-mail não enviado; atualize o banco deste"
                          " cliente (schema.atualizar).")
            c.close()
            assert velmar.sql(t, colunas) == antes
            for _ in range(2):
                assert migrate(srv, t)["status"] == "success"
                assert velmar.sql(t, "SELECT id, enviar_email FROM cte.cte ORDER BY id") == [(sim, 1), (nao, 0)]
                assert velmar.sql(t, colunas) == [
                    ("cte", "enviar_email", "integer", "0", "NO"),
                    ("cte_seguro", "seguradora_cnpj", "character varying", "''::character varying", "NO")]
            c = velmar.sign_in(srv, t)
            assert velmar.call(c, "cte.buscar", {"id": sim})["data"]["cte"]["enviar_email"] == 1
            assert velmar.call(c, "cte.seguro.listar", {"id_cte": sim})["status"] == "success"
            c.close()
        finally:
            srv.cleanup()
    finally:
        velmar.drop_tenant(pg, t)


def test_colunas_tipadas_sem_metadados_do_cte(make_server, fresh_tenant):
    """A server that met the tenant before its migration has no metadata for the
    CT-e tables: values are still converted to the migration's types."""
    srv = make_server(for_tenant=fresh_tenant)
    c = velmar.sign_in(srv, fresh_tenant)  # the first statements load the metadata, without cte
    assert migrate(srv, fresh_tenant)["status"] == "success"
    r = velmar.call(c, "cte.criar", dict(NUMERICOS, valor_total="1.234,56", tipo_servico="1"))
    velmar.expect(r, "success", "CT-e criado com sucesso")
    cte_id = r["data"]["id"]
    assert velmar.sql(fresh_tenant, "SELECT valor_total, tipo_servico FROM cte.cte WHERE id = %s",
                      (cte_id,)) == [(Decimal("1234.56"), 1)]
    r = velmar.call(c, "cte.componente.inserir", {"id_cte": cte_id, "nome": "FRETE", "valor": ""})
    velmar.expect(r, "error", velmar.banco_recusou("23502"))
    c.close()


# --- service check and dispatch ---------------------------------------------------


def test_status_servico_completa_o_pedido(env):
    q(env, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'segredo', operacional = 'true'"
           " WHERE cod = 1")
    try:
        env.stub.script("POST", VERIFICAR, ok({"cStat": 107, "xMotivo": "Serviço em operação"}, "Em operação"))
        r = call(env, "cte.status_servico", uf="RJ", tenant_id=99)
        velmar.expect(r, "success", "Em operação", {"cStat": 107, "xMotivo": "Serviço em operação"})
        body = env.stub.last("POST", VERIFICAR).json
        assert body == {"uf": "RJ", "tenant_id": 1, "cert_base64": "Q0VSVA==", "cert_senha": "segredo",
                        "cnpj": "11222333000181", "ambiente": 1}
        call(env, "cte.status_servico", ambiente=2)
        assert env.stub.last("POST", VERIFICAR).json["ambiente"] == 2
        # The debug line names the certificate's length, never the certificate or its password.
        log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in env.srv.logs_dir.glob("*_server.log"))
        assert "[CTe-DBG] ProxyTordix path=/cte/verificar-servico | CertLen=8 | UF=SP" in log
        assert "Q0VSVA==" not in log and "segredo" not in log
    finally:
        q(env, "UPDATE public.empresa SET cert_base64 = NULL, pwdcert = NULL WHERE cod = 1")

    # A session without a company: no company row, so environment 2 and no certificate.
    with env.srv.connect(timeout=15) as c:
        c.legacy_auth(env.t)
        velmar.expect(velmar.call(c, "cte.status_servico", {}, timeout=15), "success", "Em operação")
    assert env.stub.last("POST", VERIFICAR).json == {"tenant_id": 0, "ambiente": 2}

    env.stub.script("POST", VERIFICAR, ok(message="fora", status="error"))
    velmar.expect(call(env, "cte.status_servico"), "error", "fora")
    env.stub.script("POST", VERIFICAR, Answer(status=503, json={"status": "error", "detail": "manutenção"}))
    velmar.expect(call(env, "cte.status_servico"), "error", "Tordix HTTP 503: manutenção")
    env.stub.script("POST", VERIFICAR, Answer(body=""))
    velmar.expect(call(env, "cte.status_servico"), "error", "Resposta vazia ou inválida do Tordix")
    env.stub.script("POST", VERIFICAR, Answer(close=True))
    velmar.expect(call(env, "cte.status_servico"), "error", "Tordix indisponível")


def test_comando_desconhecido(env):
    for cmd in ("cte.Nada", "cte.enviar_sms", "cte.veiculo", "cte.seguro.atualizar"):
        velmar.expect(call(env, cmd), "error", "Comando CTe não reconhecido: " + cmd)
    velmar.expect(call(env, "CTE.LISTAR"), "success", "", {"items": [], "total": 0})
