"""The day's log holds what an operator must act on: a correct fresh tenant
starts without a schema error, and a client's own mistake (a required field
left out) is logged below ERROR, so the server's own faults stand out."""

import datetime
import re

import velmar
from velmar import call


def day_log(srv):
    return (srv.logs_dir / (datetime.date.today().strftime("%Y%m%d") + "_server.log")).read_text(encoding="utf-8")


def test_fresh_tenant_starts_without_schema_error(make_server, migrated_tenant):
    srv = make_server(for_tenant=migrated_tenant)
    c = velmar.sign_in(srv, migrated_tenant)
    # The first statements load the tenant's schema and check the declarations against it.
    assert call(c, "cntfin.listar")["status"] == "success"
    c.close()
    assert srv.stop(timeout=30) == 0
    log = day_log(srv)
    assert "ERRO DE SCHEMA" not in log, log[:4000]
    assert not re.search(r"^\[[^]]+\] \[ERROR\]", log, re.M), log[:4000]


def test_clients_mistake_is_logged_below_error(make_server, migrated_tenant):
    srv = make_server(for_tenant=migrated_tenant)
    c = velmar.sign_in(srv, migrated_tenant)
    r = call(c, "cntfin.novo", tipo_conta="CAIXA")
    assert (r["status"], r["message"]) == ("error", 'Erro ao cadastrar caixa: Campo "Nome" é obrigatório'), r
    c.close()
    assert srv.stop(timeout=30) == 0
    log = day_log(srv)
    assert re.search(r"^\[[^]]+\] \[WARNING\] ValidateRequired falhou para campo: Nome$", log, re.M), log[:4000]
    assert re.search(r"^\[[^]]+\] \[WARNING\] \[ERROR\] .*\| Action: cntfin\.novo \|", log, re.M), log[:4000]
    assert not re.search(r"^\[[^]]+\] \[ERROR\]", log, re.M), log[:4000]
