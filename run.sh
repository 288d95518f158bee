#!/usr/bin/env bash
# Builds the server, brings up a local PostgreSQL with the demo tenant and runs
# the server in the foreground. Everything it creates lives under var/ and is
# reused on the next run; the cluster stops when the server exits.
set -euo pipefail

cd "$(dirname "$0")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

TENANT_DB=velmar_demo
TENANT_ROLE=velmar
SERVER_PORT="${VELMAR_PORT:-9090}"

ensure_packages
build_release

mkdir -p var
chmod 755 var
PGDIR="$VELMAR_ROOT/var/pg"
mkdir -p "$PGDIR"

# Keep the port of earlier runs unless something else took it meanwhile.
port=""
if pg_running "$PGDIR"; then
  port="$(pg_running_port "$PGDIR")"
elif [ -s "$PGDIR/port" ] && port_is_free "$(cat "$PGDIR/port")"; then
  port="$(cat "$PGDIR/port")"
elif port_is_free 5432; then
  port=5432
else
  port="$(free_port)"
fi

stop_cluster() { pg_stop "$PGDIR"; }
trap stop_cluster EXIT

pg_start "$PGDIR" "$port"
echo "$PG_PORT" >"$PGDIR/port"
case "$PG_STATE" in
  created) log "cluster PostgreSQL: criado em var/pg, porta $PG_PORT" ;;
  running) log "cluster PostgreSQL: já em execução na porta $PG_PORT" ;;
  *) log "cluster PostgreSQL: iniciado na porta $PG_PORT" ;;
esac

# Every role has a password of its own, generated once: the demo role's and
# the shared database's. The server reads them from var/pgpass (libpq's
# format, mode 0600), rewritten on every run for the cluster's port; its
# pralix.ini names no password shared by all roles.
secret_file() {  # secret_file FILE: generated once, mode 0600
  if [ ! -s "$1" ]; then
    (umask 077 && openssl rand -hex 16 >"$1")
  fi
  chmod 600 "$1"
}
secret_file var/tenant.pass
secret_file var/shared.pass
TENANT_PASS="$(cat var/tenant.pass)"
SHARED_PASS="$(cat var/shared.pass)"
(
  umask 077
  cat >var/pgpass <<EOF
# hostname:port:database:username:password
127.0.0.1:$PG_PORT:*:$TENANT_ROLE:$TENANT_PASS
127.0.0.1:$PG_PORT:velmardsk:velmardsk:$SHARED_PASS
EOF
)
chmod 600 var/pgpass

# The server reads its pralix.ini next to the executable; the migration below
# runs it too.
(
  umask 077
  cat >build/pralix.ini <<EOF
[Database]
Host=127.0.0.1
Port=$PG_PORT
PassFile=$VELMAR_ROOT/var/pgpass
[Server]
Port=$SERVER_PORT
EOF
)
chmod 600 build/pralix.ini

# A demo database built from older SQL files (or an older migration) is
# rebuilt; anything else is kept.
fingerprint="$(tenant_sql_fingerprint)"
if [ -s var/tenant.sql.sha256 ] && [ "$(cat var/tenant.sql.sha256)" != "$fingerprint" ]; then
  drop_database "$TENANT_DB"
  drop_database velmardsk
  rebuilt=" (recriado: os arquivos SQL mudaram)"
fi
create_shared_db "$SHARED_PASS"
if create_demo_tenant "$VELMAR_ROOT/build/PVelmarServer" "$TENANT_DB" "$TENANT_ROLE" "$TENANT_PASS"; then
  log "banco $TENANT_DB: criado${rebuilt:-} (esquema, migração do servidor, dados de demonstração)"
else
  log "banco $TENANT_DB: existente, mantido"
fi
echo "$fingerprint" >var/tenant.sql.sha256

# The legacy "auth" logs in to the tenant database with the role's own
# password. The printed line reads it from var/tenant.pass when pasted, so the
# password itself never appears on the screen.
passfile="$VELMAR_ROOT/var/tenant.pass"
login='{\"command\":\"auth\",\"request_id\":\"1\",\"data\":{\"client_id\":\"demo\",\"database\":\"'"$TENANT_DB"'\",\"username\":\"'"$TENANT_ROLE"'\",\"password\":\"$(cat '"$passfile"')\",\"servidor_db\":\"127.0.0.1\",\"porta_db\":'"$PG_PORT"'}}'
cat <<EOF

PostgreSQL: 127.0.0.1:$PG_PORT  banco $TENANT_DB  papel $TENANT_ROLE  (senha em var/tenant.pass; senhas dos papéis em var/pgpass)
Servidor:   127.0.0.1:$SERVER_PORT  (configuração em build/pralix.ini)

Para abrir uma sessão, em outro terminal:
  echo "$login" | nc -q 2 127.0.0.1 $SERVER_PORT
Usuário de demonstração (db/demo.sql): login admin, senha velmar2024, empresas 1 e 2;
  com o token recebido, numa conexão que fica aberta (nc 127.0.0.1 $SERVER_PORT), a primeira linha:
  {"command":"auth.login","token":"...","data":{"login":"admin","senha":"velmar2024","empresa_cod":1}}
  (a sessão vale até essa conexão fechar; sem uso, dez minutos)

EOF

# Not exec: the EXIT trap must outlive the server to stop the cluster. Ctrl+C
# reaches the server directly (same process group).
set +e
"$VELMAR_ROOT/build/PVelmarServer" "$@"
rc=$?
set -e
exit "$rc"
