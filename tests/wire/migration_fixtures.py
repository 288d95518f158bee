"""Fixtures for tests that need a tenant database at the current schema version.

They live in conftest.py and are visible to every test module; the names stay
importable from here for the modules that import them:

    from migration_fixtures import migrated_template, migrated_tenant  # noqa: F401

`migrated_template` is built once per session (per xdist worker): a clone of
the pristine template migrated by the server itself ("schema.atualizar"), then
left without connections so that it can be cloned. `migrated_tenant` is a
private copy of it per test.
"""

import velmar
from conftest import clone_when_free, migrate, migrated_template, migrated_tenant  # noqa: F401

DEMO_LOGIN = velmar.DEMO_LOGIN
DEMO_PASSWORD = velmar.DEMO_PASSWORD
sign_in = velmar.sign_in


# The supplier numbering trigger as tenants built before its lock have it:
# MAX + 1 without the register's lock.
OLDER_SUPPLIER_TRIGGER = """CREATE OR REPLACE FUNCTION geral.frndor_proximo_cod() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.cod IS NULL THEN
    SELECT COALESCE(MAX(cod), 0) + 1 INTO NEW.cod FROM geral.frndor;
  END IF;
  RETURN NEW;
END
$$"""
