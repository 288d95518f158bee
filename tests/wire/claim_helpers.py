"""What the tests of the fiscal claims share (a document claimed while an
outside call works on it, a voiding's hold on its range): the CT-e and MDF-e
modules named apart from the NF-e's, the answers nobody heard, the voiding
requests and answers, and the holds a range is left with.

    from claim_helpers import INUTILIZA_40_45, cte, cte_modulo, faixas, seguradas  # noqa: F401  (fixtures)
"""

import pytest

import cte_fixtures
import mdfe_fixtures
import nfe_fixtures
import velmar
from conftest import clone_when_free
from mdfe_fixtures import mdfe_env  # noqa: F401  (fixtures)
from nfe_eventos_fixtures import eventos_env  # noqa: F401  (fixtures)
from nfe_fixtures import CHAVE, PROC, PROT, assinada
from nfe_fixtures import env  # noqa: F401  (fixtures)
from nfse_fixtures import nfse_env  # noqa: F401  (fixtures)
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, ok, servidor_fiscal


@pytest.fixture
def nfse(nfse_env):  # noqa: F811
    nfse_env.stub.reset()
    for statement in ("DELETE FROM nfse.nfse", "DELETE FROM fiscal.documento WHERE tipo = 'NFSE'",
                      "DELETE FROM fiscal.config_tributaria_mensal"):
        velmar.sql(nfse_env.tenant, statement)
    return nfse_env


# What the service's client says when no answer came back whole.
SEM_RESPOSTA = [Answer(close=True), Answer(status=502, body="<html><body>502 Bad Gateway</body></html>"),
                Answer(body="")]


IDS_SEM_RESPOSTA = ["fechada-apos-receber", "http-502", "200-vazia"]


@pytest.fixture(scope="module")
def cte_modulo(pg, migrated_template, server_binary):
    """The CT-e module's server (cte_fixtures' `modulo`), named apart from the NF-e's."""
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as m:
        yield m


@pytest.fixture
def cte(cte_modulo):
    """A CT-e module ready for emission (cte_fixtures' `em`)."""
    return cte_fixtures.emissor(cte_fixtures.limpar(cte_modulo))


@pytest.fixture
def mdfe(mdfe_env):  # noqa: F811
    """A draft manifest (series 1, number 7) with one NF-e, its emitter's address complete."""
    m = mdfe_env
    m.stub.reset()
    mdfe_fixtures.q(m, "TRUNCATE mdfe.mdfe CASCADE")
    mdfe_fixtures.q(m, "DELETE FROM fiscal.documento WHERE tipo = 'MDFE'")
    mdfe_fixtures.q(m, "DELETE FROM geral.muncp WHERE cod IN (5103403, 3550308)")
    mdfe_fixtures.q(m, "INSERT INTO geral.muncp (cod, codest, nome) VALUES (5103403, 'MT', 'Cuiaba'),"
                   " (3550308, 'SP', 'São Paulo')")
    mdfe_fixtures.q(m, "UPDATE public.empresa SET cnpj = '11.222.333/0001-81', insc_estadual = '123',"
                   " nome = 'Velmar Transportes', ender = 'Rua A', numero = '10', bairro = 'Centro',"
                   " cep = '78000000', uf = 'MT', cidade = 'CUIABÁ', codmuncp = 5103403 WHERE cod = 1")
    m.id = mdfe_fixtures.manifesto(m, status="L", ide_serie=1, ide_nmdf=7)
    mdfe_fixtures.q(m, "INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)"
                   " VALUES (%s, 'N1', '', '3550308', 'São Paulo')", (m.id,))
    return m


INUTILIZAR_NFE = "/api/v1/nfe/inutilizar"


INUTILIZA_40_45 = {"serie": 1, "num_inicial": 40, "num_final": 45, "motivo": "Falha do sistema ao numerar"}


INUTILIZADA = ok({"cStat": 102, "nProt": "2", "xMotivo": "Inutilização homologada"})


AUTORIZADA = ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100, "xMotivo": "Autorizado o uso da NF-e",
                 "xmlCompleto": PROC}, "Processado")


@pytest.fixture
def faixas(env):  # noqa: F811
    """The NF-e module with no voiding holding numbers, before and after."""
    nfe_fixtures.q(env, "DELETE FROM nfe.faixa_em_inutilizacao")
    yield env
    nfe_fixtures.q(env, "DELETE FROM nfe.faixa_em_inutilizacao")


def seguradas(env):
    return nfe_fixtures.q(env, "SELECT serie, num_ini, num_fin FROM nfe.faixa_em_inutilizacao ORDER BY num_ini")


@pytest.fixture
def eventos(eventos_env):  # noqa: F811
    eventos_env.stub.reset()
    return eventos_env


CTE_8_12 = {"serie": 1, "nIni": 8, "nFim": 12, "justificativa": "Falha do sistema ao numerar"}


CTE_INUTILIZADO = ok({"cStat": "102", "xMotivo": "Inutilização de número homologado"}, "Inutilizado")


CTE_SEM_RESULTADO = ("Inutilização dos números 8 a 12 da série 1 enviada à SEFAZ sem resultado registrado: o CT-e "
                     "não pode ser enviado; envie a mesma inutilização novamente para conferir o resultado")


def seguradas_cte(env):
    return cte_fixtures.q(env, "SELECT mod, serie, num_ini, num_fin FROM nfe.faixa_em_inutilizacao")


CTE_AUTORIZADO = ok({"cStat": "100", "chCTe": cte_fixtures.CHAVE, "nProt": "135260000000001"}, "Autorizado")


@pytest.fixture
def cte_faixas(cte):  # noqa: F811
    """The CT-e module with no voiding holding numbers and no NF-e claimed, before and after."""
    limpar = "DELETE FROM nfe.faixa_em_inutilizacao; DELETE FROM nfe.transmissao_vez"
    cte_fixtures.q(cte, limpar)
    yield cte
    cte_fixtures.q(cte, limpar)


def nfe_42(m):
    """NF-e 42 of series 1, signed, in the CT-e module's tenant (its company
    given the certificate the NF-e's transmission asks for)."""
    cte_fixtures.q(m, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s WHERE cod = 1",
               (nfe_fixtures.CERT, nfe_fixtures.CERT_SENHA))
    return assinada(m, idnfe="", nprot=None)


def cortado(make_server, tenant, url, padrao, pedido, after=None, then_refuse=False, consulta=None):
    """`pedido` on a server of its own whose tenant database connection is cut
    at the statement matching `padrao` (run, its reply lost); then, once the
    database is back, `consulta` (command, data) on the same server.
    (the reply, the cuts made, the second reply or None)."""
    proxy = FaultProxy(tenant["pgport"])
    try:
        srv = make_server(for_tenant=tenant, env={"TORDIX_URL": url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, tenant)
        try:
            proxy.drop_reply(padrao, after=after, then_refuse=then_refuse)
            r = c.call(pedido, timeout=60)
            fired = proxy.fired
            proxy.clear()
            seguinte = velmar.assim_que_o_banco_voltar(c, *consulta) if consulta else None
            return r, fired, seguinte
        finally:
            c.close()
    finally:
        proxy.close()
