"""pralix.ini as the server reads it at start: every value it does not take as
written is printed with its section, key, the value written and what the
server uses instead; unknown names are reported with the nearest known one;
a value that would leave the server serving nobody stops the start, naming
the key. --help and --version print and start nothing."""

import subprocess

import pytest

import velmar

# (case, ini sections, raw text appended to the file, the line printed)
SAID = [
    ("not a number", {"Server": {"RequestWorkers": "abc"}}, "",
     '[Config] AVISO: [Server] RequestWorkers = "abc": não é um número inteiro; usando '),
    ("trailing letters", {"Server": {"MaxClients": "5000x"}}, "",
     '[Config] AVISO: [Server] MaxClients = "5000x": não é um número inteiro; usando 5000'),
    ("bytes with a unit", {"Server": {"ReplyMemoryBytes": "1G"}}, "",
     "[Config] ReplyMemoryBytes: 1073741824 | TenantReplyShare: 50%"),
    ("inline comment", {"Server": {"RequestWorkers": "3 ; three workers"}}, "",
     "[Config] RequestWorkers: 3\n"),
    ("typo of a key", {"Server": {"RequestWorker": "4"}}, "",
     "[Config] AVISO: chave desconhecida [Server] RequestWorker (linha "),
    ("typo of a section", {}, "[Servr]\nRequestWorkers=4\n",
     "[Config] AVISO: seção desconhecida [Servr] (linha "),
    ("a key twice: the last wins", {"Server": {"RequestWorkers": "3"}}, "[Server]\nRequestWorkers=5\n",
     "[Config] RequestWorkers: 5\n"),
    ("failures at zero clamp", {"Seguranca": {"LoginMaxFalhas": "0"}}, "",
     '[Config] AVISO: [Seguranca] LoginMaxFalhas = "0": fora de 1 a 1000000; usando 1'),
    ("failures not a number", {"Seguranca": {"LoginMaxFalhas": "abc"}}, "",
     '[Config] AVISO: [Seguranca] LoginMaxFalhas = "abc": não é um número inteiro; usando 10'),
    ("boolean nonsense", {"Relay": {"Enabled": "maybe"}}, "",
     '[Config] AVISO: [Relay] Enabled = "maybe": não é um valor lógico (1/0, true/false, yes/no, on/off);'
     " usando false"),
]


@pytest.mark.parametrize("case,ini,extra,line", SAID, ids=[c[0] for c in SAID])
def test_value_not_taken_as_written_is_said(make_server, case, ini, extra, line):
    srv = make_server(ini=ini, start=False)
    if extra:
        with open(srv.dir / "pralix.ini", "a", encoding="utf-8") as f:
            f.write(extra)
    srv.start()
    out = srv.wait_output(" Aguardando conexoes...")
    assert line in out, out
    if case == "typo of a key":
        assert "ignorada; quis dizer RequestWorkers?" in out
    if case == "typo of a section":
        assert "suas chaves ignoradas; quis dizer [Server]?" in out
    if case == "a key twice: the last wins":
        assert "[Config] AVISO: [Server] RequestWorkers dada nas linhas " in out


REFUSED = [
    ("no terminal could sign in", {"Server": {"MaxClients": "-5"}},
     '[Config] ERRO: [Server] MaxClients = "-5": abaixo de 1, o servidor não atenderia ninguém'),
    ("no worker", {"Server": {"RequestWorkers": "0"}},
     '[Config] ERRO: [Server] RequestWorkers = "0": abaixo de 1, o servidor não atenderia ninguém'),
]


@pytest.mark.parametrize("case,ini,line", REFUSED, ids=[c[0] for c in REFUSED])
def test_value_leaving_the_server_useless_refuses_the_start(make_server, case, ini, line):
    srv = make_server(ini=ini, start=False)
    srv.start(wait=False)
    assert srv.proc.wait(timeout=30) != 0
    assert line in srv.stdout_text(), srv.stdout_text()
    assert " SERVIDOR ATIVO" not in srv.stdout_text()


def test_database_port_not_a_number_is_said_and_the_address_printed(make_server, tenant):
    srv = make_server(ini={"Database": {"Port": "abc"}}, start=False)
    srv.start(wait=False)
    srv.wait_output("[Config] PostgreSQL: ")
    out = srv.stdout_text()
    assert '[Config] AVISO: [Database] Port = "abc": não é um número inteiro; usando 5432' in out
    assert "[Config] PostgreSQL: 127.0.0.1:5432\n" in out


def test_start_names_the_database_address(server, tenant):
    out = server.wait_output(" Aguardando conexoes...")
    assert f"[Config] PostgreSQL: 127.0.0.1:{tenant['pgport']}\n" in out
    assert "[Config] AVISO" not in out


@pytest.mark.parametrize("arg,printed", [
    ("--help", ["Uso: PVelmarServer [--help | --version]", "pralix.ini", "VELMAR_PORT", "VELMAR_LISTEN",
                "VELMAR_STORAGE_PATH", "VELMAR_LOG_PATH", "VELMAR_DB_PASSFILE", "TORDIX_URL"]),
    ("--version", ["Velmar AppServer 2.6.0 (build 2026/09/24 17:49:01, "]),
])
def test_help_and_version_print_and_start_nothing(server_binary, tmp_path, arg, printed):
    port = velmar.free_port()
    r = subprocess.run([str(server_binary), arg], capture_output=True, text=True, timeout=30,
                       cwd=tmp_path, env={"PATH": "/usr/bin:/bin", "VELMAR_PORT": str(port),
                                          "VELMAR_LOG_PATH": str(tmp_path / "logs")})
    assert r.returncode == 0, r.stderr
    for text in printed:
        assert text in r.stdout, r.stdout
    assert "[Config] Lendo" not in r.stdout
    assert not (tmp_path / "logs").exists()


def test_unknown_argument_starts_nothing(server_binary, tmp_path):
    r = subprocess.run([str(server_binary), "--hlep"], capture_output=True, text=True, timeout=30, cwd=tmp_path,
                       env={"PATH": "/usr/bin:/bin", "VELMAR_LOG_PATH": str(tmp_path / "logs")})
    assert r.returncode == 2
    assert "Argumento desconhecido: --hlep (veja --help)" in r.stderr
    assert "[Config] Lendo" not in r.stdout
