"""Every command that takes an access key from a client checks it by one rule (44 characters once the
blanks a DANFE prints are removed, digits with letters only in the issuer's CNPJ, the check digit, a
model of the family) and keeps it as its 44 characters in capitals: a wrong key is refused with a clear
text, nothing sent to the fiscal service and nothing stored."""

import pytest

import velmar
from conftest import clone_when_free
from fiscal_docs import chave
from tordix_stub import ok, servidor_fiscal

# Valid keys whose issuer has an alphanumeric CNPJ (letters only there), one per family.
NFE = chave("35260112ABC34501DE3555001000000042100000042")
CTE = chave("35260112ABC34501DE3557001000000043100000043")
NFE_NUMERICA = chave("3526011122233300018155001000001234100001234")
CTE_NUMERICA = chave("3526011122233300018157001000000011100000001")


def digitada(key):
    """As read off a DANFE: a blank every four characters, the CNPJ's letters typed in lower case."""
    return " ".join(key[i:i + 4] for i in range(0, 44, 4)).lower()


def outro_digito(key):
    return key[:43] + str((int(key[43]) + 1) % 10)


def erradas(key, outra_familia):
    """(case, key as typed, refusal) for a family whose valid key is `key`."""
    modelo = outra_familia[20:22]
    familia = {"55": "CT-e (57 ou 67)", "57": "NF-e ou NFC-e (55 ou 65)"}[modelo]
    return [
        ("wrong check digit", outro_digito(key), "Chave de acesso inválida: o dígito verificador não confere"),
        ("letter in its number", key[:30] + "A" + key[31:],
         "Chave de acesso inválida: só algarismos, com letras apenas no CNPJ do emitente"),
        ("43 characters", key[:43], "Chave de acesso inválida: são 44 caracteres, foram informados 43"),
        ("another model's key", outra_familia, f"Chave de acesso inválida: o modelo {modelo} não é de {familia}"),
    ]


@pytest.fixture(scope="module")
def modulo(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as m:
        yield m


def q(env, statement, args=None):
    return velmar.sql(env.sql, statement, args)


@pytest.fixture
def env(modulo):
    q(modulo, "TRUNCATE mdfe.mdfe CASCADE")
    q(modulo, "TRUNCATE cte.cte CASCADE")
    q(modulo, "DELETE FROM nfe.manifestacoes_enviadas")
    q(modulo, "DELETE FROM nfe.distribuicao_documentos")
    modulo.stub.reset()
    modulo.stub.default(ok({"cStat": 135, "nProt": "135260000000001", "documentos": []}))
    return modulo


def call(env, command, **data):
    return velmar.call(env.c, command, data, timeout=15)


def row(env, table, **cols):
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return q(env, f"INSERT INTO {table} ({names}) VALUES ({marks}) RETURNING id", list(cols.values()))[0][0]


def sent(path):
    """The key the fiscal service was sent at `path`, None when nothing went there."""
    def read(env):
        calls = env.stub.calls("POST", "/api/v1" + path)
        return calls[-1].json["chave"] if calls else None
    return read


def stored(table, column, owner):
    def read(env):
        keys = [k for (k,) in q(env, f"SELECT {column} FROM {table} WHERE {owner} = %s", (env.owner,))]
        return keys[-1] if keys else None
    return read


def cte_autorizada(env):
    status, key = q(env, "SELECT COALESCE(status, ''), COALESCE(chave_acesso, '') FROM cte.cte WHERE id = %s",
                    (env.owner,))[0]
    return key if status == "Autorizado" else None


# (command, family's valid key, another family's key, request for a key, owner row, what the key became)
LUGARES = [
    ("cte.registrar_autorizacao", CTE, NFE, lambda o, k: dict(id=o, chave=k, nprot="135260000000001"),
     lambda env: row(env, "cte.cte", idemp=1), cte_autorizada),
    ("cte.consultar", CTE, NFE_NUMERICA, lambda o, k: dict(chave=k), None, sent("/cte/consultar")),
    ("cte.cancelar", CTE, NFE_NUMERICA, lambda o, k: dict(chave=k, justificativa="x" * 15), None,
     sent("/cte/cancelar")),
    ("cte.documento.inserir", NFE, CTE, lambda o, k: dict(id_cte=o, tp_doc="00", chave=k, serie="1", numero="42", valor_total="10.00",
                                                     peso_bruto="1.000"),
     lambda env: row(env, "cte.cte", idemp=1), stored("cte.cte_documento", "chave", "id_cte")),
    ("nfeentrada.buscar_chave", NFE, CTE_NUMERICA, lambda o, k: dict(chave=k), None,
     sent("/nfe/distribuicao-dfe-por-chave")),
    ("nfeentrada.manifestar", NFE, CTE_NUMERICA, lambda o, k: dict(chave=k, tp_evento="210200"), None,
     sent("/nfe/manifestacao")),
    ("nfeentrada.enviar_ciencia", NFE, CTE_NUMERICA, lambda o, k: dict(chave=k), None, sent("/nfe/manifestacao")),
    ("mdfe.nfe.inserir", NFE, CTE, lambda o, k: dict(idmdfe=o, chnfe=k, codmun="3550308"),
     lambda env: row(env, "mdfe.mdfe", idemp=1), stored("mdfe.mdfe_nfe", "chnfe", "idmdfe")),
    ("mdfe.cte.inserir", CTE, NFE, lambda o, k: dict(idmdfe=o, chcte=k, codmun="3550308"),
     lambda env: row(env, "mdfe.mdfe", idemp=1), stored("mdfe.mdfe_cte", "chcte", "idmdfe")),
]


@pytest.mark.parametrize("comando, valida, outra, pedido, dono, chave_ficou", LUGARES, ids=[l[0] for l in LUGARES])
def test_mistyped_key_refused_and_typed_key_kept_as_44_capitals(env, comando, valida, outra, pedido, dono,
                                                                chave_ficou):
    env.owner = dono(env) if dono else None
    for caso, typed, recusa in erradas(valida, outra):
        r = call(env, comando, **pedido(env.owner, typed))
        assert (r["status"], r["message"]) == ("error", recusa), (caso, r)
        assert env.stub.count() == 0, (caso, env.stub.calls())
        assert chave_ficou(env) is None, caso

    r = call(env, comando, **pedido(env.owner, digitada(valida)))
    assert r["status"] == "success", r
    assert chave_ficou(env) == valida


def test_registered_authorisation_with_a_typed_key_is_no_database_error(env):
    """The CT-e's registration of a key typed as a DANFE prints it records the key as its 44 characters;
    before, the longer text failed the write and the next statement answered SQLSTATE 25P02."""
    cte_id = row(env, "cte.cte", idemp=1)
    velmar.expect(call(env, "cte.registrar_autorizacao", id=cte_id, chave=digitada(CTE), nprot="135260000000007"),
                  "success", "CT-e registrado como Autorizado (protocolo 135260000000007)",
                  {"id": cte_id, "nprot": "135260000000007", "chave": CTE, "cstat": 100})
    assert q(env, "SELECT status, situacao, chave_acesso, protocolo_autorizacao FROM cte.cte WHERE id = %s",
             (cte_id,)) == [("Autorizado", 2, CTE, "135260000000007")]


def test_same_nfe_on_a_manifest_however_typed_is_refused(env):
    mdfe_id = row(env, "mdfe.mdfe", idemp=1)
    assert call(env, "mdfe.nfe.inserir", idmdfe=mdfe_id, chnfe=NFE)["status"] == "success"
    velmar.expect(call(env, "mdfe.nfe.inserir", idmdfe=mdfe_id, chnfe=digitada(NFE)), "error",
                  "Esta NF-e já está vinculada ao MDF-e. Confira os documentos na aba NF-e.")
    assert q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (mdfe_id,)) == [(NFE,)]
