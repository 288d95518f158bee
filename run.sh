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

# The server's settings are the operator's file var/pralix.ini: made once
# here, then edited by hand as wanted. On every run ./run.sh sets only the
# keys it owns ([Database] Host, Port and PassFile: the cluster's address may
# change between runs) and keeps every other line as it finds it. Logs and
# stored files go under var/ too, never inside build/.
CONFIG="$VELMAR_ROOT/var/pralix.ini"
if [ ! -s "$CONFIG" ]; then
  (
    umask 077
    cat >"$CONFIG" <<EOF
; Velmar AppServer settings (docs/configuration.md). Made by ./run.sh; your
; edits stay: ./run.sh only sets [Database] Host, Port and PassFile.
[Database]
Host=127.0.0.1
Port=$PG_PORT
PassFile=$VELMAR_ROOT/var/pgpass
[Server]
Port=${VELMAR_PORT:-9090}
; Loopback only: the demo's passwords are published. VELMAR_LISTEN=0.0.0.0 opens it to the network.
ListenAddress=127.0.0.1
EOF
  )
else
  set_owned_settings "$CONFIG" "127.0.0.1" "$PG_PORT" "$VELMAR_ROOT/var/pgpass"
fi
chmod 600 "$CONFIG"
export VELMAR_CONFIG="$CONFIG"
export VELMAR_LOG_PATH="${VELMAR_LOG_PATH:-$VELMAR_ROOT/var/log/server}"
export VELMAR_STORAGE_PATH="${VELMAR_STORAGE_PATH:-$VELMAR_ROOT/var/storage}"
SERVER_PORT="${VELMAR_PORT:-$(ini_value "$CONFIG" Server Port 9090)}"
LISTEN="${VELMAR_LISTEN:-$(ini_value "$CONFIG" Server ListenAddress "")}"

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
Servidor:   ${LISTEN:-todos os endereços}:$SERVER_PORT  (configuração: var/pralix.ini, sua; logs: ${VELMAR_LOG_PATH#"$VELMAR_ROOT"/}; arquivos: ${VELMAR_STORAGE_PATH#"$VELMAR_ROOT"/})

Para abrir uma sessão, em outro terminal:
  echo "$login" | nc -q 2 127.0.0.1 $SERVER_PORT
Usuário de demonstração (db/demo.sql): login admin, senha velmar2024, empresas 1 e 2;
  com o token recebido, numa conexão que fica aberta (nc 127.0.0.1 $SERVER_PORT), a primeira linha:
  {"command":"auth.login","token":"...","data":{"login":"admin","senha":"velmar2024","empresa_cod":1}}
  (a sessão vale até essa conexão fechar; sem uso, dez minutos)

EOF

# The server runs in a process group of its own, so that a Ctrl+C reaches
# it once, through here: SIGINT, SIGTERM or SIGHUP to ./run.sh stop the
# server (it answers the lines in flight first), then the cluster. A server
# that ends by itself, or a cluster that stops under it, ends both too.
setsid "$VELMAR_ROOT/build/PVelmarServer" "$@" </dev/null &
server_pid=$!
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
}
trap stop_server INT TERM HUP
(
  trap - INT TERM HUP
  while kill -0 "$server_pid" 2>/dev/null; do
    if ! pg_running "$PGDIR"; then
      log "o cluster PostgreSQL parou: encerrando o servidor"
      kill -TERM "$server_pid" 2>/dev/null
      break
    fi
    sleep 2
  done
) &
watcher_pid=$!
set +e
rc=0
while kill -0 "$server_pid" 2>/dev/null; do
  wait "$server_pid"
  rc=$?
done
kill "$watcher_pid" 2>/dev/null
wait "$watcher_pid" 2>/dev/null
exit "$rc"
