"""Hostile checks of the server's bounds: JSON texts that a
command parses again from inside a line or from a service's answer, beside
the line's own parse; and sign-in lines of peers without a token held
while they wait their address's delay.

Each memory test compares the server's peak resident size with its own
figure taken before the attack, on a small reply budget and with the
sanitizer's quarantine small (as the reply bounds tests do)."""

import base64
import json
import threading

import pytest

from conftest import _sign_in
from lookup_fixtures import JsonGetService
from limits_helpers import (GROWTH_KIB, INVALIDAS, PeakSampler, SCALED_BUDGET, SMALL_QUEUE,  # noqa: F401
                            a_session_goes_on, names_a_ceiling, raw_line, read_by_server, replies_and_peak, signed,
                            tokenless_reader, wrong_auth_line, zeros)
from tordix_stub import Answer, Porta, tordix  # noqa: F401

import velmar

# A million zeros: a 2-MB text, some 50 MB once parsed.
ZEROS = 1_000_000


def model_with_config(config_text):
    """An exported service-order model whose one checklist field carries
    `config_text` as its configuration (a JSON text the import parses)."""
    return {"versao": "1.0", "modelo": {"nome": "Modelo grande"},
            "etapas": [{"id": 1, "ordem": 1, "nome": "Etapa"}],
            "checklists": [{"id": 100, "idetapa": 1, "ordem": 1, "nome": "Campo", "config": config_text}]}


@pytest.mark.memory
def test_configuration_texts_of_an_imported_model_count_what_their_parse_takes(make_server, fresh_tenant):
    """Eight sessions of one tenant each import a model whose field carries a
    2-MB configuration text of a million zeros: the line is counted while it
    arrives and parsed within the budget, but the import parses that text
    again, and what that parse takes (some 25 times the text) must count too,
    so the server stays within the budget plus a slack; each import is
    answered, done or refused with the ceiling named, and a refused one
    writes nothing."""
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    clients = [_sign_in(srv, fresh_tenant) for _ in range(8)]
    try:
        before = velmar.sql(fresh_tenant, "SELECT count(*) FROM workflow.modelo")[0][0]
        lines = [json.dumps({"command": "os_modelo.importar", "token": c.token,
                             "data": {"json": model_with_config(zeros(ZEROS))}}) for c in clients]
        replies, base, peak = replies_and_peak(srv, clients, lines)
        print(f"\n8 imports of a model with a {len(zeros(ZEROS)) // 1_000_000}-MB configuration text: resident "
              f"{base // 1024} -> peak {peak // 1024} MiB (share 16 MiB)")
        assert all(names_a_ceiling(r) for r in replies), [r["message"] for r in replies]
        assert peak - base < GROWTH_KIB, (base, peak)
        done = sum(r["status"] == "success" for r in replies)
        assert velmar.sql(fresh_tenant, "SELECT count(*) FROM workflow.modelo")[0][0] == before + done
        a_session_goes_on(clients, replies)
    finally:
        for c in clients:
            c.close()


@pytest.mark.memory
def test_health_pages_of_many_small_values_from_the_fiscal_service_count_what_their_parse_takes(
        make_server, tenant, tordix):  # noqa: F811
    """Seven diagnoses of one tenant each read a 2-MB health page of the
    fiscal service holding a million zeros: the page counts in the reply
    budget as it arrives (14 MB, within the 16-MiB share), and its parse must
    count too, so the server stays within the budget plus a slack; each
    diagnosis is answered, the service online or its page cut at a ceiling
    named."""
    release = Porta()
    page = '{"status":"ok","versao":"1.0","extra":' + zeros(ZEROS) + "}"
    tordix.script("GET", "/health", Answer(body=page, gate=release,
                                           headers={"Content-Type": "application/json"}))
    srv = make_server(ini={"Server": SCALED_BUDGET}, env=dict(SMALL_QUEUE, TORDIX_URL=tordix.url))
    clients = [signed(srv, tenant) for _ in range(7)]
    try:
        def reached_then_released():
            velmar.wait_until(lambda: tordix.count("GET", "/health") >= 7, timeout=30,
                              what="the seven diagnoses at the fiscal service")
            release.set()

        try:
            lines = [{"command": "sistema.diagnostico", "token": c.token, "data": {}} for c in clients]
            replies, base, peak = replies_and_peak(srv, clients, lines, between=reached_then_released)
        finally:
            release.set()
        print(f"\n7 diagnoses reading a {len(page) // 1_000_000}-MB health page of small values: resident "
              f"{base // 1024} -> peak {peak // 1024} MiB (share 16 MiB)")
        assert all(r["message"] == "Diagnóstico concluído" for r in replies), [r["message"] for r in replies]
        # The service answered each: online, or its page not read whole with the ceiling named.
        blocks = [r["data"]["tordix"] for r in replies]
        assert all(b["online"] is True or "(TenantReplyShare)" in b["erro"] or "(ReplyMemoryBytes)" in b["erro"]
                   for b in blocks), blocks
        assert peak - base < GROWTH_KIB, (base, peak)
    finally:
        for c in clients:
            c.close()


@pytest.mark.memory
def test_sign_in_lines_waiting_their_address_delay_count_for_their_address(make_server, tenant):
    """Thirty addresses each fail one sign-in, so that their next sign-ins
    wait the address's delay (10 s); each then sends five sign-in lines of
    0.9 MB on connections of their own, one after the other. A line being
    received counts for its address, and so must a line handed to the
    sign-in lane while it waits there: the lines of peers without a token
    stay within their ceilings (2 MiB an address, 4 MiB in all), and the
    server within the budget plus a slack (before: each waiting line was
    held uncounted, 150 x 0.9 MB). Each line is answered, refused as a wrong
    sign-in or with a ceiling named."""
    srv = make_server(ini={"Server": SCALED_BUDGET, "Seguranca": {"LoginAtrasoPassoMs": 10000}}, env=SMALL_QUEUE)
    sources = [f"127.0.64.{i + 1}" for i in range(30)]
    for source in sources:
        s = tokenless_reader(srv, source)
        s.sendall(wrong_auth_line(tenant))
        assert INVALIDAS in s.recv(4096).decode()
        s.close()
    big = wrong_auth_line(tenant, pad=900_000)
    conns = []
    sampler = PeakSampler(srv.proc.pid)
    try:
        for source in sources:
            for _ in range(5):
                s = tokenless_reader(srv, source)
                conns.append(s)
                try:
                    s.sendall(big)
                except OSError:
                    continue  # refused and closed while it sent
                # One line at a time: each is received whole before the next.
                velmar.wait_until(lambda: read_by_server(s), timeout=30, what="the line read by the server")
        replies = []
        for s in conns:
            got = raw_line(s)
            replies.append(json.loads(got)["message"] if got else "(fechada)")
    finally:
        peak = sampler.close()
        for s in conns:
            s.close()
    print(f"\n30 addresses x 5 sign-in lines of 0.9 MB waiting their delay: resident {sampler.base // 1024} -> "
          f"peak {peak // 1024} MiB (budget 32 MiB)")
    assert all(m == INVALIDAS or "por endereço" in m or "(TenantReplyShare)" in m for m in replies), set(replies)
    assert INVALIDAS in replies
    # Everything counted went back: a fresh address's long sign-in line is run.
    with tokenless_reader(srv, "127.0.65.1") as s:
        s.sendall(big)
        got = b""
        while not got.endswith(b"\n"):
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
        assert json.loads(got)["message"] == INVALIDAS
    assert peak - sampler.base < GROWTH_KIB, (sampler.base, peak)


def cnpj_with_digits(base12):
    """A CNPJ of the twelve digits `base12` and its check digits."""
    digits = [int(d) for d in base12]
    for weights in ([5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]):
        rest = sum(d * w for d, w in zip(digits, weights)) % 11
        digits.append(0 if rest < 2 else 11 - rest)
    return "".join(map(str, digits))


class ZerosRegistry(JsonGetService):
    """The CNPJ registry answering each CNPJ asked with its record and a
    million bytes of zeros beside it, once `release` is set."""

    def __init__(self, release):
        self.asked = []
        self.release = release
        super().__init__()

    def answer(self, path):
        cnpj = path.rsplit("/", 1)[-1]
        self.asked.append(cnpj)
        self.release.wait(60)
        return ('{"cnpj":"%s","razao_social":"Fornecedor","situacao_cadastral":"2","uf":"SP","extra":%s}'
                % (cnpj, zeros(500_000)))


@pytest.mark.memory
def test_answers_of_the_cnpj_registry_count_what_their_parse_takes(make_server, migrated_tenant):
    """Seven bills of unknown suppliers are processed at once; the registry
    answers each with a 1-MB record of small values: the body counts as it
    arrives, and its parse must count too, so the server stays within the
    budget plus a slack; a lookup that cannot fit leaves its bill pending."""
    t = migrated_tenant
    release = threading.Event()
    registry = ZerosRegistry(release)
    try:
        srv = make_server(for_tenant=t, ini={"Server": SCALED_BUDGET},
                          env=dict(SMALL_QUEUE, VELMAR_CNPJ_URL=registry.url))
        velmar.sql(t, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", ("11.444.777/0001-61",))
        conta = velmar.sql(t, "INSERT INTO financeiro.tb002 (idemp, nome) VALUES (1, 'Banco') RETURNING id")[0][0]
        hist = velmar.sql(t, "INSERT INTO contabilidade.histpad (nome, tipo, financeiro) VALUES ('Contas', 'D', true)"
                             " RETURNING cod")[0][0]
        forma = velmar.sql(t, "INSERT INTO financeiro.tb003 (nome) VALUES ('Boleto') RETURNING id")[0][0]
        escolhas = {"idhistp": hist, "idcnt": conta, "idforma": forma}
        clients = [_sign_in(srv, t) for _ in range(7)]
        docs = []
        for i, c in enumerate(clients):
            pdf = base64.b64encode(b"%PDF-1.4 boleto " + str(i).encode()).decode()
            doc = c.call({"command": "docfinanceiro.receber",
                          "data": {"arquivo": pdf, "mime": "application/pdf", "nome": "b.pdf"}})
            doc_id = doc["data"]["items"][0]["id"]
            bill = {"tipo": "PAGAR", "quantidade_documentos": 1, "confianca": 0.99, "alertas": [],
                    "fornecedor_cnpj": cnpj_with_digits(f"5566677700{i:02d}"), "pagador_cnpj": "11444777000161",
                    "moeda": "BRL", "valor": "10.00", "emissao": "2024-01-10", "vencimento": "2024-02-10",
                    "numero": f"Z{i}", "descricao": "Conta"}
            assert c.call({"command": "docfinanceiro.extracao", "data": {"id": doc_id, "extraido": bill}})[
                "status"] == "success"
            docs.append(doc_id)
        try:
            def reached_then_released():
                velmar.wait_until(lambda: len(registry.asked) >= 7, timeout=30,
                                  what="the seven lookups at the registry")
                release.set()

            lines = [{"command": "docfinanceiro.processar", "token": c.token,
                      "data": {"id": doc_id, "manual": True, "escolhas": escolhas}} for c, doc_id in zip(clients, docs)]
            replies, base, peak = replies_and_peak(srv, clients, lines, between=reached_then_released)
            print(f"\n7 lookups answered with 1 MB of small values: resident {base // 1024} -> "
                  f"peak {peak // 1024} MiB (share 16 MiB)")
            assert all(r["status"] == "success" for r in replies), [r["message"] for r in replies]
            outcomes = {json.loads(r["data"]["items"][0]["resultado"])["status"] for r in replies}
            assert outcomes <= {"PROCESSADO", "PENDENTE"}, outcomes
            assert peak - base < GROWTH_KIB, (base, peak)
        finally:
            for c in clients:
                c.close()
    finally:
        release.set()
        registry.close()


def read_line(s):
    got = b""
    while not got.endswith(b"\n"):
        chunk = s.recv(65536)
        assert chunk, got
        got += chunk
    return json.loads(got)


def test_a_refused_line_gives_its_room_back_before_its_connection_closes(make_server):
    """A connection without a token sends a line past its address's ceiling
    (2 MiB here) and is refused; it does not close its side, so the server
    drains it for a moment. The room its unfinished line took must be given
    back with the refusal, not when the drain ends: the same address's next
    connection at once sends a 1.5-MB line, which fits, and is answered
    (before: refused with the ceiling named, the refused line's room still
    counted)."""
    srv = make_server(ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    head = b'{"command":"ping","pad":"'
    with tokenless_reader(srv, "127.0.66.1") as old:
        try:
            old.sendall(head + b"x" * 2_400_000)
        except OSError:
            pass
        refusal = read_line(old)
        assert "por endereço" in refusal["message"], refusal
        with tokenless_reader(srv, "127.0.66.1") as new:
            new.sendall(head + b"z" * 1_500_000 + b'"}\n')
            assert read_line(new)["message"] == "pong"
