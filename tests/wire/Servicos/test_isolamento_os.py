"""Service orders, their workflow, photos and attachments against a hostile
client of another company and another tenant; the fiscal XML cache and
folders per tenant; stored-file size bounds; purchase-order and model writes
that change nothing. Effects are read back from PostgreSQL and the disk."""

import base64
import time
from types import SimpleNamespace

import pytest

import wf_fixtures as wf
from acesso_fixtures import add_user, grant, md5
from isolamento_fixtures import entrar, iso, iso_env, marca, one, q  # noqa: F401  (fixtures)
from nfe_eventos_fixtures import CHAVE, nfeproc
from velmar import call, expect

NAO_ENCONTRADA = "OS não encontrada"


def b64(raw):
    return base64.b64encode(raw).decode()


def processo(tenant, codemp):
    """A model of `codemp` with two stages, a field, a transition, a component,
    and an order of `codemp` whose instance has an attachment with content,
    an event, an answer and a pending approval."""
    t = SimpleNamespace(tenant=tenant)
    m = wf.modelo(t, f"Modelo {marca()}", codemp=codemp)
    s1, s2 = wf.etapa(t, m, "Entrada", 1), wf.etapa(t, m, "Saída", 2)
    campo = wf.campo(t, s1, "Estado", 1)
    tr = wf.transicao(t, s1, s2, "Sair")
    os_ = wf.ordem_servico(t, codemp=codemp)
    inst = wf.instancia(t, os_, m, s2)
    wf.q(t, "UPDATE servico.os SET idwf_instancia = %s, idwf_modelo = %s WHERE cod = %s", inst, m, os_)
    anexo = wf.one(t, "INSERT INTO workflow.anexo (idinstancia, tipo, nome, dados) VALUES (%s, 'foto', 'laudo.jpg',"
                      " 'segredo'::bytea) RETURNING id", inst)
    wf.q(t, "INSERT INTO workflow.evento (idinstancia, tipo, titulo) VALUES (%s, 'comentario', 'interno')", inst)
    wf.q(t, "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) VALUES (%s, %s, 'ok')", inst, campo)
    aprov = wf.one(t, "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES (%s, %s, 'pendente')"
                      " RETURNING id", inst, tr)
    comp = wf.one(t, "INSERT INTO workflow.componente (codemp, nome) VALUES (%s, 'Kit') RETURNING id", codemp)
    livre = wf.ordem_servico(t, codemp=codemp)  # an order without instance
    return SimpleNamespace(m=m, s1=s1, s2=s2, campo=campo, tr=tr, os=os_, inst=inst, anexo=anexo, aprov=aprov,
                           comp=comp, livre=livre)


def fotografia(tenant):
    """Every row the workflow commands could touch, to compare before and after."""
    tabelas = ["workflow.modelo", "workflow.modelo_versao", "workflow.etapa", "workflow.transicao",
               "workflow.checklist", "workflow.instancia", "workflow.instancia_estado", "workflow.evento",
               "workflow.resposta", "workflow.aprovacao", "workflow.anexo", "workflow.componente"]
    rows = {t: q(tenant, f"SELECT * FROM {t} ORDER BY id") for t in tabelas}
    rows["os"] = q(tenant, "SELECT cod, staos, idwf_instancia FROM servico.os ORDER BY cod")
    return rows


# --- workflow of another company's orders and models --------------------------------


@pytest.mark.parametrize("sessao", ["login", "pdv"])
def test_workflow_de_outra_empresa_recusado_sem_efeito(iso, sessao):
    c = getattr(iso, sessao)
    alheio = processo(iso.a, iso.outra)
    proprio = processo(iso.a, 1)
    recusas = [
        ("os_anexo.buscar", {"id": alheio.anexo}, "Anexo não encontrado"),
        ("os_anexo.listar", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("os_anexo.salvar", {"idos": alheio.os, "dados_base64": b64(b"x")}, NAO_ENCONTRADA),
        ("os_anexo.excluir", {"id": alheio.anexo}, "Anexo não encontrado"),
        ("os_timeline.listar", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("os_timeline.inserir", {"idos": alheio.os, "titulo": "x"}, NAO_ENCONTRADA),
        ("os_workflow.aprovacao.listar", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("os_workflow.aprovacao.responder", {"id": alheio.aprov, "status": "aprovado"}, "Aprovação não encontrada"),
        ("os_workflow.resposta.salvar", {"idos": alheio.os, "idchecklist": alheio.campo, "valor_texto": "x"},
         NAO_ENCONTRADA),
        ("os_workflow.transicao.executar", {"idos": alheio.os, "idtransicao": alheio.tr}, NAO_ENCONTRADA),
        ("os_workflow.transicao.executar", {"idos": proprio.os, "idtransicao": alheio.tr},
         "Transição não encontrada"),
        ("os_workflow.transicao.listar", {"idetapa_origem": alheio.s1}, "Etapa não encontrada"),
        ("os_workflow.transicao.salvar", {"id": alheio.tr, "label": "x"}, "Transição não encontrada"),
        ("os_workflow.transicao.salvar", {"idetapa_origem": alheio.s1, "label": "x"}, "Etapa não encontrada"),
        ("os_workflow.transicao.excluir", {"id": alheio.tr}, "Transição não encontrada"),
        ("os_workflow.iniciar", {"idos": alheio.livre, "idmodelo": proprio.m}, NAO_ENCONTRADA),
        ("os_workflow.iniciar", {"idos": proprio.livre, "idmodelo": alheio.m}, "Modelo não encontrado"),
        ("workflow.runtime", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("workflow.avancar", {"idos": alheio.os, "idtransicao": alheio.tr}, NAO_ENCONTRADA),
        ("workflow.retroceder", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("workflow.debug", {"idos": alheio.os}, NAO_ENCONTRADA),
        ("os_render.render", {"idinstancia": alheio.inst}, "Instância de workflow não encontrada"),
        ("os_render.preview", {"idmodelo": alheio.m}, "Modelo não encontrado"),
        ("os_render.publicar", {"idmodelo": alheio.m}, "Modelo não encontrado"),
        ("os_modelo.salvar", {"id": alheio.m, "nome": "x"}, "Modelo não encontrado"),
        ("os_modelo.excluir", {"id": alheio.m}, "Modelo não encontrado"),
        ("os_modelo_etapa.listar", {"idmodelo": alheio.m}, "Modelo não encontrado"),
        ("os_modelo_etapa.excluir", {"id": alheio.s2}, "Etapa não encontrada"),
        ("os_checklist.listar", {"idetapa": alheio.s1}, "Etapa não encontrada"),
        ("os_checklist.salvar", {"id": alheio.campo, "nome": "x"}, "Item não encontrado"),
        ("os_checklist_regra.listar", {"idchecklist": alheio.campo}, "Item não encontrado"),
        ("os_componente.buscar", {"id": alheio.comp}, "Componente não encontrado"),
        ("os_componente.aplicar", {"idcomp": proprio.comp, "idetapa": alheio.s1}, "Etapa não encontrada"),
    ]
    antes = fotografia(iso.a)
    for command, data, message in recusas:
        r = call(c, command, data)
        assert (command, r["status"], r["message"]) == (command, "error", message), r
        assert "segredo" not in str(r) and "c2VncmVkbw" not in str(r)
    assert fotografia(iso.a) == antes

    # The user's own company answers, and so does company 2, entered through the group.
    irma = processo(iso.a, 2)
    assert call(c, "os_anexo.buscar", {"id": proprio.anexo})["data"]["anexo"]["dados_base64"] == b64(b"segredo")
    expect(call(c, "os_workflow.aprovacao.responder", {"id": proprio.aprov, "status": "aprovado"}), "success",
           "Aprovado com sucesso")
    assert one(iso.a, "SELECT status FROM workflow.aprovacao WHERE id = %s", proprio.aprov) == "aprovado"
    assert [e["titulo"] for e in call(c, "os_timeline.listar", {"idos": irma.os})["data"]["eventos"]] == ["interno"]


# --- customers of other companies -------------------------------------------------------

CLIENTE_NAO = "Cliente não encontrado"


@pytest.fixture(scope="module")
def clientes(iso):
    """Company 3's unshared customer 9301 (with a phone row) and shared 9302;
    9303 of no company; 9201 of company 2; 9101 of company 1."""
    q(iso.a, "INSERT INTO geral.clientes (cod, codemp, cmpemp, nome, cpf) VALUES"
             " (9301, %s, false, 'Cliente Reservado', '39053344705'), (9302, %s, true, 'Cliente Comum', ''),"
             " (9303, 0, false, 'Cliente Geral', ''), (9201, 2, false, 'Cliente da Filial', ''),"
             " (9101, 1, false, 'Cliente da Matriz', '')", iso.outra, iso.outra)
    q(iso.a, "INSERT INTO geral.clientestel (codcli, dddtel, numtel, email) VALUES"
             " (9301, '11', '5559301', 'reservado@x.com')")
    return iso


@pytest.mark.parametrize("sessao", ["login", "pdv"])
def test_os_so_com_cliente_que_a_sessao_pode_usar(clientes, sessao):
    iso = clientes
    c = getattr(iso, sessao)
    propria = one(iso.a, "INSERT INTO servico.os (codemp, staos, eqp_dsc, codcli) VALUES (1, 'A', 'Própria', 9101)"
                         " RETURNING cod")
    antes = q(iso.a, "SELECT cod, codcli, eqp_dsc FROM servico.os ORDER BY cod")
    for command, data in (("os.novo", {"eqp_dsc": "Betoneira"}),
                          ("os.alterar", {"cod": propria, "eqp_dsc": "Betoneira"})):
        for codcli in (9301, 99999999):  # another company's unshared customer; no customer at all
            expect(call(c, command, dict(data, codcli=codcli)), "error", CLIENTE_NAO, {})
    assert q(iso.a, "SELECT cod, codcli, eqp_dsc FROM servico.os ORDER BY cod") == antes

    # Shared, of no company, of the session's company, of a company the user may enter.
    for codcli, nome in ((9302, "Cliente Comum"), (9303, "Cliente Geral"), (9101, "Cliente da Matriz"),
                         (9201, "Cliente da Filial")):
        r = call(c, "os.novo", eqp_dsc="Betoneira", codcli=codcli)
        expect(r, "success", "OS criada com sucesso")
        cod = r["data"]["cod"]
        assert one(iso.a, "SELECT codcli FROM servico.os WHERE cod = %s", cod) == codcli
        assert call(c, "os.obter", cod=cod)["data"]["os"]["cliente_nome"] == nome
        expect(call(c, "os.alterar", cod=propria, eqp_dsc="Betoneira", codcli=codcli), "success",
               "OS atualizada com sucesso", {"cod": propria})
        assert one(iso.a, "SELECT codcli FROM servico.os WHERE cod = %s", propria) == codcli


def test_os_antiga_com_cliente_alheio_nao_mostra_o_cliente(clientes):
    """An order written before customers were checked, naming company 3's
    unshared customer: the order answers, its customer's data does not."""
    iso = clientes
    antiga = one(iso.a, "INSERT INTO servico.os (codemp, staos, eqp_dsc, codcli) VALUES (1, 'A', 'Antiga', 9301)"
                        " RETURNING cod")
    for c in (iso.login, iso.pdv):
        o = call(c, "os.obter", cod=antiga)["data"]["os"]
        assert (o["codcli"], o["cliente_nome"], o["cliente_cpf"], o["cliente_fone"], o["cliente_fone2"],
                o["cliente_email"]) == (9301, "", "", "", "", ""), o
        r = call(c, "os.listar", codcli=9301)
        assert [(i["cod"], i["cliente_nome"]) for i in r["data"]["items"]] == [(antiga, "")], r
        for busca in ("Reservado", "390.533", "39053344705"):
            r = call(c, "os.listar", busca=busca)
            assert (r["status"], r["data"]["items"]) == ("success", []), (busca, r)
        assert "Reservado" not in str(call(c, "os.listar", limite=200))
    # A user who may enter company 3 sees it.
    gerente = add_user(iso.a, "gerente3", md5("gerente3"))
    grant(iso.a, gerente, 1)
    grant(iso.a, gerente, iso.outra)
    c = entrar(iso.server, iso.a, "auth.login", "gerente3", "gerente3")
    try:
        o = call(c, "os.obter", cod=antiga)["data"]["os"]
        assert (o["cliente_nome"], o["cliente_cpf"], o["cliente_fone"]) == \
            ("Cliente Reservado", "39053344705", "115559301"), o
        r = call(c, "os.listar", busca="Reservado")
        assert [i["cod"] for i in r["data"]["items"]] == [antiga], r
    finally:
        c.close()


# --- photo history by serial number ---------------------------------------------------


def test_historico_por_serie_so_das_empresas_permitidas(iso):
    serie = f"SN-{marca()}"
    ordens = {}
    for codemp, dia in ((1, "2026-01-01"), (2, "2026-01-02"), (iso.outra, "2026-01-03")):
        ordens[codemp] = one(iso.a, "INSERT INTO servico.os (codemp, staos, eqp_serieplc, dtalnc) VALUES"
                                    " (%s, 'A', %s, %s) RETURNING cod", codemp, serie, dia)
        q(iso.a, "INSERT INTO servico.os_foto (idos, caminho_hd, caminho_thumb) VALUES (%s, 'x/hd', 'x/th')",
          ordens[codemp])
    for c in (iso.login, iso.pdv):
        r = call(c, "os_foto.historico", {"eqp_serieplc": serie})
        assert r["status"] == "success", r
        assert [h["idos"] for h in r["data"]["historico"]] == [ordens[2], ordens[1]]
        assert all(len(h["fotos"]) == 1 for h in r["data"]["historico"])
    # Only another company's orders: an empty history, as for an unknown serial.
    so_alheia = f"SN-{marca()}"
    q(iso.a, "INSERT INTO servico.os (codemp, staos, eqp_serieplc) VALUES (%s, 'A', %s)", iso.outra, so_alheia)
    assert call(iso.login, "os_foto.historico", {"eqp_serieplc": so_alheia})["data"]["historico"] == []


# --- fiscal XML: cache and folders per tenant ------------------------------------------


def nfe(tenant, nfe_id, **cols):
    cols = dict({"id": nfe_id, "idemp": 1, "tpamb": 2, "mod": "55", "serie": 1, "nnf": nfe_id % 100000,
                 "situacao": "Autorizada", "status": "A"}, **cols)
    q(tenant, f"INSERT INTO nfe.nfe ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))})",
      *cols.values())


def obter(c, nfe_id, **extra):
    return call(c, "nfe.obterxml", dict({"nfe_id": nfe_id}, **extra), timeout=30)


def test_cache_de_xml_por_tenant(iso):
    base = 900000 + int(time.time() * 1000) % 90000
    xml_a, xml_b = nfeproc(nprot="135260000000001"), nfeproc(nprot="135260000000002")
    # Tenant A's document, read twice: the second answer comes from memory.
    nfe(iso.a, base, nfexml=xml_a)
    assert [obter(iso.adm_a, base)["data"]["origem"] for _ in range(2)] == ["Banco", "Cache"]
    # Tenant B has no document of that id: not found, never A's cached XML.
    r = obter(iso.adm_b, base)
    assert r["status"] == "error" and xml_a not in str(r), r
    # Its own document of that id is its own XML.
    nfe(iso.b, base, nfexml=xml_b)
    r = obter(iso.adm_b, base)
    assert (r["data"]["origem"], r["data"]["xml"]) == ("Banco", xml_b)
    assert obter(iso.adm_a, base)["data"]["xml"] == xml_a

    # A failed search of tenant B leaves no negative entry over tenant A's document.
    nfe(iso.b, base + 1)
    for _ in range(2):
        assert obter(iso.adm_b, base + 1)["status"] == "error"
    nfe(iso.a, base + 1, nfexml=xml_a)
    assert obter(iso.adm_a, base + 1)["data"]["origem"] == "Banco"


def test_pasta_de_xml_por_tenant(iso):
    chave = CHAVE[:-6] + f"{int(time.time()) % 1000000:06d}"
    pasta_a = iso.xmldir / iso.a["db"] / "notas"
    pasta_a.mkdir(parents=True, exist_ok=True)
    (pasta_a / "nota.xml").write_text(nfeproc(chave=chave))
    (iso.xmldir / "notas").mkdir(exist_ok=True)
    (iso.xmldir / "notas" / "comum.xml").write_text(nfeproc(chave=chave))
    base = 800000 + int(time.time() * 1000) % 90000
    nfe(iso.a, base, idnfe=chave, situacao="Transmitida")
    # Tenant A finds its own file; tenant B, holding a document of the same
    # key, finds nothing under the same name, nor by climbing into A's folder,
    # and the shared root is searched by no one (one document per attempt:
    # a failed search is remembered).
    assert obter(iso.adm_a, base, disco_dir="notas")["data"]["origem"] == "Disco"
    for i, disco_dir in enumerate(("notas", f"../{iso.a['db']}/notas", ".", iso.a["db"] + "/notas")):
        nfe(iso.b, base + i, idnfe=chave, situacao="Transmitida")
        r = obter(iso.adm_b, base + i, disco_dir=disco_dir)
        assert r["status"] == "error", (disco_dir, r)
        assert one(iso.b, "SELECT nfexml FROM nfe.nfe WHERE id = %s", base + i) is None


def test_fotos_na_pasta_do_tenant(iso):
    for c, tenant in ((iso.adm_a, iso.a), (iso.adm_b, iso.b)):
        idos = one(tenant, "INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod")
        r = call(c, "os_foto.salvar", {"idos": idos, "hd_dados": b64(b"hd"), "thumb_dados": b64(b"th")})
        expect(r, "success", "Foto salva com sucesso")
        assert r["data"]["caminho_hd"].startswith(tenant["db"] + "/")
        assert (iso.storage / r["data"]["caminho_hd"]).read_bytes() == b"hd"
        assert one(tenant, "SELECT caminho_thumb FROM servico.os_foto WHERE id = %s", r["data"]["id"]) == \
            r["data"]["caminho_thumb"]


def test_caminho_na_pasta_de_outro_tenant_recusado(iso):
    # Tenant B's photo and signature, on disk under B's folder.
    os_b = one(iso.b, "INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod")
    foto_b = call(iso.adm_b, "os_foto.salvar", {"idos": os_b, "hd_dados": b64(b"hd-b"), "thumb_dados": b64(b"th-b")})
    expect(foto_b, "success", "Foto salva com sucesso")
    foto_b = foto_b["data"]
    expect(call(iso.adm_b, "os_foto.salvar_assinatura", {"idos": os_b, "tipo": "cliente", "dados": b64(b"ass-b")}),
           "success", "Assinatura salva")
    assinatura_b = one(iso.b, "SELECT caminho FROM servico.os_assinatura WHERE idos = %s", os_b)
    # Tenant A's rows made to point there.
    serie = f"SN-{marca()}"
    os_a = one(iso.a, "INSERT INTO servico.os (codemp, staos, eqp_serieplc) VALUES (1, 'A', %s) RETURNING cod", serie)
    foto_a = one(iso.a, "INSERT INTO servico.os_foto (idos, caminho_hd, caminho_thumb, caminho_original)"
                        " VALUES (%s, %s, %s, %s) RETURNING id",
                 os_a, foto_b["caminho_hd"], foto_b["caminho_thumb"], foto_b["caminho_hd"])
    q(iso.a, "INSERT INTO servico.os_assinatura (idos, tipo, caminho) VALUES (%s, 'cliente', %s)", os_a, assinatura_b)

    for versao, caminho in (("hd", foto_b["caminho_hd"]), ("thumb", foto_b["caminho_thumb"])):
        expect(call(iso.adm_a, "os_foto.obter", {"id": foto_a, "versao": versao}), "error",
               f"os_foto.obter: Storage: caminho inválido: {caminho}")
    expect(call(iso.adm_a, "os_foto.obter_assinatura", {"idos": os_a, "tipo": "cliente"}), "error",
           f"os_foto.obter_assinatura: Storage: caminho inválido: {assinatura_b}")
    r = call(iso.adm_a, "os_foto.historico", {"eqp_serieplc": serie})
    assert [f["thumb_dados"] for h in r["data"]["historico"] for f in h["fotos"]] == [""], r
    expect(call(iso.adm_a, "os_foto.excluir", {"id": foto_a}), "success", "Foto excluída")
    # B's files stay, and B still reads them.
    for caminho, conteudo in ((foto_b["caminho_hd"], b"hd-b"), (foto_b["caminho_thumb"], b"th-b"),
                              (assinatura_b, b"ass-b")):
        assert (iso.storage / caminho).read_bytes() == conteudo
    assert call(iso.adm_b, "os_foto.obter", {"id": foto_b["id"], "versao": "hd"})["data"]["dados"] == b64(b"hd-b")

    # A path of the older flat layout (no tenant folder) still loads.
    antigo = f"001/2025/06/os/{os_a:08d}/hd/antigo.webp"
    (iso.storage / antigo).parent.mkdir(parents=True)
    (iso.storage / antigo).write_bytes(b"antigo")
    foto_antiga = one(iso.a, "INSERT INTO servico.os_foto (idos, caminho_hd, caminho_thumb) VALUES (%s, %s, %s)"
                             " RETURNING id", os_a, antigo, antigo)
    r = call(iso.adm_a, "os_foto.obter", {"id": foto_antiga, "versao": "hd"})
    assert (r["status"], r["data"]["dados"]) == ("success", b64(b"antigo")), r


# --- size bounds of stored files ----------------------------------------------------------

LIMITE = 1000
iso_limite = iso_env(ini={"Storage": {"MaxFileBytes": LIMITE}})
GRANDE = f"Arquivo acima do tamanho máximo permitido ({LIMITE} bytes)"


def test_arquivos_acima_do_limite_recusados(iso_limite):
    t, c = iso_limite.a, iso_limite.adm_a
    assert f"[Config] Storage MaxFileBytes: {LIMITE}" in iso_limite.server.stdout_text()
    p = processo(t, 1)
    fotos_antes = one(t, "SELECT COUNT(*) FROM servico.os_foto")
    arquivos_antes = sorted(iso_limite.storage.rglob("*")) if iso_limite.storage.exists() else []
    cases = [("os_foto.salvar", {"idos": p.os, "hd_dados": b64(b"h" * (LIMITE + 1)), "thumb_dados": b64(b"t")},
              "os_foto.salvar: " + GRANDE),
             ("os_foto.salvar", {"idos": p.os, "hd_dados": b64(b"h"), "thumb_dados": b64(b"t" * (LIMITE + 1))},
              "os_foto.salvar: " + GRANDE),
             ("os_foto.salvar_assinatura", {"idos": p.os, "tipo": "cliente", "dados": b64(b"a" * (LIMITE + 1))},
              "os_foto.salvar_assinatura: " + GRANDE),
             ("os_anexo.salvar", {"idos": p.os, "dados_base64": b64(b"x" * (LIMITE + 1))}, GRANDE)]
    anexos_antes = one(t, "SELECT COUNT(*) FROM workflow.anexo")
    for command, data, message in cases:
        expect(call(c, command, data), "error", message)
    assert one(t, "SELECT COUNT(*) FROM servico.os_foto") == fotos_antes
    assert one(t, "SELECT COUNT(*) FROM servico.os_assinatura WHERE idos = %s", p.os) == 0
    assert one(t, "SELECT COUNT(*) FROM workflow.anexo") == anexos_antes
    assert (sorted(iso_limite.storage.rglob("*")) if iso_limite.storage.exists() else []) == arquivos_antes

    # At the limit it is stored; an attachment's size is the content's, not the client's.
    expect(call(c, "os_foto.salvar", {"idos": p.os, "hd_dados": b64(b"h" * LIMITE), "thumb_dados": b64(b"t")}),
           "success", "Foto salva com sucesso")
    r = call(c, "os_anexo.salvar", {"idos": p.os, "dados_base64": b64(b"x" * 10), "tamanho": 999999})
    expect(r, "success", "Anexo salvo com sucesso")
    assert one(t, "SELECT tamanho FROM workflow.anexo WHERE id = %s", r["data"]["id"]) == 10
    r = call(c, "os_anexo.salvar", {"idos": p.os, "url": "https://arquivos/x.pdf", "tamanho": 4321})
    assert one(t, "SELECT tamanho FROM workflow.anexo WHERE id = %s", r["data"]["id"]) == 4321


# --- writes that change nothing ---------------------------------------------------------------


def test_cancelar_pedido_de_compra_que_nao_muda_nada(iso):
    pedidos = {}
    for codemp, status in ((1, "A"), (iso.outra, "A"), (1, "C")):
        pedidos[(codemp, status)] = one(iso.a, "INSERT INTO compras.cmp (idemp, idfrn, status, dtaemissao, dtacd)"
                                               " VALUES (%s, 1, %s, CURRENT_DATE, CURRENT_DATE) RETURNING id",
                                        codemp, status)
    for c in (iso.login, iso.pdv):
        for chave in ((iso.outra, "A"), (1, "C")):
            expect(call(c, "compras.cancelar", {"id": pedidos[chave]}), "error",
                   "Pedido não encontrado ou não está aberto")
        expect(call(c, "compras.cancelar", {"id": 99999999}), "error", "Pedido não encontrado ou não está aberto")
    assert one(iso.a, "SELECT status FROM compras.cmp WHERE id = %s", pedidos[(iso.outra, "A")]) == "A"
    expect(call(iso.login, "compras.cancelar", {"id": pedidos[(1, "A")]}), "success", "Pedido cancelado")
    assert one(iso.a, "SELECT status FROM compras.cmp WHERE id = %s", pedidos[(1, "A")]) == "C"


def test_excluir_modelo_que_nao_muda_nada(iso):
    t = SimpleNamespace(tenant=iso.a)
    alheio, compartilhado, proprio = (wf.modelo(t, f"M {marca()}", codemp=e) for e in (iso.outra, 0, 1))
    for idmodelo in (alheio, compartilhado, 99999999):
        expect(call(iso.login, "os_modelo.excluir", {"id": idmodelo}), "error", "Modelo não encontrado")
    assert one(iso.a, "SELECT COUNT(*) FROM workflow.modelo WHERE id IN (%s, %s)", alheio, compartilhado) == 2
    expect(call(iso.login, "os_modelo.excluir", {"id": proprio}), "success", "Modelo excluído com sucesso")
    assert one(iso.a, "SELECT COUNT(*) FROM workflow.modelo WHERE id = %s", proprio) == 0
