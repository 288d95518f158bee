"""The complete XML of an NF-e through the resolver ("nfe.obterxml"), its import, signature removal and the
resolver statistics of the diagnostics."""

import pytest

from fiscal_docs import XML_RECUSADO_ESPACO_ANTES, XML_RECUSADO_ESTRITO
from nfe_eventos_fixtures import (  # noqa: F401  (fixtures)
    CHAVE, call, env, eventos_env, linha, linhas, nfeproc, nova_nfe, rascunho_descritivel, registros)
from tordix_stub import Answer, ok

POR_CHAVE = "/api/v1/nfe/recuperar-xml-chave"
DISTRIBUICAO = "/api/v1/nfe/distribuicao-dfe-por-chave"
COMPLETO = "/api/v1/nfe/obter-xml-completo"
ASSINAR = "/api/v1/fiscal/assinar"
FALHA = Answer(json={"status": "error", "message": "Serviço indisponível"})


def obter(env, nfe_id, **extra):
    return call(env, "nfe.obterxml", dict({"nfe_id": nfe_id}, **extra))


def achado(r, origem, recuperado, salvo, tipo="autorizado"):
    assert (r["status"], r["message"]) == ("success", "XML obtido com sucesso"), r
    assert (r["data"]["origem"], r["data"]["recuperado"], r["data"]["salvo"], r["data"]["tipo"]) == (
        origem, recuperado, salvo, tipo), r
    return r["data"]["xml"]


def stats(env):
    r = call(env, "sistema.resolverstats", {})
    assert r["status"] == "success", r
    return r["data"]["resolver"]


def historico(env, nfe_id):
    return [d for (d,) in linhas(env, "SELECT detalhe FROM nfe.historico_documento WHERE doc_id = %s ORDER BY id",
                                 nfe_id)]


def test_database_then_cache(env):
    xml = nfeproc()
    nfe_id = nova_nfe(env, nfexml=xml, idnfe=CHAVE)
    antes = stats(env)
    assert achado(obter(env, nfe_id, tipo="assinado"), "Banco", False, False, tipo="assinado") == xml
    assert achado(obter(env, nfe_id), "Cache", False, False) == xml
    depois = stats(env)
    assert env.stub.count() == 0
    assert (depois["total_requests"] - antes["total_requests"], depois["hits_banco"] - antes["hits_banco"],
            depois["hits_cache"] - antes["hits_cache"]) == (2, 1, 1)
    assert depois["disponivel"] is True and depois["cache_entries"] >= 1


def test_protocol_only_is_not_complete_and_the_service_finds_it(env):
    nfe_id = nova_nfe(env, nfexml="<protNFe><chNFe>1</chNFe></protNFe>", idnfe=CHAVE, nprot="135260000000001",
                      situacao="Transmitida", tpamb=1)
    xml = nfeproc(nprot="135260000000777")
    env.stub.script("POST", POR_CHAVE, ok({"xml_completo": xml}))
    assert achado(obter(env, nfe_id), "Tordix", True, True) == xml
    body = env.stub.last("POST", POR_CHAVE).json
    assert (body["nfe_id"], body["idemp"], body["chave"], body["ambiente"], body["cert_base64"]) == (
        nfe_id, 1, CHAVE, 1, "Q0VSVElGSUNBRE8tQTE=")
    assert linha(env, "SELECT nfexml = xml_assinado, origem_xml, dt_recuperacao IS NOT NULL, situacao, nprot, cstat"
                      " FROM nfe.nfe WHERE id = %s", nfe_id) == (True, "Tordix", True, "Autorizada",
                                                                  "135260000000777", 100)
    assert historico(env, nfe_id) == [f"origem=Tordix chave={CHAVE} salvo=True"]
    assert achado(obter(env, nfe_id), "Cache", False, False) == xml
    assert env.stub.count() == 1


def test_disk_only_under_the_configured_folder(env):
    chave = CHAVE[:-4] + "0001"
    (env.xmldir / "notas" / "nota_a.xml").write_text(nfeproc(chave=chave).replace("><", ">\r\n<"))
    (env.xmldir.parent / "fora" / "escapou.xml").write_text(nfeproc(chave=chave))
    nfe_id = nova_nfe(env, idnfe=chave)
    env.stub.script("POST", POR_CHAVE, FALHA)
    achado(obter(env, nfe_id, disco_dir="notas"), "Disco", True, True)
    assert (env.stub.count("POST", POR_CHAVE), env.stub.count("POST", DISTRIBUICAO)) == (1, 0)
    assert historico(env, nfe_id) == [f"origem=Disco dir=notas chave={chave}"]
    assert linha(env, "SELECT origem_xml, situacao FROM nfe.nfe WHERE id = %s", nfe_id) == ("Disco", "Autorizada")

    # A name that leaves the folder is not read: the search goes on to the distribution.
    outro = nova_nfe(env, idnfe=chave)
    env.stub.reset()
    env.stub.script("POST", DISTRIBUICAO, ok({"xml_completo": nfeproc(chave=chave)}))
    achado(obter(env, outro, disco_dir="../fora"), "Distribuicao", True, True)
    assert historico(env, outro) == [f"origem=Distribuicao chave={chave} salvo=True"]


def test_disk_file_without_document_is_answered_but_not_stored(env):
    chave = CHAVE[:-4] + "0002"
    (env.xmldir / "notas" / "so_protocolo.xml").write_text(f"<protNFe><chNFe>{chave}</chNFe></protNFe>")
    nfe_id = nova_nfe(env, idnfe=chave)
    xml = achado(obter(env, nfe_id, disco_dir="notas"), "Disco", True, False)
    assert xml == f"<protNFe><chNFe>{chave}</chNFe></protNFe>"
    assert linha(env, "SELECT nfexml FROM nfe.nfe WHERE id = %s", nfe_id) == (None,)


def nfeproc_emitente(chave, nome, encoding):
    """A complete NF-e whose issuer is `nome`, declared in `encoding`."""
    return (f'<?xml version="1.0" encoding="{encoding}"?><nfeProc versao="4.00"><NFe><infNFe Id="NFe{chave}">'
            f"<ide><nNF>123</nNF></ide><emit><xNome>{nome}</xNome></emit></infNFe></NFe>"
            f"<protNFe><infProt><chNFe>{chave}</chNFe><cStat>100</cStat><nProt>135260000000001</nProt></infProt>"
            "</protNFe></nfeProc>")


# the encoding a file declares, how its bytes are written (a Python codec and a
# byte-order mark), an issuer's name that encoding holds, the end of the key.
ARQUIVOS_CODIFICADOS = [
    pytest.param("ISO-8859-1", "latin-1", b"", "Comércio São João Ltda", "0101", id="iso-8859-1"),
    pytest.param("windows-1252", "cp1252", b"", "Ação “Céu” — Œuvre", "0102", id="windows-1252"),
    pytest.param("UTF-8", "utf-8", b"\xef\xbb\xbf", "Comércio São João Ltda", "0103", id="utf-8_bom"),
    pytest.param("UTF-16", "utf-16-le", b"\xff\xfe", "Comércio São João 𝄞", "0104", id="utf-16le_bom"),
    pytest.param("UTF-16", "utf-16-be", b"\xfe\xff", "Comércio São João", "0105", id="utf-16be_bom"),
]


@pytest.mark.parametrize("encoding,codec,bom,nome,fim", ARQUIVOS_CODIFICADOS)
def test_disk_file_decoded_by_its_encoding_and_stored_as_utf8(env, encoding, codec, bom, nome, fim):
    """A file written in the encoding it declares is read as such: the client
    receives, and the database keeps, the same document in UTF-8 saying so."""
    chave = CHAVE[:-4] + fim
    (env.xmldir / "notas" / f"nota_{fim}.xml").write_bytes(bom + nfeproc_emitente(chave, nome, encoding).encode(codec))
    nfe_id = nova_nfe(env, idnfe=chave, situacao="Transmitida")
    esperado = nfeproc_emitente(chave, nome, "UTF-8")
    assert achado(obter(env, nfe_id, disco_dir="notas"), "Disco", True, True) == esperado
    assert linha(env, "SELECT nfexml, xml_assinado, situacao, origem_xml FROM nfe.nfe WHERE id = %s", nfe_id) == (
        esperado, esperado, "Autorizada", "Disco")


# a file that is no XML text: the end of its key, its bytes for a key, and
# whether they hold the key as written (only such a file is worth a warning).
ARQUIVOS_ILEGIVEIS = [
    pytest.param("0106", lambda chave: nfeproc_emitente(chave, "Comércio", "UTF-8").encode("latin-1"), True,
                 id="latin1_declared_utf8"),
    pytest.param("0111", lambda chave: nfeproc_emitente(chave, "Com\0rcio", "UTF-8").encode("utf-8"), True,
                 id="nul_utf8"),
    pytest.param("0112", lambda chave: nfeproc_emitente(chave, "Com\0rcio", "ISO-8859-1").encode("latin-1"), True,
                 id="nul_latin1"),
    pytest.param("0113", lambda chave: b"\xff\xfe" + nfeproc_emitente(chave, "Com\0rcio", "UTF-16").encode(
        "utf-16-le"), False, id="nul_utf16"),
    # characters XML forbids, decoded cleanly: no parser reads the text either
    pytest.param("0114", lambda chave: nfeproc_emitente(chave, "Com\x01rcio", "UTF-8").encode("utf-8"), True,
                 id="controle_utf8"),
    pytest.param("0115", lambda chave: nfeproc_emitente(chave, "Com\ufffercio", "UTF-8").encode("utf-8"), True,
                 id="u_fffe"),
    pytest.param("0116", lambda chave: nfeproc_emitente(chave, "Com&#1;rcio", "UTF-8").encode("utf-8"), True,
                 id="referencia_controle"),
]


@pytest.mark.parametrize("fim,conteudo,com_chave", ARQUIVOS_ILEGIVEIS)
def test_disk_file_that_is_no_xml_text_is_skipped_and_the_search_goes_on(env, fim, conteudo, com_chave):
    """Bytes that are no text of the declared encoding (Latin-1 in a file
    declared UTF-8), or a text holding a character XML forbids, are not taken: nothing of the
    file reaches the client or the database, and the search goes on to the
    distribution."""
    chave = CHAVE[:-4] + fim
    (env.xmldir / "notas" / f"nota_{fim}.xml").write_bytes(conteudo(chave))
    nfe_id = nova_nfe(env, idnfe=chave)
    env.stub.script("POST", DISTRIBUICAO, ok({"xml_completo": nfeproc(chave=chave)}))
    assert achado(obter(env, nfe_id, disco_dir="notas"), "Distribuicao", True, True) == nfeproc(chave=chave)
    assert env.stub.count("POST", DISTRIBUICAO) == 1
    assert linha(env, "SELECT nfexml, origem_xml FROM nfe.nfe WHERE id = %s", nfe_id) == (
        nfeproc(chave=chave), "Distribuicao")
    aviso = f"XML do disco ilegível na codificação declarada — ignorado | arquivo=nota_{fim}.xml"
    assert (aviso in registros(env)) == com_chave


# Content outside the one root element, which an independent parser refuses
# ("junk after document element"): before it, after it.
FORA_DA_RAIZ = [
    pytest.param(lambda x: "\x01" + x, id="byte_01_antes"),
    pytest.param(lambda x: x + "\x1a", id="byte_1a_depois"),
    pytest.param(lambda x: x + "texto", id="texto_depois"),
    pytest.param(lambda x: x + "<nfeProc/>", id="segundo_elemento"),
]
RECUSADO_ESTRITO = [pytest.param(f, id=nome) for nome, f in XML_RECUSADO_ESTRITO + XML_RECUSADO_ESPACO_ANTES]


@pytest.mark.parametrize("estragar", FORA_DA_RAIZ + RECUSADO_ESTRITO)
def test_xml_a_strict_parser_refuses_is_refused_on_every_path(env, estragar):
    """The disk, the fiscal service's "xml_completo" and the import: none stores the document or marks the NF-e
    authorised by it; the search goes on to the next source."""
    chave = CHAVE[:-4] + "0120"
    ruim = estragar(nfeproc(chave=chave))
    bom = nfeproc(chave=chave, nprot="135260000000888")

    # disk, then the service by key: both skipped, the distribution's document stored
    (env.xmldir / "notas" / "nota_0120.xml").write_bytes(ruim.encode("utf-8"))
    try:
        nfe_id = nova_nfe(env, idnfe=chave, situacao="Transmitida")
        env.stub.script("POST", POR_CHAVE, ok({"xml_completo": ruim}))
        env.stub.script("POST", DISTRIBUICAO, ok({"xml_completo": bom}))
        assert achado(obter(env, nfe_id, disco_dir="notas"), "Distribuicao", True, True) == bom
        assert env.stub.count("POST", POR_CHAVE) == 1
    finally:
        (env.xmldir / "notas" / "nota_0120.xml").unlink()

    # the service alone: nothing stored, the NF-e stays as it was
    outra = nova_nfe(env, idnfe=chave, situacao="Transmitida")
    env.stub.reset()
    env.stub.script("POST", POR_CHAVE, ok({"xml_completo": ruim}))
    env.stub.script("POST", DISTRIBUICAO, ok({"xml_completo": ruim}))
    r = obter(env, outra)
    assert r["status"] == "error", r
    assert linha(env, "SELECT nfexml, situacao FROM nfe.nfe WHERE id = %s", outra) == (None, "Transmitida")

    # the import
    r = call(env, "nfe.importarxml", {"nfe_id": outra, "xml": ruim})
    assert (r["status"], r["message"]) == (
        "error", "XML inválido — deve ser um nfeProc completo (com <NFe> e <protNFe>)"), r
    assert linha(env, "SELECT nfexml, situacao FROM nfe.nfe WHERE id = %s", outra) == (None, "Transmitida")


def test_disk_file_with_a_line_break_between_attributes_is_read(env):
    """A line break is whitespace between two attributes like a blank: the file is the document, kept as
    written."""
    chave = CHAVE[:-4] + "0121"
    xml = nfeproc(chave=chave).replace('<infNFe Id=', '<infNFe versao="4.00"\r\nId=')
    (env.xmldir / "notas" / "nota_0121.xml").write_bytes(xml.encode("utf-8"))
    nfe_id = nova_nfe(env, idnfe=chave, situacao="Transmitida")
    assert achado(obter(env, nfe_id, disco_dir="notas"), "Disco", True, True) == xml
    assert linha(env, "SELECT nfexml, situacao FROM nfe.nfe WHERE id = %s", nfe_id) == (xml, "Autorizada")
    assert env.stub.count("POST", DISTRIBUICAO) == 0


def test_a_failing_step_is_logged_and_the_search_goes_on(env):
    """The database refuses to store what a step found: the step goes to the
    log, the next one is tried, and no reply carries the database's text; a
    search in which a step failed is not remembered as finding nothing."""
    chave = CHAVE[:-4] + "0107"
    (env.xmldir / "notas" / "nota_0107.xml").write_text(nfeproc(chave=chave))
    nfe_id = nova_nfe(env, idnfe=chave)
    env.sql.cursor().execute(
        "CREATE OR REPLACE FUNCTION public.t_recusa_gravacao() RETURNS trigger LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE EXCEPTION 'gravação recusada pelo banco'; END $$")
    gatilho = (f"CREATE TRIGGER t_recusa_gravacao BEFORE UPDATE ON nfe.nfe FOR EACH ROW WHEN (NEW.id = {nfe_id}"
               " AND NEW.origem_xml IN ({origens})) EXECUTE FUNCTION public.t_recusa_gravacao()")
    env.sql.cursor().execute(gatilho.format(origens="'Disco'"))
    try:
        env.stub.script("POST", DISTRIBUICAO, ok({"xml_completo": nfeproc(chave=chave)}))
        assert achado(obter(env, nfe_id, disco_dir="notas"), "Distribuicao", True, True) == nfeproc(chave=chave)
        assert "[Resolver] Disco falhou — seguindo" in registros(env)

        # every step refused: not found, and asked again next time
        outro = nova_nfe(env, idnfe=chave)
        env.sql.cursor().execute("DROP TRIGGER t_recusa_gravacao ON nfe.nfe")
        env.sql.cursor().execute(gatilho.replace(f"NEW.id = {nfe_id}", f"NEW.id = {outro}").format(
            origens="'Disco', 'Distribuicao', 'Tordix'"))
        for _ in range(2):
            r = obter(env, outro, disco_dir="notas")
            assert (r["status"], r["message"]) == ("error", (
                "XML não encontrado após 6 tentativas (Cache/Banco/Tordix/Disco/Distribuição/Reconstrução) — "
                f"doc_id={outro} chave={chave}")), r
        assert env.stub.count("POST", DISTRIBUICAO) == 3
        assert linha(env, "SELECT nfexml FROM nfe.nfe WHERE id = %s", outro) == (None,)
    finally:
        env.sql.cursor().execute("DROP TRIGGER IF EXISTS t_recusa_gravacao ON nfe.nfe")


def test_signed_xml_completed_by_the_service(env):
    nfe_id = nova_nfe(env, xml_assinado="<NFe><infNFe/></NFe>")  # no key: only this step
    xml = nfeproc(chave=CHAVE[:-4] + "0003")
    env.stub.script("POST", COMPLETO, ok({"xml_completo": xml}))
    assert achado(obter(env, nfe_id), "Tordix", True, True) == xml
    assert env.stub.last("POST", COMPLETO).json["xml_assinado"] == "<NFe><infNFe/></NFe>"
    assert env.stub.count() == 1
    assert historico(env, nfe_id) == []


def test_rebuilt_from_the_description_signed_again(env):
    chave = CHAVE[:-4] + "0004"
    nfe_id = rascunho_descritivel(env, idnfe=chave, nprot="135260000000555", situacao="Autorizada")
    assinado = f'<NFe><infNFe Id="NFe{chave}"/></NFe>'
    xml = nfeproc(chave=chave, nprot="135260000000555")
    env.stub.script("POST", ASSINAR, ok({"xml_assinado": assinado}))
    env.stub.script("POST", COMPLETO, ok({"xml_completo": xml}))
    assert achado(obter(env, nfe_id), "Reconstruido", True, True) == xml
    assert [r.path for r in env.stub.calls()] == [POR_CHAVE, DISTRIBUICAO, ASSINAR, COMPLETO]
    sign = env.stub.last("POST", ASSINAR).json
    # The description carries the numeric code of the stored key, so the rebuilt XML matches its protocol.
    assert sign["xml"].startswith("[infNFe]") and "\r\ncNF=" + chave[35:43] + "\r\n" in sign["xml"]
    assert (sign["modelo"], sign["chave"], sign["nfe_id"]) == (55, chave, nfe_id)
    completo = env.stub.last("POST", COMPLETO).json
    assert (completo["xml_assinado"], completo["validar_digest"]) == (assinado, False)
    assert historico(env, nfe_id) == [f"origem=Reconstruido chave={chave} salvo=True"]
    assert linha(env, "SELECT origem_xml FROM nfe.nfe WHERE id = %s", nfe_id) == ("Reconstruido",)


def test_rebuild_failures_end_in_not_found(env):
    chave = CHAVE[:-4] + "0005"
    sem_itens = nova_nfe(env, idnfe=chave, nprot="1")  # the description refuses it
    assinatura_falha = rascunho_descritivel(env, idnfe=chave, nprot="1")
    env.stub.script("POST", ASSINAR, FALHA)
    for nfe_id in (sem_itens, assinatura_falha):
        r = obter(env, nfe_id)
        assert r["status"] == "error" and r["message"].startswith("XML não encontrado após 6 tentativas"), r
    assert env.stub.count("POST", ASSINAR) == 1
    assert env.stub.count("POST", COMPLETO) == 0


def test_nothing_found_is_remembered(env):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    antes = stats(env)
    r = obter(env, nfe_id)
    assert (r["status"], r["message"]) == ("error", (
        "XML não encontrado após 6 tentativas (Cache/Banco/Tordix/Disco/Distribuição/Reconstrução) — "
        f"doc_id={nfe_id} chave={CHAVE}"))
    assert env.stub.count("POST", POR_CHAVE) == env.stub.count("POST", DISTRIBUICAO) == 1
    chamadas = env.stub.count()
    r = obter(env, nfe_id)
    assert (r["status"], r["message"]) == ("error", f"XML não disponível (cache negativo ativo por 30 min) | doc_id={nfe_id}")
    assert env.stub.count() == chamadas
    depois = stats(env)
    assert depois["misses"] - antes["misses"] == 2
    assert depois["cache_negativo"] >= 1

    for data, message in [({"nfe_id": 0}, "Parâmetro nfe_id obrigatório"),
                          ({"nfe_id": 999999}, "NF-e não encontrada: 999999")]:
        r = call(env, "nfe.obterxml", data)
        assert (r["status"], r["message"]) == ("error", message)


# --- import ---------------------------------------------------------------------


def test_importarxml(env):
    nfe_id = nova_nfe(env, situacao="Transmitida")
    cases = [
        ({"xml": nfeproc()}, "Parâmetro nfe_id obrigatório"),
        ({"nfe_id": nfe_id}, "Parâmetro xml obrigatório"),
        ({"nfe_id": nfe_id, "xml": "<protNFe><cStat>100</cStat></protNFe>"},
         "XML inválido — deve ser um nfeProc completo (com <NFe> e <protNFe>)"),
        ({"nfe_id": 999999, "xml": nfeproc()}, "NF-e não encontrada: 999999"),
    ]
    for data, message in cases:
        r = call(env, "nfe.importarxml", data)
        assert (r["status"], r["message"]) == ("error", message), data

    sem_protocolo = "<NFe><infNFe/></NFe>"
    r = call(env, "nfe.importarxml", {"nfe_id": nfe_id, "xml": sem_protocolo})
    assert (r["status"], r["message"], r["data"]) == (
        "success", "XML importado e salvo com sucesso", {"nfe_id": nfe_id, "salvo": True, "origem": "Disco"})
    assert linha(env, "SELECT nfexml, situacao FROM nfe.nfe WHERE id = %s", nfe_id) == (sem_protocolo, "Transmitida")

    r = call(env, "nfe.importarxml", {"nfe_id": nfe_id, "xml": nfeproc(cstat=101)})
    assert r["status"] == "success", r
    assert linha(env, "SELECT situacao, idnfe, origem_xml FROM nfe.nfe WHERE id = %s", nfe_id) == (
        "Cancelada", CHAVE, "Disco")
    assert historico(env, nfe_id) == ["origem=DiscoCliente salvo=True"] * 2
    assert env.stub.count() == 0


# --- signature removal ----------------------------------------------------------


def test_removerassinatura(env):
    em_digitacao = nova_nfe(env, situacao="Em Digitação")
    autorizada = nova_nfe(env, idnfe=CHAVE, nprot="1")
    rejeitada = nova_nfe(env, situacao="Rejeitada", nnf=77, idnfe=CHAVE, cstat=539, msnstat="Duplicidade",
                         xml_assinado="<NFe/>")
    sem_protocolo = nova_nfe(env, idnfe=CHAVE)  # 'Autorizada' without protocol may be reopened
    cases = [
        ({}, "error", "Parâmetro nfe_id obrigatório"),
        ({"nfe_id": 999999}, "error", "NF-e não encontrada"),
        ({"nfe_id": em_digitacao}, "error",
         "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"Em Digitação\")."),
        ({"nfe_id": autorizada}, "error", "NF-e realmente autorizada pela SEFAZ (chave e protocolo preenchidos) — "
                                          "use Cancelar, não é possível remover a assinatura."),
        ({"nfe_id": rejeitada}, "success", "Assinatura removida — NF-e voltou para \"Em Digitação\""),
        ({"nfe_id": sem_protocolo}, "success", "Assinatura removida — NF-e voltou para \"Em Digitação\""),
    ]
    for data, status, message in cases:
        r = call(env, "nfe.removerassinatura", data)
        assert (r["status"], r["message"]) == (status, message), data
    assert linha(env, "SELECT situacao, nnf, idnfe, nprot, cstat, msnstat, xml_assinado FROM nfe.nfe WHERE id = %s",
                 rejeitada) == ("Em Digitação", 77, None, None, None, None, None)
