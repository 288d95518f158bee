"""Writes that used to follow a COMMIT now belong to it: the boleto due date of a
POS closing and the fiscal index row of a new NF-e draft. The server is killed
while that last write waits (a trigger holds it), and the tenant database must
show all of the operation or none of it; after the restart it runs whole."""

import signal
import time

import pytest

import velmar
from velmar import call, expect

CRD, DEB, CART, BOL, PIX = 11, 12, 13, 14, 15
VENCIMENTO = "2031-03-05"


@pytest.fixture
def loja(make_server, migrated_tenant):
    t = migrated_tenant
    velmar.sql(t, "DELETE FROM vendas.parametros WHERE idemp IN (1, 2)")
    velmar.sql(t, "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira,"
                  " idtipcnt_bol, idtipcnt_pix) VALUES (1, %s, %s, %s, %s, %s)", (CRD, DEB, CART, BOL, PIX))
    velmar.sql(t, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, stactrlsldo, multemp)"
                  " VALUES (8102, 1, 'Livre', 10, false, 'N')")
    velmar.sql(t, "CREATE FUNCTION public.t59_lento() RETURNS trigger LANGUAGE plpgsql AS"
                  " $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$")
    return make_server(for_tenant=t), t


def wait_sleeping(t, timeout=velmar.EVENT_WAIT):
    """Waits until a backend of the tenant database sleeps in the trigger."""
    deadline = time.monotonic() + timeout
    while not velmar.sql(t, "SELECT 1 FROM pg_stat_activity WHERE datname = current_database()"
                            " AND wait_event = 'PgSleep'"):
        assert time.monotonic() < deadline, "no statement reached the trigger"
        time.sleep(0.05)


def kill_during(srv, t, client, line):
    """Sends `line`, kills the server once its statement waits in the trigger,
    and ends that statement's backend."""
    client.send(dict(line, token=client.token))
    wait_sleeping(t)
    srv.stop(sig=signal.SIGKILL)
    client.close()
    velmar.sql(t, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                  " WHERE datname = current_database() AND pid <> pg_backend_pid()")


def test_fechamento_com_boleto_morto_no_meio_nada_gravado(loja):
    srv, t = loja
    c = velmar.sign_in(srv, t)
    r = call(c, "pdv.abrirvenda", codcx=4, codctrlcx=40, codemp=1)
    cod = r["data"]["codvnd"]
    expect(call(c, "pdv.adicionaritem", codvnd=cod, codprod=8102, qtde=10, vlrunit=10, vlrdsc=0), "success",
           "Item adicionado com sucesso")
    velmar.sql(t, "CREATE TRIGGER t59_lento BEFORE UPDATE ON vendas.extrcxfrmpgto FOR EACH ROW"
                  f" WHEN (NEW.dtavnc = DATE '{VENCIMENTO}') EXECUTE FUNCTION public.t59_lento()")
    pagamentos = [{"idforma": BOL, "valor": 100, "dtavnc": VENCIMENTO}]
    kill_during(srv, t, c, {"command": "pdv.finalizarvenda", "data": {"codvnd": cod, "pagamentos": pagamentos}})

    # all or nothing: the ticket is still open and no payment or title was written
    assert velmar.sql(t, "SELECT stavnd FROM vendas.vnd WHERE cod = %s", (cod,)) == [("A",)]
    for tabela, chave in (("vendas.extrcxfrmpgto", "codvnd"), ("vendas.extrcaixafrmpgto", "codvnd"),
                          ("financeiro.tb001", "idvnd")):
        assert velmar.sql(t, f"SELECT count(*) FROM {tabela} WHERE {chave} = %s", (cod,)) == [(0,)], tabela

    velmar.sql(t, "DROP TRIGGER t59_lento ON vendas.extrcxfrmpgto")
    srv.start()
    with velmar.sign_in(srv, t) as c2:
        expect(call(c2, "pdv.finalizarvenda", codvnd=cod, pagamentos=pagamentos), "success",
               f"Venda {cod} finalizada com sucesso | Total: R$ 100.00")
        # a due date the database cannot read is refused before anything is written
        r = call(c2, "pdv.abrirvenda", codcx=4, codctrlcx=40, codemp=1)
        outra = r["data"]["codvnd"]
        call(c2, "pdv.adicionaritem", codvnd=outra, codprod=8102, qtde=1, vlrunit=10, vlrdsc=0)
        expect(call(c2, "pdv.finalizarvenda", codvnd=outra, pagamentos=[
            {"idforma": BOL, "valor": 10, "dtavnc": "2031-02-30"}]), "error",
            "Data de vencimento do boleto inválida (use AAAA-MM-DD): 2031-02-30")
    for tabela, chave in (("vendas.extrcxfrmpgto", "codvnd"), ("vendas.extrcaixafrmpgto", "codvnd"),
                          ("financeiro.tb001", "idvnd")):
        assert velmar.sql(t, f"SELECT DISTINCT to_char(dtavnc, 'YYYY-MM-DD') FROM {tabela} WHERE {chave} = %s",
                          (cod,)) == [(VENCIMENTO,)], tabela
    assert velmar.sql(t, "SELECT stavnd FROM vendas.vnd WHERE cod = %s", (outra,)) == [("A",)]


def test_rascunho_nfe_morto_antes_do_indice_nada_gravado(loja):
    srv, t = loja
    c = velmar.sign_in(srv, t)
    antes = velmar.sql(t, "SELECT count(*), COALESCE(max(nnf), 0) FROM nfe.nfe WHERE idemp = 1 AND mod = '55'")[0]
    # Drafts the demo data wrote straight into the table have no index row; none may be added.
    sem_indice = ("SELECT count(*) FROM nfe.nfe n WHERE n.idemp = 1 AND NOT EXISTS (SELECT 1 FROM fiscal.documento d"
                  " WHERE d.id_documento = n.id AND d.tipo IN ('NFE', 'NFCE'))")
    sem_indice_antes = velmar.sql(t, sem_indice)
    velmar.sql(t, "CREATE TRIGGER t59_lento BEFORE INSERT ON fiscal.documento FOR EACH ROW"
                  " EXECUTE FUNCTION public.t59_lento()")
    kill_during(srv, t, c, {"command": "nfe.inserir", "data": {"mod": 55, "natop": "Venda", "cli_nome": "Cliente"}})

    assert velmar.sql(t, "SELECT count(*), COALESCE(max(nnf), 0) FROM nfe.nfe WHERE idemp = 1 AND mod = '55'")[0] \
        == antes
    assert velmar.sql(t, sem_indice) == sem_indice_antes

    velmar.sql(t, "DROP TRIGGER t59_lento ON fiscal.documento")
    srv.start()
    with velmar.sign_in(srv, t) as c2:
        r = call(c2, "nfe.inserir", {"mod": 55, "natop": "Venda", "cli_nome": "Cliente"}, timeout=30)
    assert (r["status"], r["message"]) == ("success", "NF-e criada com sucesso"), r
    assert velmar.sql(t, sem_indice) == sem_indice_antes
    assert velmar.sql(t, "SELECT status_fiscal, numero FROM fiscal.documento WHERE id_documento = %s"
                         " AND tipo = 'NFE'", (r["data"]["id"],)) == [("RASCUNHO", r["data"]["nnf"])]
