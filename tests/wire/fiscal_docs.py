"""Brazilian identifiers for the fiscal tests, computed here on their own:
NF-e access keys, CNPJ and CPF check digits; and the sample NF-e documents
under data/nfe (real NF-e 4.00 layout, written by hand)."""

import pathlib

import velmar

DATA = pathlib.Path(__file__).parent / "data"


def mod11(text):
    """Mod-11 digit, weights 2..9 from the right, values ASCII - 48; a
    remainder below 2 gives 0."""
    total, weight = 0, 2
    for ch in reversed(text):
        total += (ord(ch) - 48) * weight
        weight = 2 if weight == 9 else weight + 1
    r = total % 11
    return 0 if r < 2 else 11 - r


def chave(first43):
    """A 44-character access key: the 43 given and their check digit."""
    assert len(first43) == 43, first43
    return first43 + str(mod11(first43))


def cnpj(first12):
    """A CNPJ with both check digits."""
    c = first12 + str(mod11(first12))
    return c + str(mod11(c))


def cnpj_valido(text):
    return len(text) == 14 and text[12:].isdigit() and cnpj(text[:12]) == text and len(set(text)) > 1


def sample(name):
    """A sample document's bytes, exactly as stored on disk."""
    return (DATA / "nfe" / name).read_bytes()


def sample_text(name):
    """The same decoded as UTF-8 (a byte-order mark kept as U+FEFF)."""
    return sample(name).decode("utf-8")


def cnpj_casos():
    """The CNPJ table shared with the unit tests: (input, valid)."""
    rows = []
    for line in (DATA / "cnpj_casos.tsv").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        text, _, valid = line.rpartition("\t")
        rows.append((text, valid == "1"))
    return rows


def _corpo(xml):
    """The document without its XML declaration, if it has one."""
    return xml[xml.index("?>") + 2:] if xml.startswith("<?xml") else xml


def _no_ide(trecho):
    return lambda x: x.replace("</ide>", trecho + "</ide>", 1)


def _na_raiz(atributos):
    return lambda x: x.replace('<nfeProc versao="4.00"', '<nfeProc versao="4.00"' + atributos, 1)


# Texts every strict XML 1.0 parser (expat, libxml2) refuses, made from a
# well-formed nfeProc (with or without a declaration) by one change each.
# Those with blanks before the declaration come apart: a request's text is
# trimmed before it is read.
XML_RECUSADO_ESTRITO = [
    ("doctype_depois_da_raiz", lambda x: x + "<!DOCTYPE nfeProc>"),
    ("dois_doctypes", lambda x: "<!DOCTYPE nfeProc><!DOCTYPE nfeProc>" + _corpo(x)),
    ("doctype_dentro_da_raiz", _no_ide("<!DOCTYPE nfeProc>")),
    ("nbsp_sem_declaracao", _no_ide("<xObs>a&nbsp;b</xObs>")),
    ("nbsp_em_atributo", _na_raiz(' obs="a&nbsp;b"')),
    ("e_comercial_no_texto", _no_ide("<xObs>M&M</xObs>")),
    ("e_comercial_em_atributo", _na_raiz(' obs="M&M"')),
    ("menor_em_atributo", _na_raiz(' obs="a<b"')),
    ("atributo_duplicado", _na_raiz(' versao="4.00"')),
    ("hifens_no_comentario", _no_ide("<!-- a -- b -->")),
    ("fim_de_cdata_no_texto", _no_ide("<xObs>a]]>b</xObs>")),
    ("declaracao_sem_versao", lambda x: '<?xml encoding="UTF-8"?>' + _corpo(x)),
]
XML_RECUSADO_ESPACO_ANTES = [
    ("espaco_antes_da_declaracao", lambda x: ' <?xml version="1.0"?>' + _corpo(x)),
    ("quebra_antes_da_declaracao", lambda x: '\n<?xml version="1.0"?>' + _corpo(x)),
]


# Codes a status query is answered with that say nothing of the document: the
# query itself was refused or not served.
NAO_E_SITUACAO = [
    ("656", "Rejeição: Consumo Indevido"),
    ("108", "Serviço Paralisado Momentaneamente (curto prazo)"),
    ("999", "Rejeição: Erro não catalogado"),
    ("105", "Lote em processamento"),
]


# --- documents at the authority: rows an emission test starts from ---------------------
# `sql(statement, args)` runs on the tenant copy as its owner (velmar.sql on a
# connection); each function prepares company 1 and returns the document's id.

NFE_CHAVE = "35260311222333000181550010000000421123456781"
NFE_ASSINADO = f'<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe{NFE_CHAVE}" versao="4.00"/></NFe>'

# 44 digits whose numeric code (digits 36 to 43) is 12345678.
CTE_CHAVE = "35" + "2603" + "11222333000181" + "57" + "001" + "000000010" + "1" + "12345678" + "9"
CTE_ASSINADO = f'<CTe xmlns="http://www.portalfiscal.inf.br/cte"><infCte Id="CTe{CTE_CHAVE}" versao="4.00"/></CTe>'
CTE_COMPLETO = dict(
    serie="1", numero=10, cfop="5353", natureza_carga="Frete de carga", data_emissao="2026-03-05 14:07:09",
    tipo_emissao="1", tipo_cte="1", ambiente=2, valor_total="150.50", valor_receber="140.00",
    remetente_razao_social="Alfa Cargas", remetente_cpf_cnpj="12345678000190", remetente_ie="111",
    remetente_endereco="Rua A", remetente_numero="1", remetente_bairro="Bairro A", remetente_cod_municipio="3550308",
    remetente_municipio="SÃO PAULO", remetente_cep="0100-100", remetente_uf="SP",
    destinatario_razao_social="Beta Comércio", destinatario_cpf_cnpj="98765432000155", destinatario_ie="222",
    destinatario_endereco="Av B", destinatario_numero="200", destinatario_bairro="Bairro B",
    destinatario_cod_municipio="3304557", destinatario_municipio="RIO DE JANEIRO", destinatario_cep="20040002",
    destinatario_uf="RJ", icms_situacao_tributaria="00", icms_aliquota="12", icms_valor="18.06",
    produto_predominante="Caixas", quantidade="10", und_quantidade="01", cmun_ini="3550308", xmun_ini="SÃO PAULO",
    uf_ini="SP", cmun_fim="", xmun_fim="RIO DE JANEIRO", uf_fim="RJ", rntrc=" 1234567")

MDFE_CHAVE = chave("5124061122233300018158001000000011" + "1" + "12345678")
NFE_NO_MDFE = chave("3526031122233300018155001000000042" + "1" + "12345678")


def _inserir(sql, tabela, cols):
    return sql(f"INSERT INTO {tabela} ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))}) RETURNING id",
               list(cols.values()))[0][0]


def nfe_assinada(sql, **cols):
    """A signed NF-e of company 1 (number 42, its signed XML under NFE_CHAVE), the company with a certificate."""
    sql("UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', idcsc = '000001', csc = 'CSC',"
        " operacional = 'false' WHERE cod = 1")
    return _inserir(sql, "nfe.nfe", dict(dict(idemp=1, mod="55", tpamb=2, situacao="Assinada", serie=1, nnf=42,
                                              vl_doc=150, cstat=0, msnstat="", xml_assinado=NFE_ASSINADO,
                                              cli_nome="Cliente"), **cols))


def mdfe_rascunho(sql, **cols):
    """A draft MDF-e of company 1 (series 1, number 11) carrying NFE_NO_MDFE, the company in Cuiabá."""
    sql("DELETE FROM geral.muncp WHERE cod IN (5103403, 3550308)")
    sql("INSERT INTO geral.muncp (cod, codest, nome) VALUES (5103403, 'MT', 'Cuiaba'), (3550308, 'SP', 'São Paulo')")
    sql("UPDATE public.empresa SET cnpj = '11.222.333/0001-81', insc_estadual = '123', nome = 'Velmar Transportes',"
        " ender = 'Rua A', numero = '10', bairro = 'Centro', cep = '78000000', uf = 'MT', cidade = 'CUIABÁ',"
        " codmuncp = 5103403 WHERE cod = 1")
    id_ = _inserir(sql, "mdfe.mdfe", dict(dict(idemp=1, status="L", ide_serie=1, ide_nmdf=11), **cols))
    sql("INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)"
        " VALUES (%s, %s, '', '3550308', 'São Paulo')", (id_, NFE_NO_MDFE))
    return id_


def cte_completo(sql, documento="101", **cols):
    """A CT-e of company 1 that passes the emission checks, with one document numbered `documento`."""
    sql("DELETE FROM geral.muncp WHERE cod IN (3550308, 3304557)")
    sql("INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'SÃO PAULO'),"
        " (3304557, 'RJ', 'RIO DE JANEIRO')")
    sql("UPDATE public.empresa SET codmuncp = 3550308, regime = 1, cep = '01001-000', numero = 100,"
        " operacional = 'false' WHERE cod = 1")
    cte_id = _inserir(sql, "cte.cte", dict(CTE_COMPLETO, idemp=1, **cols))
    sql("INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES (%s, '00', '', %s)", (cte_id, documento))
    return cte_id


def cte_documento(id_cte, numero):
    """The request of "cte.documento.inserir" for a document without a key."""
    return dict(id_cte=id_cte, tp_doc="00", chave="", serie="1", numero=numero, valor_total="10.00",
                peso_bruto="1.000")


def mdfe_chave_da_descricao(ini_mdfe):
    """The key a service signs an MDF-e description under: cUF, year and month of
    dhEmi, the issuer, model, series, number, emission type and numeric code."""
    campos = {}
    secao = ""
    for linha in ini_mdfe.split("\r\n"):
        if linha.startswith("["):
            secao = linha.strip("[]")
        elif "=" in linha:
            k, v = linha.split("=", 1)
            campos[f"{secao}.{k}"] = v
    dh = campos["Ide.dhEmi"]
    return chave(campos["Ide.cUF"].zfill(2) + dh[2:4] + dh[5:7] + campos["Emit.CNPJCPF"].zfill(14)
                 + campos["Ide.mod"] + campos["Ide.serie"].zfill(3) + campos["Ide.nMDF"].zfill(9)
                 + campos["Ide.tpEmis"] + campos["Ide.cMDF"].zfill(8))


def q(m, statement, args=None):
    """One statement on the tenant database of the fiscal test server `m`."""
    return velmar.sql(m.sql, statement, args)


def sql_de(m):
    """`q` bound to the fiscal test server `m`, for the fixtures that take a runner of statements."""
    return lambda *a: q(m, *a)
