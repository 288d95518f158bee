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
