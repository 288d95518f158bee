#!/usr/bin/env python3
"""Fairness between tenants: tenant B's "und.listar" p50/p99, quiet and while
tenant A (or strangers) load the server in five ways. Goal: B's p99 within
5 ms of quiet in every case; under the reconnect flood, at least 55 of 60
pings of a legitimate client answered within 1 s.

Run through bench/fairness.sh (it starts a throwaway cluster and sets
VELMAR_BIN and the VELMAR_TEST_PG* variables). BENCH_SECONDS: seconds of each
measurement (default 10)."""

import json
import os
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wire"))

import velmar  # noqa: E402
from conftest import migrate  # noqa: E402
from test_tenant_fairness import Flood, SilentProxy, answers_ping, client_from  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
PACE = 0.05  # B: 20 lines/s, under the rate limit


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * q))] * 1000


def measure_b(b, seconds=SECONDS):
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        r = b.call({"command": "und.listar", "data": {}}, timeout=60)
        out.append(time.monotonic() - t0)
        assert r["status"] == "success", r
        time.sleep(PACE)
    return out


class Loop:
    """Runs `step()` over and over on `n` threads until closed."""

    def __init__(self, n, step):
        self.stop = threading.Event()
        self.count = 0
        self.threads = [threading.Thread(target=self._run, args=(i, step), daemon=True) for i in range(n)]
        for t in self.threads:
            t.start()

    def _run(self, i, step):
        j = 0
        while not self.stop.is_set():
            try:
                step(i, j)
            except Exception:  # noqa: BLE001 — a failing step is part of the load
                time.sleep(0.05)
            self.count += 1
            j += 1

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(130)


def model_document(stages):
    etapas = [{"id": i + 1, "ordem": i + 1, "nome": f"Etapa {i + 1}", "descricao": "", "cor": "#000000",
               "sigla": "E", "finaliza": False, "entrega": False} for i in range(stages)]
    return {"versao": "1.0", "modelo": {"nome": "Carga"}, "etapas": etapas, "checklists": [], "opcoes": []}


def main():
    pg = velmar.pg_connect()
    tpl = velmar.make_tenant(pg, "velmar_fair_tpl", demo=True)
    velmar.ensure_shared_db(pg, tpl["password"])
    a_t = velmar.clone_tenant(pg, tpl, "velmar_fair_a")
    b_t = velmar.clone_tenant(pg, tpl, "velmar_fair_b")
    srv = velmar.server_for(a_t, binary=os.environ["VELMAR_BIN"])
    srv.start()
    results = []
    try:
        assert migrate(srv, a_t, timeout=120)["status"] == "success"
        workers = next((ln for ln in srv.stdout_text().splitlines() if "RequestWorkers" in ln), "?")
        b = velmar.sign_in(srv, b_t)
        measure_b(b, 2)  # warm-up

        def scenario(name, start, stop, extra=None):
            quiet = measure_b(b)
            load = start()
            time.sleep(1)
            busy = measure_b(b)
            note = extra(load) if extra else ""
            stop(load)
            row = {"scenario": name, "quiet_p50_ms": pct(quiet, 0.5), "quiet_p99_ms": pct(quiet, 0.99),
                   "busy_p50_ms": pct(busy, 0.5), "busy_p99_ms": pct(busy, 0.99), "note": note}
            row["p99_delta_ms"] = row["busy_p99_ms"] - row["quiet_p99_ms"]
            results.append(row)
            print(json.dumps(row), flush=True)

        # 1. Two long imports of tenant A, back to back.
        doc = model_document(2000)

        def start_imports():
            cs = [velmar.sign_in(srv, a_t) for _ in range(2)]
            return cs, Loop(2, lambda i, j: cs[i].call({"command": "os_modelo.importar", "data": {"json": doc}},
                                                        timeout=120))

        def stop_imports(x):
            x[1].close()
            for c in x[0]:
                c.close()

        scenario("two long imports (2,000 stages each, looped)", start_imports, stop_imports,
                 lambda x: f"{x[1].count} imports done meanwhile")

        # 2. Four clients looping failing sign-ins to made-up databases.
        def start_guessers():
            cs = [srv.connect(timeout=60) for _ in range(4)]

            def step(i, j):
                cs[i].call({"command": "auth.pdvlogin",
                            "data": {"login": "x", "senha": "x", "empresa_cod": 1, "dbuser": a_t["role"],
                                     "dbname": f"velmar_nx_{i}_{j}"}}, timeout=60)
            return cs, Loop(4, step)

        scenario("four clients loop failing sign-ins to made-up databases", start_guessers, stop_imports,
                 lambda x: f"{x[1].count} sign-ins meanwhile")

        # 3. Tenant A's database refuses connections while A's clients keep asking.
        def start_refusing():
            cs = [velmar.sign_in(srv, a_t) for _ in range(2)]
            with pg.cursor() as cur:
                cur.execute(f'ALTER DATABASE "{a_t["db"]}" CONNECTION LIMIT 0')
                cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s",
                            (a_t["db"],))
            return cs, Loop(2, lambda i, j: (cs[i].call({"command": "und.listar", "data": {}}, timeout=60),
                                             time.sleep(PACE)))

        def stop_refusing(x):
            stop_imports(x)
            with pg.cursor() as cur:
                cur.execute(f'ALTER DATABASE "{a_t["db"]}" CONNECTION LIMIT -1')

        scenario("tenant A's database refuses connections", start_refusing, stop_refusing,
                 lambda x: f"{x[1].count} refused requests of A meanwhile")

        # 4. 100 clients reconnect with unfinished lines; a legitimate client
        #    pings once a second on a new connection of its own.
        pings = {"answered": 0, "sent": 0}

        def start_flood():
            flood = Flood(srv, 100)
            stop = threading.Event()

            def legit():
                while not stop.is_set() and pings["sent"] < 60:
                    t0 = time.monotonic()
                    pings["sent"] += 1
                    try:
                        with client_from(srv, "127.0.0.2", timeout=2) as c:
                            pings["answered"] += answers_ping(c, 1)
                    except OSError:
                        pass
                    time.sleep(max(0.0, 1 - (time.monotonic() - t0)))
            t = threading.Thread(target=legit, daemon=True)
            t.start()
            return flood, stop, t

        def stop_flood(x):
            x[2].join(70)  # the 60 pings
            x[1].set()
            x[0].close()

        def flood_note(x):
            x[2].join(70)
            return (f"legitimate pings answered within 1 s: {pings['answered']} of {pings['sent']}; "
                    f"flood reconnects: {x[0].reconnects}")

        scenario("100 clients reconnect with unfinished lines", start_flood, stop_flood, flood_note)

        # 5. Twenty TEF calls of tenant A to a proxy that never answers.
        def start_tef():
            proxy = SilentProxy()
            cs = [velmar.sign_in(srv, a_t) for _ in range(20)]
            for i, c in enumerate(cs):
                c.send({"command": "tef.iniciar", "token": c.token,
                        "data": {"idempotency_key": f"bench-hang-{i}-{time.time()}", "terminal_id": f"CX{i}",
                                 "amount": 10, "fenzor_url": proxy.url}})
            return proxy, cs

        def stop_tef(x):
            x[0].close()
            for c in x[1]:
                c.close()

        scenario("20 TEF calls hang", start_tef, stop_tef,
                 lambda x: f"outside threads held by tenant A: {len(x[0].accepted)}")
    finally:
        srv.cleanup()
        for t in (a_t, b_t, tpl):
            try:
                with pg.cursor() as cur:
                    cur.execute(f'ALTER DATABASE "{t["db"]}" CONNECTION LIMIT -1')
                velmar.drop_tenant(pg, t)
            except Exception:  # noqa: BLE001
                pass

    out = os.environ.get("BENCH_REPORT") or str(ROOT / "bench" / "results" / f"{time.strftime('%Y-%m-%d')}-fairness.md")
    lines = [f"# Fairness between tenants ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"{Path(os.environ['VELMAR_BIN']).parent.name}/PVelmarServer, default settings; {workers.strip()})", "",
             f"Tenant B: one connection, \"und.listar\" at 20 lines/s, {SECONDS:.0f} s quiet then {SECONDS:.0f} s "
             "under load. Goal: busy p99 within 5 ms of quiet.", "",
             "| Scenario | quiet p50 | quiet p99 | busy p50 | busy p99 | p99 − quiet | goal | note |",
             "|---|---|---|---|---|---|---|---|"]
    for r in results:
        ok = "met" if r["p99_delta_ms"] <= 5 else "missed"
        lines.append(f"| {r['scenario']} | {r['quiet_p50_ms']:.2f} ms | {r['quiet_p99_ms']:.2f} ms | "
                     f"{r['busy_p50_ms']:.2f} ms | {r['busy_p99_ms']:.2f} ms | {r['p99_delta_ms']:+.2f} ms | {ok} | "
                     f"{r['note']} |")
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
