"""Photos and signatures of service orders ("os_foto"): real files under a
storage root of this module, read back from disk and from the database."""

import base64
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest

import velmar
from acesso_fixtures import add_empresa, add_user, grant, md5
from conftest import family_env
from velmar import call, expect

# Made by the server when it starts (the storage root and its parents).
STORAGE = Path(os.environ.get("VELMAR_WIRE_TMP") or tempfile.gettempdir()) / f"velmar-osfoto-{uuid.uuid4().hex}"
ROOT = STORAGE / "raiz"

fam = family_env(env={"VELMAR_STORAGE_PATH": str(ROOT)})

# The tenant database of `fam`: the first folder of every stored path.
TENANT = {}

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
SEM_ACESSO_OS = "OS não encontrada"


@pytest.fixture(scope="module", autouse=True)
def _storage_dir():
    yield
    shutil.rmtree(STORAGE, ignore_errors=True)


@pytest.fixture
def c(fam):
    """The administrator signed in over a session whose client id ends in 7:
    the files of this tenant go under its database's folder, then the company
    folder "007". A connection a test, so that the tests' lines together
    never reach one connection's rate of lines a second."""
    TENANT["db"] = fam.tenant["db"]
    cl = fam.server.connect()
    cl.legacy_auth(fam.tenant, client_id="velmar_loja_7")
    r = cl.call({"command": "auth.login",
                 "data": {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": 1}})
    assert r["status"] == "success", r
    cl.tenant, cl.server = fam.tenant, fam.server
    yield cl
    cl.close()


def db(cl, statement, *args):
    return velmar.sql(cl.tenant, statement, args)


def nova_os(cl, codemp=1, serial="SN-1", dtalnc="2026-01-10"):
    return db(cl, "INSERT INTO servico.os (codemp, staos, eqp_dsc, eqp_marca, eqp_modelo, eqp_serieplc, dtalnc)"
                  " VALUES (%s, 'A', 'Notebook', 'Marca', 'Modelo X', %s, %s) RETURNING cod",
              codemp, serial, dtalnc)[0][0]


def b64(raw):
    return base64.b64encode(raw).decode()


def pasta(idos):
    """The relative folder of an order's files this month."""
    return f"{TENANT['db']}/007/{time.strftime('%Y/%m')}/os/{idos:08d}"


def arquivos(idos=None):
    """Relative paths of every file under the storage root (of one order)."""
    base = ROOT if idos is None else ROOT / pasta(idos)
    return sorted(str(p.relative_to(ROOT)) for p in base.rglob("*") if p.is_file()) if base.exists() else []


def salvar_foto(cl, idos, hd=b"HD" * 100, thumb=b"th", **extra):
    r = call(cl, "os_foto.salvar", dict(idos=idos, hd_dados=b64(hd), thumb_dados=b64(thumb), **extra), timeout=30)
    expect(r, "success", "Foto salva com sucesso")
    return r["data"]


# --- photos ---------------------------------------------------------------------------


def test_foto_salvar_listar_obter_excluir(c):
    idos = nova_os(c)
    hd, thumb = os.urandom(5000), os.urandom(300)
    d = salvar_foto(c, idos, hd, thumb, categoria="entrada", tipo="frente", idetapa=0, idusuario=0,
                    nome_usuario="Técnico", obs="riscado", latitude="-23.5505", longitude=46.63,
                    largura=800, altura=0, tamanho_original=123456, sha256="abc", sha256_hd="d1", sha256_thumb="")
    assert list(d) == ["id", "uuid", "caminho_thumb", "caminho_hd", "tamanho_hd", "tamanho_thumb"]
    assert re.fullmatch(UUID, d["uuid"])
    assert d["caminho_hd"] == f"{pasta(idos)}/hd/{d['uuid']}.webp"
    assert d["caminho_thumb"] == f"{pasta(idos)}/thumb/{d['uuid']}.webp"
    assert (d["tamanho_hd"], d["tamanho_thumb"]) == (5000, 300)
    assert (ROOT / d["caminho_hd"]).read_bytes() == hd
    assert (ROOT / d["caminho_thumb"]).read_bytes() == thumb

    row = db(c, "SELECT uuid_arquivo::text, categoria, tipo, idetapa, idusuario, nome_usuario, obs, latitude,"
                " longitude, mime_type, largura, altura, tamanho_original, sha256_original, sha256_hd, sha256_thumb,"
                " caminho_hd, caminho_thumb, tamanho_hd, tamanho_thumb FROM servico.os_foto WHERE id = %s", d["id"])
    # a number sent as "longitude" reads as the default "0": NULL; 0 stores NULL
    assert row == [(d["uuid"], "entrada", "frente", None, None, "Técnico", "riscado", -23.5505, None, "image/webp",
                    800, None, 123456, "abc", "d1", None, d["caminho_hd"], d["caminho_thumb"], 5000, 300)]

    # a second photo of another kind and one without kind: listed by kind, then time
    d2 = salvar_foto(c, idos, mime_type="image/jpeg")
    d3 = salvar_foto(c, idos, tipo="frente")
    r = call(c, "os_foto.listar", idos=idos)
    expect(r, "success", "3 foto(s)")
    assert [f["id"] for f in r["data"]["fotos"]] == [d["id"], d3["id"], d2["id"]]
    assert list(r["data"]["fotos"][0]) == [
        "id", "categoria", "tipo", "idetapa", "dtacad", "idusuario", "nome_usuario", "obs", "latitude", "longitude",
        "mime_type", "largura", "altura", "tamanho_original", "tamanho_hd", "tamanho_thumb", "sha256_original",
        "sha256_hd", "sha256_thumb", "caminho_thumb"]
    r = call(c, "os_foto.listar", idos=idos, tipo="frente")
    expect(r, "success", "2 foto(s)")
    assert [f["id"] for f in r["data"]["fotos"]] == [d["id"], d3["id"]]

    # reading: only the exact "hd" gives the full picture
    for versao, raw in (("hd", hd), ("HD", thumb), (None, thumb), ("original", thumb)):
        data = {"id": d["id"]} if versao is None else {"id": d["id"], "versao": versao}
        r = call(c, "os_foto.obter", data)
        expect(r, "success", "", {"id": d["id"], "versao": versao or "thumb", "mime_type": "image/webp",
                                  "tamanho": len(raw), "dados": b64(raw)})
    assert call(c, "os_foto.obter", id=d2["id"])["data"]["mime_type"] == "image/jpeg"

    expect(call(c, "os_foto.excluir", id=d["id"]), "success", "Foto excluída")
    assert not (ROOT / d["caminho_hd"]).exists() and not (ROOT / d["caminho_thumb"]).exists()
    assert db(c, "SELECT count(*) FROM servico.os_foto WHERE id = %s", d["id"]) == [(0,)]
    expect(call(c, "os_foto.obter", id=d["id"]), "error", "Foto não encontrada")
    expect(call(c, "os_foto.excluir", id=d["id"]), "success", "Foto excluída")
    assert len(arquivos(idos)) == 4  # the other two photos are untouched


def test_foto_tamanhos_e_base64(c):
    """Sizes are those of the decoded data (characters outside the alphabet
    skipped); data that decodes to nothing leaves neither row nor file."""
    idos = nova_os(c)
    d = call(c, "os_foto.salvar", idos=idos, hd_dados="QUJD\nREVG\r\n", thumb_dados="QQ")["data"]
    assert (d["tamanho_hd"], d["tamanho_thumb"]) == (6, 1)
    assert (ROOT / d["caminho_hd"]).read_bytes() == b"ABCDEF"

    # a full-size picture of 1.5 MB goes to disk and comes back whole
    grande = os.urandom(1_500_000)
    g = salvar_foto(c, idos, hd=grande)
    assert g["tamanho_hd"] == len(grande) and (ROOT / g["caminho_hd"]).read_bytes() == grande
    r = call(c, "os_foto.obter", id=g["id"], versao="hd", timeout=30)
    assert (r["data"]["tamanho"], r["data"]["dados"]) == (len(grande), b64(grande))

    antes = arquivos(idos)
    for hd, thumb in (("!!!!", "QQ=="), ("QQ==", "===="), ("*", "-")):
        r = call(c, "os_foto.salvar", idos=idos, hd_dados=hd, thumb_dados=thumb)
        kind = "hd" if hd in ("!!!!", "*") else "thumb"
        assert r["status"] == "error", r
        assert re.fullmatch(rf"os_foto\.salvar: Storage: falha ao gravar \[{pasta(idos)}/{kind}/{UUID}\.webp\]",
                            r["message"]), r
        assert db(c, "SELECT count(*) FROM servico.os_foto WHERE idos = %s", idos) == [(2,)]
        assert arquivos(idos) == antes  # the hd file saved before a bad thumbnail is gone again

    for data in ({"hd_dados": "QQ==", "thumb_dados": "QQ=="}, {"idos": idos, "thumb_dados": "QQ=="},
                 {"idos": idos, "hd_dados": "QQ==", "thumb_dados": ""}, {"idos": str(idos), "hd_dados": "QQ==",
                                                                        "thumb_dados": "QQ=="}):
        expect(call(c, "os_foto.salvar", data), "error", "idos, hd_dados e thumb_dados são obrigatórios")
    expect(call(c, "os_foto.salvar", idos=999999, hd_dados="QQ==", thumb_dados="QQ=="), "error", "OS não encontrada")
    assert db(c, "SELECT count(*) FROM servico.os_foto WHERE idos = 999999") == [(0,)]

    # a file gone from disk is reported behind the action
    os.remove(ROOT / d["caminho_thumb"])
    expect(call(c, "os_foto.obter", id=d["id"]), "error",
           f"os_foto.obter: Storage: arquivo não encontrado: {d['caminho_thumb']}")
    expect(call(c, "os_foto.listar", idos=0), "error", "idos obrigatório")
    expect(call(c, "os_foto.obter", id=0), "error", "id obrigatório")


def test_caminhos_nao_vem_do_cliente(c):
    """Names, kinds and paths sent by the client never choose where a file
    goes, and a path in a row is confined to the storage root."""
    idos = nova_os(c)
    hostil = {"uuid_arquivo": "../../../tmp/x", "uuid": "../x", "caminho_hd": "/etc/passwd",
              "caminho_thumb": "../../fora.webp", "categoria": "../../a", "tipo": "../../../b/c",
              "mime_type": "../x", "versao": "../..", "ext": "sh", "RegistroId": "../../1"}
    d = salvar_foto(c, idos, **hostil)
    assert re.fullmatch(UUID, d["uuid"])
    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="../../../../escape", dados=b64(b"png"),
             caminho="../../x.png")
    expect(r, "success", "Assinatura salva")
    pattern = re.compile(rf"{TENANT['db']}/007/\d{{4}}/\d{{2}}/os/\d{{8}}/(hd|thumb|assinatura)/{UUID}\.(webp|png)")
    todos = arquivos()
    assert todos and all(pattern.fullmatch(p) for p in todos), todos
    assert not list(STORAGE.glob("fora*")) and not (STORAGE / "tmp").exists()
    assert sorted(os.listdir(STORAGE)) == ["raiz"]

    # a row holding a path out of the root: refused on reading, skipped on deletion
    sentinela = STORAGE / "sentinela.webp"
    sentinela.write_bytes(b"keep")
    db(c, "UPDATE servico.os_foto SET caminho_thumb = '../sentinela.webp', caminho_original = '../sentinela.webp'"
          " WHERE id = %s", d["id"])
    expect(call(c, "os_foto.obter", id=d["id"]), "error",
           "os_foto.obter: Storage: caminho inválido: ../sentinela.webp")
    expect(call(c, "os_foto.excluir", id=d["id"]), "success", "Foto excluída")
    assert sentinela.read_bytes() == b"keep"
    assert not (ROOT / d["caminho_hd"]).exists()


# --- signatures -----------------------------------------------------------------------


def test_assinatura_salvar_substituir_obter(c):
    idos = nova_os(c)
    expect(call(c, "os_foto.listar_assinaturas", idos=idos), "success", "", {"assinaturas": []})
    expect(call(c, "os_foto.obter_assinatura", idos=idos, tipo="cliente"), "error", "Assinatura não encontrada")

    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="cliente", dados=b64(b"primeira"),
             nome_cliente="Maria", idusuario=1, nome_usuario="Admin")
    expect(r, "success", "Assinatura salva")
    assert list(r["data"]) == ["id"]
    sid = r["data"]["id"]
    [primeiro] = db(c, "SELECT caminho FROM servico.os_assinatura WHERE id = %s", sid)[0]
    assert re.fullmatch(rf"{pasta(idos)}/assinatura/{UUID}\.png", primeiro)
    assert (ROOT / primeiro).read_bytes() == b"primeira"
    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="tecnico", dados=b64(b"tec"))
    expect(r, "success", "Assinatura salva")

    # the same kind again: same row, new file, new signer; the collector and the old file stay
    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="cliente", dados=b64(b"segunda via"),
             nome_cliente="Maria Souza", idusuario=5, nome_usuario="Outro")
    expect(r, "success", "Assinatura salva", {"id": sid})
    row = db(c, "SELECT nome_cliente, idusuario, nome_usuario, caminho, tamanho FROM servico.os_assinatura"
                " WHERE id = %s", sid)[0]
    assert row[:3] == ("Maria Souza", 1, "Admin") and row[4] == len(b"segunda via")
    assert row[3] != primeiro and (ROOT / row[3]).read_bytes() == b"segunda via"
    assert (ROOT / primeiro).read_bytes() == b"primeira"

    expect(call(c, "os_foto.obter_assinatura", idos=idos, tipo="cliente"), "success", "",
           {"tipo": "cliente", "tamanho": len(b"segunda via"), "dados": b64(b"segunda via")})
    r = call(c, "os_foto.listar_assinaturas", idos=idos)
    assert [(a["tipo"], a["nome_cliente"], a["nome_usuario"]) for a in r["data"]["assinaturas"]] == \
        [("cliente", "Maria Souza", "Admin"), ("tecnico", "", "")]
    assert list(r["data"]["assinaturas"][0]) == ["id", "tipo", "dtacad", "nome_cliente", "nome_usuario"]

    # undecodable data: no file, and the stored signature is untouched
    antes = arquivos(idos)
    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="cliente", dados="@@@@")
    assert r["status"] == "error" and re.fullmatch(
        rf"os_foto\.salvar_assinatura: Storage: falha ao gravar \[{pasta(idos)}/assinatura/{UUID}\.png\]",
        r["message"]), r
    assert arquivos(idos) == antes
    assert db(c, "SELECT caminho FROM servico.os_assinatura WHERE id = %s", sid) == [(row[3],)]
    # a database failure after the file was written takes the file away again
    r = call(c, "os_foto.salvar_assinatura", idos=idos, tipo="x" * 61, dados=b64(b"longo"))
    assert r["status"] == "error" and r["message"].startswith("os_foto.salvar_assinatura: "), r
    assert arquivos(idos) == antes

    for data, msg in (({"tipo": "a", "dados": "QQ=="}, "idos, tipo e dados obrigatórios"),
                      ({"idos": idos, "tipo": "a", "dados": 5}, "idos, tipo e dados obrigatórios"),
                      ({"idos": 999999, "tipo": "a", "dados": "QQ=="}, "OS não encontrada")):
        expect(call(c, "os_foto.salvar_assinatura", data), "error", msg)
    expect(call(c, "os_foto.obter_assinatura", idos=idos, tipo=""), "error", "idos e tipo obrigatórios")


# --- history ----------------------------------------------------------------------------


def test_historico_por_serie(c):
    """Every order of the serial, of every company the user may enter, newest
    first, with its thumbnails; an unknown serial answers an empty history."""
    antiga = nova_os(c, codemp=1, serial="HIST-9", dtalnc="2025-03-01")
    recente = nova_os(c, codemp=2, serial="HIST-9", dtalnc="2026-02-01")
    nova_os(c, serial="OUTRA")
    f1 = salvar_foto(c, antiga, thumb=b"t1", tipo="b")
    f2 = salvar_foto(c, antiga, thumb=b"t2", tipo="a", categoria="entrada")
    r = call(c, "os_foto.historico", eqp_serieplc="HIST-9")
    expect(r, "success", "")
    assert r["data"]["serial"] == "HIST-9"
    h = r["data"]["historico"]
    assert [o["idos"] for o in h] == [recente, antiga]
    assert list(h[0]) == ["idos", "eqp_dsc", "eqp_marca", "eqp_modelo", "dtalnc", "staos", "fotos"]
    assert (h[0]["eqp_dsc"], h[0]["eqp_modelo"], h[0]["staos"], h[0]["fotos"]) == ("Notebook", "Modelo X", "A", [])
    assert h[1]["dtalnc"].startswith("2025-03-01")
    assert h[1]["fotos"] == [
        {"id": f2["id"], "categoria": "entrada", "tipo": "a", "mime_type": "image/webp", "thumb_dados": b64(b"t2")},
        {"id": f1["id"], "categoria": "geral", "tipo": "b", "mime_type": "image/webp", "thumb_dados": b64(b"t1")}]
    # a thumbnail gone from disk shows as empty
    os.remove(ROOT / f1["caminho_thumb"])
    h = call(c, "os_foto.historico", eqp_serieplc="HIST-9")["data"]["historico"]
    assert [f["thumb_dados"] for f in h[1]["fotos"]] == [b64(b"t2"), ""]

    expect(call(c, "os_foto.historico", eqp_serieplc="NENHUM"), "success", "",
           {"serial": "NENHUM", "historico": []})
    expect(call(c, "os_foto.historico", eqp_serieplc=""), "error", "eqp_serieplc obrigatório")


# --- company access -------------------------------------------------------------------


def test_ordem_de_outra_empresa(c):
    """A user who may not enter the order's company neither sees nor changes
    its photos and signatures; the administrator, who may, does."""
    outra = add_empresa(c.tenant, "Outro grupo", 35)
    grant(c.tenant, 1, outra)
    idos = nova_os(c, codemp=outra)
    foto = salvar_foto(c, idos)
    call(c, "os_foto.salvar_assinatura", idos=idos, tipo="cliente", dados=b64(b"sig"))
    antes = arquivos(idos)

    so_matriz = add_user(c.tenant, "so_matriz_foto", md5("m4triz"))
    grant(c.tenant, so_matriz, 1)
    u = velmar.sign_in(c.server, c.tenant, login="so_matriz_foto", password="m4triz")
    try:
        for command, data, msg in (
                ("os_foto.listar", {"idos": idos}, SEM_ACESSO_OS),
                ("os_foto.salvar", {"idos": idos, "hd_dados": "QQ==", "thumb_dados": "QQ=="}, SEM_ACESSO_OS),
                ("os_foto.obter", {"id": foto["id"], "versao": "hd"}, "Foto não encontrada"),
                ("os_foto.excluir", {"id": foto["id"]}, "Foto não encontrada"),
                ("os_foto.listar_assinaturas", {"idos": idos}, SEM_ACESSO_OS),
                ("os_foto.salvar_assinatura", {"idos": idos, "tipo": "cliente", "dados": "QQ=="}, SEM_ACESSO_OS),
                ("os_foto.obter_assinatura", {"idos": idos, "tipo": "cliente"}, SEM_ACESSO_OS)):
            expect(call(u, command, data), "error", msg)
        assert db(c, "SELECT count(*) FROM servico.os_foto WHERE idos = %s", idos) == [(1,)]
        assert db(c, "SELECT tamanho FROM servico.os_assinatura WHERE idos = %s", idos) == [(3,)]
        assert arquivos(idos) == antes
        # the equipment history leaves out the orders of that company
        r = call(u, "os_foto.historico", eqp_serieplc="SN-1")
        assert idos not in [o["idos"] for o in r["data"]["historico"]]
    finally:
        u.close()
    expect(call(c, "os_foto.listar", idos=idos), "success", "1 foto(s)")
    expect(call(c, "os_foto.excluir", id=foto["id"]), "success", "Foto excluída")


# --- audit ------------------------------------------------------------------------------


def test_auditoria_omite_textos_grandes(c):
    """The trail keeps the size of a text over 65,536 bytes, not the text."""
    idos = nova_os(c)
    grande = "A" * 70000
    limite = "B" * 65536
    r = call(c, "os_foto.salvar", idos=idos, hd_dados=grande, thumb_dados=limite, obs="ok")
    expect(r, "success", "Foto salva com sucesso")
    novos, resultado = db(c, "SELECT dados_novos, resultado FROM auditoria.evento WHERE comando = 'os_foto.salvar'"
                             " ORDER BY id DESC LIMIT 1")[0]
    assert novos["hd_dados"] == "[omitido: 70000 bytes]"
    assert novos["thumb_dados"] == limite and novos["obs"] == "ok" and novos["idos"] == idos
    assert resultado["id"] == r["data"]["id"]


def test_comando_desconhecido(c):
    expect(call(c, "os_foto.Girar"), "invalid_command", "Comando não reconhecido: os_foto.Girar")


# --- a crash between the files and the row ------------------------------------------------


def staged(root):
    return sorted(p for p in root.rglob("*.staging") if p.is_file())


def test_queda_entre_arquivos_e_commit_nao_deixa_arquivo_publicado(make_server, fresh_tenant, tmp_path):
    """The files are written staged; the server killed before the row commits
    leaves only staged files, which the next start-up removes once older than
    an hour (a younger one stays: its save may still be running)."""
    root = tmp_path / "raiz"
    env = {"VELMAR_STORAGE_PATH": str(root)}
    t = fresh_tenant
    idos = velmar.sql(t, "INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod")[0][0]
    # The row's update waits for a lock the test holds: the files are on disk, the commit is not.
    velmar.sql(t, "CREATE FUNCTION public.segura_foto() RETURNS trigger LANGUAGE plpgsql AS"
                  " $$BEGIN PERFORM pg_advisory_xact_lock(815); RETURN NEW; END$$")
    velmar.sql(t, "CREATE TRIGGER segura BEFORE UPDATE ON servico.os_foto FOR EACH ROW"
                  " EXECUTE FUNCTION public.segura_foto()")
    trava = velmar.pg_connect(t["db"])
    velmar.sql(trava, "SELECT pg_advisory_lock(815)")
    srv = make_server(for_tenant=t, env=env)
    c = velmar.sign_in(srv, t)
    try:
        c.send({"command": "os_foto.salvar", "token": c.token,
                "data": {"idos": idos, "hd_dados": b64(b"HD"), "thumb_dados": b64(b"TH")}})
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while len(staged(root)) < 2:
            assert time.monotonic() < deadline, "the staged files never appeared"
            time.sleep(0.05)
        srv.stop(sig=signal.SIGKILL)
    finally:
        c.close()
        velmar.sql(trava, "SELECT pg_advisory_unlock(815)")
        trava.close()
    velmar.sql(t, "DROP TRIGGER segura ON servico.os_foto")
    assert velmar.sql(t, "SELECT COUNT(*) FROM servico.os_foto WHERE idos = %s", (idos,)) == [(0,)]
    files = sorted(p for p in root.rglob("*") if p.is_file())
    assert files == staged(root) and len(files) == 2 and all(p.parent.name in ("hd", "thumb") for p in files)

    velho = time.time() - 2 * 3600
    for p in files:
        os.utime(p, (velho, velho))
    recente = files[0].with_name("recente.webp.staging")
    recente.write_bytes(b"x")
    srv2 = make_server(for_tenant=t, env=env)
    assert staged(root) == [recente]
    # A save of the new server leaves its files published, none staged.
    c2 = velmar.sign_in(srv2, t)
    try:
        d = call(c2, "os_foto.salvar", idos=idos, hd_dados=b64(b"HD"), thumb_dados=b64(b"TH"))["data"]
    finally:
        c2.close()
    assert (root / d["caminho_hd"]).read_bytes() == b"HD"
    assert staged(root) == [recente]


@pytest.fixture
def disco_pequeno(tmp_path):
    """A storage root on a file system of 64 KiB (a tmpfs mounted for the test):
    the disk fills for real. Skipped where the test may not mount one."""
    root = tmp_path / "pequeno"
    root.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(root)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a small tmpfs is not permitted here")
    try:
        yield root
    finally:
        subprocess.run(["umount", "-l", str(root)], capture_output=True)


def test_disco_cheio_recusa_sem_caminho_nem_texto_do_sistema(make_server, fresh_tenant, disco_pequeno):
    """A photo that does not fit on the disk: the client reads that the disk
    is full, never the stored path nor the system's text (both go to the log);
    no row and no file stay behind."""
    t = fresh_tenant
    idos = velmar.sql(t, "INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod")[0][0]
    srv = make_server(for_tenant=t, env={"VELMAR_STORAGE_PATH": str(disco_pequeno)})
    with velmar.sign_in(srv, t) as c:
        r = call(c, "os_foto.salvar", idos=idos, hd_dados=b64(os.urandom(200_000)), thumb_dados=b64(b"TH"),
                 timeout=30)
        expect(r, "error", "os_foto.salvar: Storage: espaço em disco insuficiente")
        # a small one still fits
        d = salvar_foto(c, idos, hd=b"HD", thumb=b"TH")
    log = "".join(p.read_text(errors="replace") for p in srv.logs_dir.rglob("*") if p.is_file())
    assert "No space left on device" in log and f"/{idos:08d}/hd/" in log
    assert velmar.sql(t, "SELECT COUNT(*) FROM servico.os_foto WHERE idos = %s", (idos,)) == [(1,)]
    files = sorted(str(p.relative_to(disco_pequeno)) for p in disco_pequeno.rglob("*") if p.is_file())
    assert files == sorted([d["caminho_hd"], d["caminho_thumb"]])
