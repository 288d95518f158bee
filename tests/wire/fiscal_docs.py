"""Brazilian identifiers for the fiscal tests, computed here on their own:
NF-e access keys, CNPJ and CPF check digits; and the sample NF-e documents
under data/nfe (real NF-e 4.00 layout, written by hand)."""

import pathlib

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
