"""The server process: configuration, banner, stop order, log file."""

import datetime
import re
import signal

import pytest

import velmar

RULE = "=" * 47


def test_startup_prints_config_banner_and_titles(server):
    out = server.wait_output(" Pressione CTRL+C para encerrar")
    assert f"[Config] Lendo: {server.dir}/pralix.ini" in out
    assert "[Config] Arquivo existe: True" in out
    assert "[Config] Relay Enabled lido: False" in out
    banner = "\n".join([RULE, " Velmar AppServer v2.6.0 (anti-bot)",
                        " Multi-Tenant Application Server (Boost.Asio)",
                        " Build: 2026/09/24 17:49:01", RULE, ""])
    assert banner in out
    assert f"{RULE}\n Iniciando Client Session Manager\n{RULE}" in out
    assert f"{RULE}\nDatabase Manager\n{RULE}" in out
    assert f"{RULE}\nCommand Processor\n{RULE}" in out
    assert f" SERVIDOR ATIVO\n Porta: {server.port}\n" in out
    assert " Relay:  desabilitado (conexao direta)\n Aguardando conexoes...\n Pressione CTRL+C para encerrar" in out


@pytest.mark.parametrize("section,port", [("Server", "0"), ("Server", "70000"), ("Database", "0")])
def test_bad_port_stops_startup(make_server, section, port):
    srv = make_server(ini={section: {"Port": port}}, start=False)
    srv.start(wait=False)
    code = srv.proc.wait(timeout=15)
    assert code != 0
    assert "Porta invalida em pralix.ini (1 a 65535)." in srv.stdout_text() + srv.stderr_text()


def test_port_that_is_not_a_number_reads_as_default(make_server, tenant):
    # The [Server] port must stay free for the test, so only the database port is checked here.
    srv = make_server(ini={"Database": {"Port": "abc"}}, start=True)
    with srv.connect() as c:
        c.send_line('{"command":"ping"}')
        assert c.recv_line() == '{"status":"ok","message":"pong"}'


def test_velmar_port_overrides_ini(make_server):
    port = velmar.free_port()
    srv = make_server(env={"VELMAR_PORT": port})
    srv.wait_output(f" Porta: {port}\n")
    with velmar.Client("127.0.0.1", port) as c:
        c.send_line('{"command":"ping"}')
        assert c.recv_line() == '{"status":"ok","message":"pong"}'


def test_missing_ini_reads_defaults(server_binary, tmp_path):
    srv = velmar.Server(binary=server_binary, env={"VELMAR_PORT": velmar.free_port()})
    (srv.dir / "pralix.ini").unlink()
    try:
        srv.start()
        assert "[Config] Arquivo existe: False" in srv.stdout_text()
    finally:
        srv.cleanup()


def test_relay_enabled_without_token_is_switched_off(make_server):
    srv = make_server(ini={"Relay": {"Enabled": "1", "Host": "relay.example", "EmpresaID": "7", "Token": ""}})
    out = srv.wait_output(" Aguardando conexoes...")
    assert "[Config] Relay desabilitado: EmpresaID ou Token vazios" in out
    assert " Relay:  desabilitado (conexao direta)" in out


def test_relay_enabled_with_blank_host_stops_startup(make_server):
    srv = make_server(ini={"Relay": {"Enabled": "1", "Host": "  ", "EmpresaID": "7", "Token": "t"}}, start=False)
    srv.start(wait=False)
    assert srv.proc.wait(timeout=15) != 0
    assert "Servidor ou porta do relay invalido em pralix.ini." in srv.stdout_text() + srv.stderr_text()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_signal_ends_cleanly(server, sig):
    server.wait_output(" Aguardando conexoes...")
    assert server.stop(sig=sig, timeout=15) == 0
    out = server.stdout_text()
    # Once: the application's destructor finds the stop already done.
    assert len(re.findall(r"\n\[\d\d:\d\d:\d\d\] Encerrando servidor\.\.\.", out)) == 1


def test_log_file_holds_warnings_in_line_format(server):
    with server.connect() as c:
        reply = c.call({"command": "cliente.listar"})  # no token: WARNING
        assert reply["status"] == "invalid_token"
    server.stop()
    name = datetime.date.today().strftime("%Y%m%d") + "_server.log"
    text = (server.logs_dir / name).read_text(encoding="utf-8")
    assert re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARNING\] Token inválido para comando: cliente\.listar$",
                     text, re.M)
    # INFO lines never reach the file.
    assert "[INFO]" not in text
