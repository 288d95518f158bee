# Shared helpers for run.sh and test.sh. Source it; it defines functions only.
#
# VELMAR_ROOT is the repository root (the folder holding this scripts/ folder).

VELMAR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PG_BIN=/usr/lib/postgresql/15/bin

VELMAR_PACKAGES=(
  g++ cmake make ccache pkg-config
  libpq-dev libboost1.81-dev libboost-json1.81-dev libssl-dev
  libcurl4-openssl-dev libfmt-dev libgtest-dev libpugixml-dev
  postgresql-15 postgresql-client-15
  python3-pytest python3-pytest-xdist python3-psycopg2 curl netcat-openbsd
  clang-14 libclang-rt-14-dev
)

log() { printf '[velmar] %s\n' "$*" >&2; }
die() { printf '[velmar] ERRO: %s\n' "$*" >&2; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# Installs the Debian packages that are missing; touches apt only when needed.
ensure_packages() {
  local missing=() pkg status
  for pkg in "${VELMAR_PACKAGES[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "instalando pacotes: ${missing[*]}"
  local sudo=()
  is_root || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# --- build ------------------------------------------------------------------

build_tree() {  # build_tree DIR BUILD_TYPE [cmake args...]
  local dir="$1" type="$2"
  shift 2
  cmake -S "$VELMAR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# VELMAR_ASAN_DIR lets an engineer keep a sanitizer tree of their own while
# someone else runs the tests from the same checkout.
VELMAR_ASAN_DIR="${VELMAR_ASAN_DIR:-$VELMAR_ROOT/build-asan}"
case "$VELMAR_ASAN_DIR" in
  /*) ;;
  *) VELMAR_ASAN_DIR="$VELMAR_ROOT/$VELMAR_ASAN_DIR" ;;
esac

build_release() { build_tree "$VELMAR_ROOT/build" Release; }
build_asan() { build_tree "$VELMAR_ASAN_DIR" RelWithDebInfo -DVELMAR_SANITIZE=ON; }

# --- ports ------------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

port_is_free() {  # port_is_free PORT
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

# --- PostgreSQL cluster ------------------------------------------------------
#
# Layout of a cluster folder DIR:
#   DIR/data            the cluster
#   DIR/superuser.pass  password of the superuser "postgres" (0600)
#   DIR/postgres.log    server log
#   DIR/.s.PGSQL.PORT   the local socket (unix_socket_directories=DIR)

# Runs a PostgreSQL server-side program; initdb refuses to run as root.
pg_run() {
  if is_root; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# The postgres OS user must reach DIR through every parent folder.
make_traversable() {  # make_traversable DIR
  is_root || return 0
  local d
  d="$(cd "$1" && pwd)"
  while [ "$d" != "/" ]; do
    if [ "$(( $(stat -c '%a' "$d" | sed 's/^.*\(.\)$/\1/') & 1 ))" -eq 0 ]; then
      chmod o+x "$d"
    fi
    d="$(dirname "$d")"
  done
}

pg_running() {  # pg_running DIR
  [ -f "$1/data/postmaster.pid" ] && pg_run "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

# Port of a running cluster, from its pid file.
pg_running_port() { sed -n '4p' "$1/data/postmaster.pid"; }

# pg_start DIR PORT [fast]   "fast" turns fsync off (throwaway clusters only).
# Sets PG_DIR, PG_PORT and PG_SUPERPASS for the helpers below.
pg_start() {
  local dir="$1" port="$2" mode="${3:-}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  make_traversable "$dir"

  if [ ! -s "$dir/superuser.pass" ]; then
    (umask 077 && openssl rand -hex 16 >"$dir/superuser.pass")
  fi
  chmod 600 "$dir/superuser.pass"
  if is_root; then
    chown postgres:postgres "$dir" "$dir/superuser.pass"
  fi
  chmod 700 "$dir"

  if [ ! -f "$dir/data/PG_VERSION" ]; then
    log "criando o cluster PostgreSQL em $dir/data"
    pg_run "$PG_BIN/initdb" -D "$dir/data" -U postgres --pwfile="$dir/superuser.pass" \
      --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; die "initdb falhou"; }
    {
      echo "listen_addresses = '127.0.0.1'"
      echo "max_connections = 200"
      if [ "$mode" = fast ]; then
        echo "fsync = off"
        echo "synchronous_commit = off"
        echo "full_page_writes = off"
      fi
    } | pg_run tee -a "$dir/data/postgresql.conf" >/dev/null
  fi

  if pg_running "$dir"; then
    port="$(pg_running_port "$dir")"
    log "cluster já em execução na porta $port"
  else
    rm -f "$dir/data/postmaster.pid"
    pg_run "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
      -o "-p $port -k $dir" start >/dev/null \
      || { tail -n 30 "$dir/postgres.log" >&2; die "o PostgreSQL não iniciou"; }
  fi

  local i
  for i in $(seq 1 60); do
    "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.5
  done
  "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" || die "PostgreSQL não responde na porta $port"

  PG_DIR="$dir"
  PG_PORT="$port"
  PG_SUPERPASS="$(cat "$dir/superuser.pass")"
}

pg_stop() {  # pg_stop DIR
  local dir="$1"
  [ -d "$dir/data" ] || return 0
  if pg_running "$dir"; then
    pg_run "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
  fi
}

# psql as the superuser over the local socket of the cluster that pg_start opened.
psql_super() {
  psql -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres "$@"
}

# psql as a tenant role over TCP, so its password is exercised as the server will.
psql_role() {  # psql_role ROLE PASS DB [psql args...]
  local role="$1" pass="$2" db="$3"
  shift 3
  PGPASSWORD="$pass" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U "$role" -d "$db" "$@"
}

db_exists() {  # db_exists DBNAME
  [ "$(psql_super -d postgres -tA -v db="$1" <<<"SELECT 1 FROM pg_database WHERE datname = :'db';")" = 1 ]
}

# Creates the login role (or resets its password) and nothing else.
ensure_role() {  # ensure_role ROLE PASS
  local exists
  exists="$(psql_super -d postgres -tA -v role="$1" <<<"SELECT 1 FROM pg_roles WHERE rolname = :'role';")"
  if [ "$exists" = 1 ]; then
    psql_super -d postgres -v role="$1" -v pass="$2" <<<"ALTER ROLE :\"role\" WITH LOGIN PASSWORD :'pass';"
  else
    psql_super -d postgres -v role="$1" -v pass="$2" <<<"CREATE ROLE :\"role\" WITH LOGIN PASSWORD :'pass';"
  fi
}

drop_database() {  # drop_database DBNAME
  psql_super -d postgres -v db="$1" <<<"DROP DATABASE IF EXISTS :\"db\" WITH (FORCE);"
}

# Applies SQL files in name order as ROLE, so every object belongs to the tenant role.
apply_sql_files() {  # apply_sql_files ROLE PASS DB FILE...
  local role="$1" pass="$2" db="$3" f
  shift 3
  for f in "$@"; do
    [ -f "$f" ] || continue
    psql_role "$role" "$pass" "$db" -f "$f" >/dev/null || die "falha ao aplicar $f em $db"
  done
}

# create_tenant DBNAME ROLE ROLEPASS [demo]
# Creates the role and, when missing, the database owned by it with the tenant
# schema (and db/demo.sql when "demo" is given). An existing database is kept.
create_tenant() {
  local db="$1" role="$2" pass="$3" demo="${4:-}"
  ensure_role "$role" "$pass"
  if db_exists "$db"; then
    return 0
  fi
  log "criando o banco $db (dono $role)"
  psql_super -d postgres -v db="$db" -v role="$role" \
    <<<"CREATE DATABASE :\"db\" OWNER :\"role\" ENCODING 'UTF8' TEMPLATE template0;"
  local files=()
  shopt -s nullglob
  files=("$VELMAR_ROOT"/db/tenant/*.sql)
  shopt -u nullglob
  apply_sql_files "$role" "$pass" "$db" "${files[@]}"
  if [ "$demo" = demo ]; then
    apply_sql_files "$role" "$pass" "$db" "$VELMAR_ROOT/db/demo.sql"
  fi
}

# The shared database "velmardsk" (plate cache) exists only once db/shared has SQL.
create_shared_db() {  # create_shared_db PASS
  local files=()
  shopt -s nullglob
  files=("$VELMAR_ROOT"/db/shared/*.sql)
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || return 0
  ensure_role velmardsk "$1"
  db_exists velmardsk && return 0
  log "criando o banco compartilhado velmardsk"
  psql_super -d postgres <<<"CREATE DATABASE velmardsk OWNER velmardsk ENCODING 'UTF8' TEMPLATE template0;"
  apply_sql_files velmardsk "$1" velmardsk "${files[@]}"
}

# Fingerprint of everything a fresh tenant database is built from.
tenant_sql_fingerprint() {
  (
    cd "$VELMAR_ROOT"
    shopt -s nullglob
    cat db/tenant/*.sql db/shared/*.sql db/demo.sql 2>/dev/null | sha256sum | cut -d' ' -f1
  )
}
