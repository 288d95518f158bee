# Shared helpers for run.sh and test.sh. Source it; it defines functions only.
#
# VELMAR_ROOT is the repository root (the folder holding this scripts/ folder).

VELMAR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PG_BIN=/usr/lib/postgresql/15/bin

VELMAR_PACKAGES=(
  g++ cmake make ccache pkg-config
  libpq-dev libboost1.81-dev libboost-json1.81-dev libssl-dev
  libcurl4-openssl-dev libfmt-dev libgtest-dev libpugixml-dev libexpat1-dev
  postgresql-15 postgresql-client-15
  python3-pytest python3-pytest-xdist python3-psycopg2 curl netcat-openbsd
  clang-14 libclang-rt-14-dev clang-format-14 ninja-build
)

log() { printf '[velmar] %s\n' "$*" >&2; }
die() { printf '[velmar] ERRO: %s\n' "$*" >&2; exit 1; }

# Full outputs of every stage (packages, build, cluster, database) go here;
# the terminal gets one line per stage.
VELMAR_LOG_DIR="${VELMAR_LOG_DIR:-$VELMAR_ROOT/var/log}"

# Shows the end of a stage's log and stops: the stage failed.
die_with_log() {  # die_with_log LOGFILE MESSAGE
  if [ -s "$1" ]; then
    printf '%s\n' "--- últimas linhas de $1 ---" >&2
    tail -n 25 "$1" >&2
  fi
  die "$2 (saída completa em $1)"
}

is_root() { [ "$(id -u)" -eq 0 ]; }

# Installs the Debian packages that are missing; touches apt only when needed.
ensure_packages() {
  local missing=() pkg status
  for pkg in "${VELMAR_PACKAGES[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    log "pacotes: todos instalados"
    return 0
  fi
  log "pacotes: instalando ${missing[*]}"
  mkdir -p "$VELMAR_LOG_DIR"
  local sudo=() out="$VELMAR_LOG_DIR/packages.log"
  is_root || sudo=(sudo)
  {
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update \
      && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  } >"$out" 2>&1 || die_with_log "$out" "a instalação dos pacotes falhou"
}

# --- build ------------------------------------------------------------------

# build_quiet DIR BUILD_TYPE TARGET [cmake args...]
# Builds one target with the compiler's output in $VELMAR_LOG_DIR/build.log;
# the terminal gets one line, with a running count of the compiled files when
# it is one. A failed build shows the log's errors and stops.
build_quiet() {
  local dir="$1" type="$2" target="$3"
  shift 3
  mkdir -p "$VELMAR_LOG_DIR"
  local out="$VELMAR_LOG_DIR/build.log" started=$SECONDS
  cmake -S "$VELMAR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >"$out" 2>&1 \
    || die_with_log "$out" "a configuração do CMake falhou"
  local rc=0 files=0 pct=0 line tty=0
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$out"
    case "$line" in
      *"Building CXX object"*) files=$((files + 1)) ;;
      *) continue ;;
    esac
    [[ "$line" =~ ^\[\ *([0-9]+)%\] ]] && pct="${BASH_REMATCH[1]}"
    [ "$tty" = 1 ] && printf '\r[velmar] compilação de %s: %s arquivos, %s%%' "$target" "$files" "$pct" >&2
  done < <(cmake --build "$dir" --target "$target" -j"${VELMAR_BUILD_JOBS:-$(nproc)}" 2>&1; echo "velmar-build-rc=$?")
  [ "$tty" = 1 ] && printf '\r\033[K' >&2
  rc="$(sed -n 's/^velmar-build-rc=//p' "$out" | tail -n 1)"
  if [ "$rc" != 0 ]; then
    grep -E 'error|Error' "$out" | head -n 20 >&2 || true
    die "a compilação de $target falhou (saída completa em $out)"
  fi
  local warnings
  warnings="$(grep -c 'warning:' "$out" || true)"
  if [ "$warnings" -gt 0 ]; then
    log "compilação de $target: pronta em $((SECONDS - started)) s, $files arquivos compilados, $warnings avisos (veja $out)"
  else
    log "compilação de $target: pronta em $((SECONDS - started)) s, $files arquivos compilados"
  fi
}

# The test trees. VELMAR_ASAN_DIR (VELMAR_TSAN_DIR) lets an engineer keep a
# sanitizer tree of their own while someone else runs the tests from the same
# checkout.
abs_dir() { case "$1" in /*) echo "$1" ;; *) echo "$VELMAR_ROOT/$1" ;; esac; }
VELMAR_ASAN_DIR="$(abs_dir "${VELMAR_ASAN_DIR:-build-asan}")"
VELMAR_TSAN_DIR="$(abs_dir "${VELMAR_TSAN_DIR:-build-tsan}")"

# test_tree DIR CC CXX [cmake args...]
# Configures a sanitizer tree with Ninja and the given compiler, at -O1 with
# line tables only: enough for the sanitizers' stack traces, and half the
# compile time of -O2 -g. A tree made earlier with another compiler or
# generator is started afresh (ccache keeps its objects cheap).
test_tree() {
  local dir="$1" cc="$2" cxx="$3"
  shift 3
  local cache="$dir/CMakeCache.txt"
  if [ -f "$cache" ]; then
    if ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$cache" \
        || ! grep -qx "CMAKE_GENERATOR:INTERNAL=Ninja" "$cache"; then
      rm -rf "$cache" "$dir/CMakeFiles"
    fi
  fi
  CC="$cc" CXX="$cxx" cmake -S "$VELMAR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" "$@" >/dev/null
}

# The server alone (./run.sh); the tests are built by ./test.sh.
build_release() { build_quiet "$VELMAR_ROOT/build" Release PVelmarServer; }

# ASan + UBSan, clang: the server, the unit tests and the fuzz harnesses from
# one compile of the sources (the harnesses' coverage instrumentation costs
# the others little). Warnings are errors: a new warning fails ./test.sh.
build_asan() {
  test_tree "$VELMAR_ASAN_DIR" clang-14 clang++-14 -DVELMAR_SANITIZE=ON -DVELMAR_BUILD_FUZZ=ON -DVELMAR_WERROR=ON
  cmake --build "$VELMAR_ASAN_DIR" -j"${VELMAR_BUILD_JOBS:-$(nproc)}" "$@"
}
# ThreadSanitizer, clang (a third of g++'s compile time): the server only, for
# the wire tests marked "tsan".
build_tsan() {
  test_tree "$VELMAR_TSAN_DIR" clang-14 clang++-14 -DVELMAR_TSAN=ON -DVELMAR_WERROR=ON
  cmake --build "$VELMAR_TSAN_DIR" -j"${VELMAR_BUILD_JOBS:-$(nproc)}" --target PVelmarServer
}

# --- ports ------------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# A port is free when a listener may take it: as PostgreSQL and the server
# do, with SO_REUSEADDR, so that the connections of a run just stopped
# (TIME_WAIT) leave its port to the next run.
port_is_free() {  # port_is_free PORT
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
# Sets PG_DIR, PG_PORT and PG_SUPERPASS for the helpers below, and PG_STATE:
# "created" (a new cluster), "started" or "running" (it already was).
pg_start() {
  local dir="$1" port="$2" mode="${3:-}"
  PG_STATE=started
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
    PG_STATE=created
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
    PG_STATE=running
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
  # A throwaway cluster keeps the superuser's SCRAM secret with 16 rounds of
  # the key derivation instead of 4096: the unit tests (under the sanitizers)
  # and the wire tests' harness connect as the superuser thousands of times.
  if [ "$PG_STATE" = created ] && [ "$mode" = fast ]; then
    psql_super -d postgres -v secret="$(scram_secret "$PG_SUPERPASS")" <<<"ALTER ROLE postgres PASSWORD :'secret';"
  fi
}

# scram_secret PASSWORD: a SCRAM-SHA-256 secret of an ASCII password with 16
# rounds, as PostgreSQL stores it (ALTER ROLE ... PASSWORD takes it as it is).
scram_secret() {
  python3 - "$1" <<'PY'
import base64, hashlib, hmac, os, sys
salt = os.urandom(16)
salted = hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), salt, 16)
stored = hashlib.sha256(hmac.new(salted, b"Client Key", "sha256").digest()).digest()
server = hmac.new(salted, b"Server Key", "sha256").digest()
b64 = lambda b: base64.b64encode(b).decode()
print(f"SCRAM-SHA-256$16:{b64(salt)}${b64(stored)}:{b64(server)}")
PY
}

pg_stop() {  # pg_stop DIR
  local dir="$1"
  [ -d "$dir/data" ] || return 0
  if pg_running "$dir"; then
    pg_run "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
  fi
}

# psql without notices ("already exists, skipping"); warnings and errors show.
psql_quiet() {
  PGOPTIONS="${PGOPTIONS:+$PGOPTIONS }-c client_min_messages=warning" psql "$@"
}

# psql as the superuser over the local socket of the cluster that pg_start opened.
psql_super() {
  psql_quiet -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres "$@"
}

# psql as a tenant role over TCP, so its password is exercised as the server will.
psql_role() {  # psql_role ROLE PASS DB [psql args...]
  local role="$1" pass="$2" db="$3"
  shift 3
  PGPASSWORD="$pass" psql_quiet -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U "$role" -d "$db" "$@"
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
  local out="$VELMAR_LOG_DIR/database.log"
  mkdir -p "$VELMAR_LOG_DIR"
  for f in "$@"; do
    [ -f "$f" ] || continue
    echo "--- $f -> $db" >>"$out"
    psql_role "$role" "$pass" "$db" -f "$f" >>"$out" 2>&1 || die_with_log "$out" "falha ao aplicar $f em $db"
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

# migrate_tenant BINARY DB ROLE PASS
# Brings DB to the server's schema version the way a client station does: runs
# BINARY (its pralix.ini names the cluster) on a free port, opens a session with
# the legacy "auth" as ROLE and sends "schema.atualizar". The server's output
# goes to $VELMAR_LOG_DIR/migration.log.
migrate_tenant() {
  local bin="$1" db="$2" role="$3" pass="$4" port pid rc=0
  local out="$VELMAR_LOG_DIR/migration.log"
  mkdir -p "$VELMAR_LOG_DIR"
  port="$(free_port)"
  VELMAR_PORT="$port" "$bin" >"$out" 2>&1 </dev/null &
  pid=$!
  VELMAR_MIGRATE_PASS="$pass" python3 - "$port" "$db" "$role" "$PG_PORT" "$pid" >>"$out" 2>&1 <<'PY' || rc=$?
import json, os, socket, sys, time

port, db, role, pg_port, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
deadline = time.monotonic() + 60
while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=1)
        break
    except OSError:
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit("o servidor terminou antes de aceitar conexões")
        if time.monotonic() > deadline:
            sys.exit("o servidor não aceitou conexões em 60 s")
        time.sleep(0.1)
sock.settimeout(300)
reader = sock.makefile("rb")

def call(obj):
    sock.sendall(json.dumps(obj).encode() + b"\n")
    reply = json.loads(reader.readline())
    print(json.dumps({k: reply.get(k) for k in ("status", "message", "code")}, ensure_ascii=False))
    return reply

auth = call({"command": "auth", "request_id": "1", "data": {
    "client_id": "run.sh", "database": db, "username": role, "password": os.environ["VELMAR_MIGRATE_PASS"],
    "servidor_db": "127.0.0.1", "porta_db": pg_port}})
token = (auth.get("data") or {}).get("token")
if auth.get("status") != "success" or not token:
    sys.exit("a sessão de migração foi recusada")
reply = call({"command": "schema.atualizar", "token": token, "request_id": "2", "data": {}})
if reply.get("status") != "success":
    sys.exit("schema.atualizar falhou")
print(json.dumps(reply.get("data", {}).get("schema"), ensure_ascii=False))
PY
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$rc" -eq 0 ] || die_with_log "$out" "a migração de $db falhou"
}

# create_demo_tenant BINARY DBNAME ROLE ROLEPASS
# The demo database in the order the server builds a tenant: db/tenant/*.sql,
# the server's own migration, then the demo data (db/demo.sql, then
# db/demo_modulos.sql for the tables the migration made). It is built under a
# temporary name and renamed when complete, so a failed run leaves nothing
# half-built. Returns 1 (and changes nothing) when DBNAME exists.
create_demo_tenant() {
  local bin="$1" db="$2" role="$3" pass="$4" tmp="${2}_criando"
  ensure_role "$role" "$pass"
  db_exists "$db" && return 1
  drop_database "$tmp"
  psql_super -d postgres -v db="$tmp" -v role="$role" \
    <<<"CREATE DATABASE :\"db\" OWNER :\"role\" ENCODING 'UTF8' TEMPLATE template0;"
  local files=()
  shopt -s nullglob
  files=("$VELMAR_ROOT"/db/tenant/*.sql)
  shopt -u nullglob
  apply_sql_files "$role" "$pass" "$tmp" "${files[@]}"
  migrate_tenant "$bin" "$tmp" "$role" "$pass"
  apply_sql_files "$role" "$pass" "$tmp" "$VELMAR_ROOT/db/demo.sql" "$VELMAR_ROOT/db/demo_modulos.sql"
  # The migration's server has ended; its backends may still be closing.
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    psql_super -d postgres -v db="$tmp" -v final="$db" >/dev/null 2>&1 <<'SQL' && return 0
SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = :'db' AND pid <> pg_backend_pid();
ALTER DATABASE :"db" RENAME TO :"final";
SQL
    sleep 0.3
  done
  die "não foi possível renomear $tmp para $db"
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
  psql_super -d postgres <<<"CREATE DATABASE velmardsk OWNER velmardsk ENCODING 'UTF8' TEMPLATE template0;"
  apply_sql_files velmardsk "$1" velmardsk "${files[@]}"
}

# Fingerprint of everything a fresh tenant database is built from (the
# server's migration steps included).
tenant_sql_fingerprint() {
  (
    cd "$VELMAR_ROOT"
    shopt -s nullglob
    cat db/tenant/*.sql db/shared/*.sql db/demo.sql db/demo_modulos.sql \
      src/SQLDBComandos/Sistema/uSchemaMigrationSteps.cpp 2>/dev/null | sha256sum | cut -d' ' -f1
  )
}

# --- the operator's settings file -------------------------------------------

# ini_value FILE SECTION KEY DEFAULT: the key's last value (as the server
# reads it: the last wins, a " ;" or " #" starts a comment), else DEFAULT.
ini_value() {
  python3 - "$@" <<'PY'
import re, sys
path, section, key, default = sys.argv[1:5]
value, current = default, None
for line in open(path, encoding="utf-8", errors="replace"):
    t = line.strip()
    if not t or t[0] in ";#":
        continue
    if t.startswith("["):
        current = t[1:t.find("]")].strip().lower() if "]" in t else None
        continue
    if "=" in t and current == section.lower() and t.split("=", 1)[0].strip().lower() == key.lower():
        value = re.split(r"\s[;#]", t.split("=", 1)[1])[0].strip()
print(value)
PY
}

# set_owned_settings FILE HOST PORT PASSFILE: sets [Database] Host, Port and
# PassFile in place (adding what is missing) and leaves every other line of
# the operator's file as it is; says so when it changed a value.
set_owned_settings() {
  python3 - "$@" <<'PY'
import os, sys
path, host, port, passfile = sys.argv[1:5]
want = {"host": host, "port": port, "passfile": passfile}
names = {"host": "Host", "port": "Port", "passfile": "PassFile"}
lines = open(path, encoding="utf-8").read().splitlines()
out, section, seen, changed, db_at = [], None, set(), [], None
for line in lines:
    t = line.strip()
    if t.startswith("[") and "]" in t:
        if section == "database":
            db_at = len(out)
        section = t[1:t.find("]")].strip().lower()
        out.append(line)
        continue
    key = t.split("=", 1)[0].strip().lower() if "=" in t and t[0] not in ";#" else None
    if section == "database" and key in want:
        seen.add(key)
        new = f"{names[key]}={want[key]}"
        if t != new:
            changed.append(names[key])
        out.append(new)
        continue
    out.append(line)
if section == "database":
    db_at = len(out)
missing = [k for k in want if k not in seen]
if missing:
    if db_at is None:
        out += ["[Database]"]
        db_at = len(out)
    out[db_at:db_at] = [f"{names[k]}={want[k]}" for k in missing]
    changed += [names[k] for k in missing]
if changed:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    print(f"[velmar] {os.path.relpath(path)}: [Database] {', '.join(changed)} ajustado(s) para o cluster; o resto ficou como estava",
          file=sys.stderr)
PY
}
