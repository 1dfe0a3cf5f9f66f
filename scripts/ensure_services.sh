#!/usr/bin/env bash
# Make sure a MariaDB server (127.0.0.1:3306) and a PostgreSQL server
# (127.0.0.1:5432) are installed, running and usable by the test suite.
# Safe to run again and again; works without systemd.
set -euo pipefail

MYSQL_PORT=3306
PG_PORT=5432
WAIT_SECONDS=60
TESTERS_ROLE=brisova_testers   # PostgreSQL group role of the test logins

say() { echo "ensure_services: $*" >&2; }
die() { say "$*"; exit 1; }

wait_for() {  # wait_for NAME COMMAND...
    local name=$1 i
    shift
    for ((i = 0; i < WAIT_SECONDS; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 1
    done
    die "$name did not accept connections within ${WAIT_SECONDS}s"
}

mysql_alive() { mariadb-admin --protocol=tcp -h 127.0.0.1 -P "$MYSQL_PORT" ping; }
pg_alive() { pg_isready -q -h 127.0.0.1 -p "$PG_PORT"; }

# --- packages ---------------------------------------------------------------
missing=()
command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] || missing+=(mariadb-server)
ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || missing+=(postgresql)

if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] || die "missing packages: ${missing[*]}; run this script as root to install them"
    mysql_alive >/dev/null 2>&1 || die "MariaDB is not answering on 127.0.0.1:$MYSQL_PORT; run this script as root to start it"
    pg_alive || die "PostgreSQL is not answering on 127.0.0.1:$PG_PORT; run this script as root to start it"
    echo "mariadb: running on 127.0.0.1:$MYSQL_PORT"
    echo "postgresql: running on 127.0.0.1:$PG_PORT (not root: configuration not checked)"
    exit 0
fi

if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q "${missing[@]}" >&2
fi

# --- MariaDB ----------------------------------------------------------------
if ! mariadb-admin ping >/dev/null 2>&1; then
    mkdir -p /run/mysqld
    chown mysql:mysql /run/mysqld
    if [ ! -d /var/lib/mysql/mysql ]; then
        say "initialising the MariaDB data directory"
        mariadb-install-db --user=mysql --datadir=/var/lib/mysql >&2
    fi
    say "starting MariaDB"
    start-stop-daemon --start --oknodo --background --exec /usr/sbin/mariadbd -- --user=mysql
fi
wait_for "MariaDB" mysql_alive
mariadb -uroot -e "SELECT 1" >/dev/null ||
    die "cannot log in to MariaDB as root over the unix socket (mariadb -uroot)"
echo "mariadb: running on 127.0.0.1:$MYSQL_PORT"

# --- PostgreSQL -------------------------------------------------------------
pg_version=$(ls /etc/postgresql 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pg_version" ] || [ ! -d "/etc/postgresql/$pg_version/main" ]; then
    pg_version=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
    say "creating PostgreSQL cluster $pg_version/main"
    pg_createcluster "$pg_version" main >&2
fi
if ! pg_ctlcluster "$pg_version" main status >/dev/null 2>&1; then
    say "starting PostgreSQL $pg_version/main"
    pg_ctlcluster --skip-systemctl-redirect "$pg_version" main start >&2
fi
wait_for "PostgreSQL" pg_alive

psql_admin() { (cd / && su postgres -c "psql -X -q -v ON_ERROR_STOP=1 -At -p $PG_PORT"); }

echo "SELECT 'CREATE ROLE $TESTERS_ROLE NOLOGIN'
      WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$TESTERS_ROLE') \\gexec" | psql_admin

hba=$(echo "SHOW hba_file" | psql_admin)
ident=$(echo "SHOW ident_file" | psql_admin)
changed=no

# Logins of the group (the tests' and the demo's) must give their password over TCP, whatever
# the other rules say: ours must be the first TCP rule (or include), else a `trust` rule ahead
# of it would let them in with any password.
testers_rule="host all +$TESTERS_ROLE 127.0.0.1/32 scram-sha-256"
first_tcp_rule=$(grep -m1 -E '^[[:space:]]*(host|include)' "$hba" || true)
if [ "$first_tcp_rule" != "$testers_rule" ]; then
    awk -v rule="$testers_rule" '
        $0 == rule { next }
        !done && /^[[:space:]]*(host|include)/ { print rule; done = 1 }
        { print }
        END { if (!done) print rule }' "$hba" >"$hba.new"
    cat "$hba.new" >"$hba" && rm -f "$hba.new"
    changed=yes
fi

# The test fixtures connect as postgres over the socket from root's processes.
# Where peer authentication would refuse that, map root to postgres as well.
if ! psql -X -h /var/run/postgresql -p "$PG_PORT" -U postgres -w -c "SELECT 1" postgres >/dev/null 2>&1; then
    admin_rule="local all postgres peer map=brisova_admin"
    for entry in "brisova_admin root postgres" "brisova_admin postgres postgres"; do
        grep -qxF "$entry" "$ident" || echo "$entry" >>"$ident"
    done
    if ! grep -qxF "$admin_rule" "$hba"; then
        awk -v rule="$admin_rule" '
            !done && /^[[:space:]]*local/ { print rule; done = 1 }
            { print }
            END { if (!done) print rule }' "$hba" >"$hba.new"
        cat "$hba.new" >"$hba" && rm -f "$hba.new"
    fi
    changed=yes
fi

if [ "$changed" = yes ]; then
    say "updated $hba; reloading PostgreSQL"
    echo "SELECT pg_reload_conf()" | psql_admin >/dev/null
    sleep 1
    bad=$(echo "SELECT count(*) FROM pg_hba_file_rules WHERE error IS NOT NULL" | psql_admin)
    [ "$bad" = 0 ] || die "$hba has $bad invalid line(s); see pg_hba_file_rules"
fi
psql -X -h /var/run/postgresql -p "$PG_PORT" -U postgres -w -c "SELECT 1" postgres >/dev/null ||
    die "root cannot connect to PostgreSQL as postgres over the unix socket"

# The proof: a login of the group with a wrong password is refused over TCP.
probe=brisova_probe_$$_$RANDOM
echo "CREATE ROLE $probe LOGIN PASSWORD '$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')' IN ROLE $TESTERS_ROLE" |
    psql_admin
if PGPASSWORD=wrong-password psql -X -w -h 127.0.0.1 -p "$PG_PORT" -U "$probe" -d postgres -c "SELECT 1" \
        >/dev/null 2>&1; then
    echo "DROP ROLE $probe" | psql_admin
    die "PostgreSQL lets $TESTERS_ROLE logins in over TCP with a wrong password: a rule in $hba (or a file it includes) ahead of '$testers_rule' allows it"
fi
echo "DROP ROLE $probe" | psql_admin
echo "postgresql: running on 127.0.0.1:$PG_PORT"
