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
