"""Module "mdfe": CIOT back-end settings, operation data and CIOT generation
with its one-request-per-manifest guard (tables of the tenant migration)."""

import threading

import pytest

import velmar
from tordix_stub import Answer, ok
from mdfe_fixtures import GERAR, HASH, OPERACAO, config, dados, env, linha, manifesto, mdfe_env, q  # noqa: F401

call, expect = velmar.call, velmar.expect

FALHA_CONFIG = ("Não foi possível carregar/salvar a configuração CIOT. Confira os campos e a aplicação das migrações "
                "20260911_efrete_ciot.sql e 20260919_ciot_provider.sql.")


@pytest.fixture
def ciot(env):
    q(env, "TRUNCATE mdfe.efrete_config, mdfe.ciot_dados, mdfe.efrete_operacao")
    q(env, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', uf = 'MT', cnpj = '11222333000181' "
           "WHERE cod = 1")
    return env


def guarda(env, id_):
    return q(env, "SELECT estado, ciot FROM mdfe.efrete_operacao WHERE idemp = 1 AND idmdfe = %s", (id_,))


# --- settings ---------------------------------------------------------------------


def test_config_leitura_sem_linha_e_gravacao(ciot):
    expect(call(ciot.c, "mdfe.efrete_config_buscar", {}), "success", "",
           {"ambiente": "homologacao", "url": "", "provider": "acbr", "tem_hash_integrador": False,
            "tem_certificado": True})
    r = call(ciot.c, "mdfe.efrete_config_salvar", {"ambiente": "producao", "url": " HTTPS://efrete.test/api ",
                                                    "hash_integrador": HASH, "provider": " ACBR "})
    expect(r, "success", "Configuração CIOT salva.",
           {"ambiente": "producao", "url": "HTTPS://efrete.test/api", "provider": "acbr",
            "tem_hash_integrador": True, "tem_certificado": True})
    assert list(r["data"]) == ["ambiente", "url", "provider", "tem_hash_integrador", "tem_certificado"]

    # An empty hash keeps the stored one; the hash is never answered.
    r = call(ciot.c, "mdfe.efrete_config_salvar", {"provider": "acbr", "hash_integrador": ""})
    expect(r, "success", "Configuração CIOT salva.",
           {"ambiente": "homologacao", "url": "", "provider": "acbr", "tem_hash_integrador": True,
            "tem_certificado": True})
    assert q(ciot, "SELECT hash_integrador, usuario, senha FROM mdfe.efrete_config WHERE idemp = 1") == [
        (HASH, "", "")]
    assert HASH not in str(call(ciot.c, "mdfe.efrete_config_buscar", {}))

    q(ciot, "UPDATE public.empresa SET pwdcert = '' WHERE cod = 1")
    assert call(ciot.c, "mdfe.efrete_config_buscar", {})["data"]["tem_certificado"] is False


@pytest.mark.parametrize("pedido", [
    {"ambiente": "Producao", "provider": "antt"},
    {"ambiente": " producao", "provider": "antt"},
    {"provider": "outro"},
    {"provider": "antt", "url": "http://efrete.test"},
    {"provider": "antt", "url": "https://efrete.test/api?token=1"},
    {"provider": "antt", "url": "https://user@efrete.test"},
    {"provider": "antt", "url": "https://efrete.test/#x"},
    {"provider": "antt", "url": "https://" + "a" * 2041},
    {"provider": "antt", "hash_integrador": "h" * 1025},
    {"provider": "acbr"},  # no hash sent and none stored
    {},
])
def test_config_recusas(ciot, pedido):
    expect(call(ciot.c, "mdfe.efrete_config_salvar", pedido), "error", FALHA_CONFIG)
    assert q(ciot, "SELECT count(*) FROM mdfe.efrete_config") == [(0,)]


def test_config_limites_aceitos(ciot):
    r = call(ciot.c, "mdfe.efrete_config_salvar", {"provider": "auto", "url": "https://" + "a" * 2040,
                                                    "hash_integrador": "h" * 1024})
    assert r["status"] == "success", r


# --- operation data ----------------------------------------------------------------


def test_dados_gravar_e_ler(ciot):
    id_ = manifesto(ciot, status="L")
    expect(call(ciot.c, "mdfe.ciot_dados_buscar", {"id": id_}), "success", "", {"operacao": {}})
    expect(call(ciot.c, "mdfe.ciot_dados_salvar", {"id": str(id_), "operacao": OPERACAO}), "success", "",
           {"operacao": OPERACAO})
    outra = dict(OPERACAO, transporte="proprio")
    call(ciot.c, "mdfe.ciot_dados_salvar", {"id": id_, "operacao": outra})
    q(ciot, "UPDATE mdfe.mdfe SET status = 'A', cstat = 100 WHERE id = %s", (id_,))
    expect(call(ciot.c, "mdfe.ciot_dados_buscar", {"id": id_}), "success", "", {"operacao": outra})


def test_dados_tamanho_limite(ciot):
    id_ = manifesto(ciot, status="L")
    vazio = len('{"transporte":"proprio","x":""}')
    no_limite = {"transporte": "proprio", "x": "a" * (262144 - vazio)}
    assert call(ciot.c, "mdfe.ciot_dados_salvar", {"id": id_, "operacao": no_limite})["status"] == "success"
    acima = {"transporte": "proprio", "x": "a" * (262145 - vazio)}
    expect(call(ciot.c, "mdfe.ciot_dados_salvar", {"id": id_, "operacao": acima}, timeout=15), "error",
           "Dados da operação inválidos.")


@pytest.mark.parametrize("cols, pedido, message", [
    (dict(status="L"), {"id": 0, "operacao": OPERACAO}, "Selecione a empresa e salve o MDF-e."),
    (dict(status="L", idemp=2), {"operacao": OPERACAO}, "MDF-e não encontrado nesta empresa."),
    (dict(status="A", cstat=100), {"operacao": OPERACAO},
     "Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado."),
    (dict(status="L", rodo_ciot="123456789012"), {"operacao": OPERACAO},
     "Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado."),
    (dict(status="L"), {}, "Dados da operação obrigatórios."),
    (dict(status="L"), {"operacao": None}, "Dados da operação obrigatórios."),
    (dict(status="L"), {"operacao": [OPERACAO]}, "Dados da operação inválidos."),
    (dict(status="L"), {"operacao": "{}"}, "Dados da operação inválidos."),
    (dict(status="L"), {"operacao": {"transporte": "Proprio"}}, "Selecione transporte próprio ou contratado."),
    (dict(status="L"), {"operacao": {}}, "Selecione transporte próprio ou contratado."),
])
def test_dados_recusas(ciot, cols, pedido, message):
    id_ = manifesto(ciot, **cols)
    expect(call(ciot.c, "mdfe.ciot_dados_salvar", dict({"id": id_}, **pedido)), "error", message)
    assert q(ciot, "SELECT count(*) FROM mdfe.ciot_dados") == [(0,)]


# --- generation ------------------------------------------------------------------


def rascunho(env, **cols):
    cols = dict(dict(status="L", cstat=0, ide_modal=1, ide_nmdf=5), **cols)
    return manifesto(env, **cols)


def test_gerar_fluxo_completo(ciot):
    env = ciot
    config(env)
    muncp = q(env, "INSERT INTO geral.muncp (cod, codest, nome) VALUES (4106902, 'PR', 'Curitiba') RETURNING id")[0][0]
    id_ = rascunho(env)
    q(env, "INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf) VALUES (%s, 'Joao', '1')", (id_,))
    viagens = [
        {"origem": "5103403", "destino": f" {muncp} "},
        {"origem": "Cuiabá", "destino": str(muncp).zfill(7)},
        {"origem": 5103403, "valor": 1},
        {"origem": " 99999 ", "destino": None},
    ]
    dados(env, id_, dict(OPERACAO, viagens=viagens))
    env.stub.script("POST", GERAR, ok({"ciot": "123456789012", "protocolo": "P9"}, "Gerado"))

    expect(call(env.c, "mdfe.gerar_ciot", {"id": id_}), "success", "CIOT gerado e salvo no MDF-e.",
           {"ciot": "123456789012", "protocolo": "P9"})
    body = env.stub.last("POST", GERAR).json
    assert list(body)[:5] == ["efrete", "provider", "documento", "operacao", "mdfe_id"]
    assert body["efrete"] == {"ambiente": "producao", "url": "https://efrete.test/api", "hash_integrador": HASH,
                              "provider": "acbr"}
    assert (body["provider"], body["mdfe_id"], body["tenant_id"], body["cert_base64"]) == ("acbr", id_, 1, "Q0VSVA==")
    assert body["documento"]["mdfe"]["id"] == id_ and body["documento"]["condutores"][0]["nome"] == "Joao"
    assert list(body["documento"])[1:] == ["condutores", "reboques", "nfe_list", "cte_list", "cte_detalhes",
                                           "nf_list", "percurso", "parcelas", "componentes"]
    assert body["operacao"]["viagens"] == [
        {"origem": "5103403", "destino": "4106902"},
        {"origem": "Cuiabá", "destino": "4106902"},
        {"origem": "", "valor": 1, "destino": ""},
        {"origem": "99999", "destino": ""},
    ]
    assert body["operacao"]["contratado"] == OPERACAO["contratado"]
    assert linha(env, id_, "rodo_ciot") == ("123456789012",)
    assert guarda(env, id_) == [("gerado", "123456789012")]

    # From now on the stored code is the answer, without a call.
    expect(call(env.c, "mdfe.gerar_ciot", {"id": id_}), "success", "", {"ciot": "123456789012"})
    assert env.stub.count("POST", GERAR) == 1


@pytest.mark.parametrize("cols, preparo, message", [
    (dict(status="L", idemp=2), None, "MDF-e não encontrado nesta empresa."),
    (dict(status="A", cstat=100), None, "Gere o CIOT em um MDF-e rodoviário em rascunho."),
    (dict(status="L", cstat=100), None, "Gere o CIOT em um MDF-e rodoviário em rascunho."),
    (dict(status="L", ide_modal=2), None, "Gere o CIOT em um MDF-e rodoviário em rascunho."),
    (dict(status=None), None, "Gere o CIOT em um MDF-e rodoviário em rascunho."),
    (dict(), "UPDATE public.empresa SET pwdcert = NULL WHERE cod = 1",
     "Cadastre o certificado digital A1 da empresa antes de gerar o CIOT."),
    (dict(), "DELETE FROM mdfe.efrete_config",
     "Configure o backend CIOT para esta empresa (Fiscal → Configuração CIOT)."),
    (dict(), "UPDATE mdfe.efrete_config SET hash_integrador = '  '",
     "Configure o Hash do Integrador eFrete para esta empresa (Fiscal → Configuração CIOT)."),
    (dict(), "DELETE FROM mdfe.ciot_dados", "Preencha os dados da operação CIOT."),
    (dict(), "INSERT INTO mdfe.efrete_operacao (idemp, idmdfe) SELECT 1, max(id) FROM mdfe.mdfe",
     "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Aguarde ou consulte o status da "
     "operação antes de tentar novamente."),
])
def test_gerar_recusas_sem_chamada(ciot, cols, preparo, message):
    config(ciot)
    id_ = rascunho(ciot, **cols)
    dados(ciot, id_)
    if preparo:
        q(ciot, preparo)
    expect(call(ciot.c, "mdfe.gerar_ciot", {"id": id_}), "error", message)
    assert ciot.stub.count("POST", GERAR) == 0
    assert linha(ciot, id_, "rodo_ciot") == (None,)


def test_gerar_sem_id_e_provider_sem_hash(ciot):
    expect(call(ciot.c, "mdfe.gerar_ciot", {}), "error", "Salve o MDF-e e selecione a empresa antes de gerar o CIOT.")
    config(ciot, provider="antt", hash_="")  # only "acbr" needs the hash
    id_ = rascunho(ciot)
    dados(ciot, id_)
    ciot.stub.script("POST", GERAR, ok({"ciot": "000000000001"}))
    r = call(ciot.c, "mdfe.gerar_ciot", {"id": str(id_)})  # a text id reaches the detail as well
    assert r["status"] == "success", r
    assert ciot.stub.last("POST", GERAR).json["documento"]["mdfe"]["id"] == id_


@pytest.mark.parametrize("answer, message, guarda_depois, nova_chamada", [
    (Answer(json={"status": "error", "message": "Portal fora", "data": {"request_sent": False}}), "Portal fora",
     [], True),
    (Answer(status=503, json={"status": "error", "message": "Indisponível"}), "Tordix HTTP 503: Indisponível",
     [], True),
    (Answer(json={"status": "error", "message": "Sem retorno", "data": {"request_sent": True}}), "Sem retorno",
     [("pendente", "")], False),
    (Answer(json={"status": "error", "message": "Sem retorno", "data": {"request_sent": "true"}}), "Sem retorno",
     [], True),
    (ok({"ciot": "12345678901"}, "Gerado"), "Retorno sem CIOT válido; consulte a operação no portal CIOT.",
     [("pendente", "")], False),
    (ok({"ciot": "12345678901A"}, "Gerado"), "CIOT inválido no retorno do serviço.", [("pendente", "")], False),
    (ok({}, "Gerado"), "Retorno sem CIOT válido; consulte a operação no portal CIOT.", [("pendente", "")], False),
])
def test_gerar_falhas_e_guarda(ciot, answer, message, guarda_depois, nova_chamada):
    config(ciot)
    id_ = rascunho(ciot)
    dados(ciot, id_)
    ciot.stub.script("POST", GERAR, answer)
    r = call(ciot.c, "mdfe.gerar_ciot", {"id": id_})
    assert (r["status"], r["message"]) == ("error", message), r
    if answer.json and answer.json.get("data"):
        assert r["data"] == answer.json["data"]  # the service's data stays in the reply
    assert guarda(ciot, id_) == guarda_depois
    assert linha(ciot, id_, "rodo_ciot") == (None,)

    r = call(ciot.c, "mdfe.gerar_ciot", {"id": id_})
    assert ciot.stub.count("POST", GERAR) == (2 if nova_chamada else 1)
    if not nova_chamada:
        assert r["message"].startswith("Existe uma solicitação de CIOT em andamento"), r


def test_gerar_manifesto_alterado_durante_a_chamada(ciot):
    config(ciot)
    id_ = rascunho(ciot)
    dados(ciot, id_)
    ciot.stub.script("POST", GERAR, Answer(json={"status": "ok", "message": "", "data": {"ciot": "123456789012"}},
                                           delay=1.0))
    result = {}
    t = threading.Thread(target=lambda: result.update(r=call(ciot.c, "mdfe.gerar_ciot", {"id": id_}, timeout=15)))
    t.start()
    ciot.stub.wait_for(1, "POST", GERAR)
    q(ciot, "UPDATE mdfe.mdfe SET status = 'A', cstat = 100 WHERE id = %s", (id_,))
    t.join()
    expect(result["r"], "error", "CIOT gerado, mas o MDF-e foi alterado. Consulte a operação antes de continuar.",
           {"ciot": "123456789012"})
    assert guarda(ciot, id_) == [("gerado", "123456789012")]  # the code is kept for the operator
    assert linha(ciot, id_, "rodo_ciot") == (None,)


def test_hash_fora_de_logs_e_auditoria(ciot):
    """The integrator hash goes to the fiscal service and nowhere else."""
    call(ciot.c, "mdfe.efrete_config_salvar", {"provider": "acbr", "hash_integrador": HASH})
    id_ = rascunho(ciot)
    dados(ciot, id_)
    ciot.stub.script("POST", GERAR, ok({"ciot": "123456789012"}))
    assert call(ciot.c, "mdfe.gerar_ciot", {"id": id_})["status"] == "success"
    assert ciot.stub.last("POST", GERAR).json["efrete"]["hash_integrador"] == HASH

    logs = "".join(p.read_text(errors="replace") for p in ciot.srv.logs_dir.rglob("*") if p.is_file())
    assert HASH not in logs
    audit = q(ciot, "SELECT count(*) FROM auditoria.evento WHERE CAST(evento.* AS text) LIKE %s", (f"%{HASH}%",))
    assert audit == [(0,)]


def test_gerar_concorrente_uma_chamada(ciot):
    """Two generations of one manifest at once: one reaches the service."""
    config(ciot)
    id_ = rascunho(ciot)
    dados(ciot, id_)
    ciot.stub.script("POST", GERAR, Answer(json={"status": "ok", "message": "", "data": {"ciot": "123456789012"}},
                                           delay=3))  # long enough for both to be under way on a busy machine
    outro = velmar.sign_in(ciot.srv, ciot.tenant)
    try:
        replies = []
        threads = [threading.Thread(target=lambda c=c: replies.append(
            call(c, "mdfe.gerar_ciot", {"id": id_}, timeout=15))) for c in (ciot.c, outro)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        outro.close()
    assert ciot.stub.count("POST", GERAR) == 1
    assert sorted(r["status"] for r in replies) == ["error", "success"], replies
    recusa = next(r for r in replies if r["status"] == "error")
    assert recusa["message"].startswith("Existe uma solicitação de CIOT em andamento"), recusa
    assert linha(ciot, id_, "rodo_ciot") == ("123456789012",)


def test_gerar_codigo_existente_sem_chamada(ciot):
    """A stored code is the answer in any status, before settings or guard are looked at."""
    id_ = rascunho(ciot, status="A", cstat=100, rodo_ciot=" 123456789012 ")
    expect(call(ciot.c, "mdfe.gerar_ciot", {"id": id_}), "success", "", {"ciot": "123456789012"})
    assert ciot.stub.count("POST", GERAR) == 0 and guarda(ciot, id_) == []
