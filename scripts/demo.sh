#!/usr/bin/env bash
# The demo on a fresh machine: a local database server holding the sample shop database, the
# package in .venv, and one question answered by the agent with a chart (examples/demo.py).
#
#   scripts/demo.sh [--engine postgresql|mysql] [--name NAME] [--replay]
#
# --engine: the database of the demo, PostgreSQL (default) or MariaDB/MySQL.
# --name (or BRISOVA_DEMO_NAME): the name of the demo's database and login, default brisova_demo;
#   give another one on a server that another user's demo already uses.
# --replay (and any other argument) goes to examples/demo.py: use the recorded model replies even
#   with a model service configured.
# The agent's code runs in the kernel sandbox of the recommended settings; where this machine cannot
# confine it, the demo says so at the start (BRISOVA_SANDBOX_CODE=0 runs it unconfined).
# Without a model service configured (OPENAI_API_KEY or BRISOVA_API_URL, in the environment or
# in .env) the model's replies come from a recorded conversation, and the output says so.
# Two logins: NAME owns the database and loads the sample (its password is new on every run and
# kept nowhere); NAME_reader may only SELECT, and the agent asks with it. The reader's settings go to
# .env.demo (.env.demo-ENGINE-NAME for another engine or name); a wrong password must be refused
# over TCP, else the demo stops.
# Safe to run again: reuses the servers, .venv, the code environment and the demo login, and
# reloads the sample data. Run it as root on a fresh machine: it installs and starts MariaDB and
# PostgreSQL (scripts/ensure_services.sh, which may add password rules to pg_hba.conf).
set -euo pipefail
cd "$(dirname "$0")/.."

engine=postgresql
DEMO_NAME=${BRISOVA_DEMO_NAME:-brisova_demo}   # database and login of the demo
demo_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --engine) engine=${2:-}; shift 2 || shift ;;
        --engine=*) engine=${1#--engine=}; shift ;;
        --name) DEMO_NAME=${2:-}; shift 2 || shift ;;
        --name=*) DEMO_NAME=${1#--name=}; shift ;;
        *) demo_args+=("$1"); shift ;;
    esac
done

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

case "$engine" in
    postgresql|PostgreSQL) engine=postgresql; ENGINE_NAME=PostgreSQL; DB_PORT=5432 ;;
    mysql|MySQL|mariadb|MariaDB) engine=mysql; ENGINE_NAME=MySQL; DB_PORT=3306 ;;
    *) die "--engine: choose postgresql or mysql (got '$engine')" ;;
esac
# The name goes into SQL statements: only a plain lower-case identifier is accepted.
[[ "$DEMO_NAME" =~ ^[a-z_][a-z0-9_]{0,31}$ ]] ||
    die "--name: a lower-case letter or '_' first, then letters, digits or '_', at most 32 (got '$DEMO_NAME')"
# The demo database's settings, for brisova-ask / examples/ask.py --env-file: one file per engine
# and name, .env.demo for the default ones.
SETTINGS_FILE=.env.demo
if [ "$engine" != postgresql ] || [ "$DEMO_NAME" != brisova_demo ]; then SETTINGS_FILE=.env.demo-$engine-$DEMO_NAME; fi
CODE_ENV=${BRISOVA_ENV_PATH:-.brisova-env}
# How to run this demo again, for the hints of examples/demo.py (--replay added there).
rerun="bash scripts/demo.sh"
if [ "$engine" != postgresql ]; then rerun+=" --engine $engine"; fi
if [ "$DEMO_NAME" != brisova_demo ]; then rerun+=" --name $DEMO_NAME"; fi
export BRISOVA_DEMO_COMMAND=$rerun
started=$SECONDS

say "checking the database servers (MariaDB and PostgreSQL)"
bash scripts/ensure_services.sh

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    say "creating .venv"
    "$python" -m venv .venv
fi
if ! .venv/bin/python -c "from brisova_ai_sdk.agent import create_agent
from brisova_ai_sdk.master import initialize_env
from brisova_ai_sdk.cli import main" >/dev/null 2>&1; then
    say "installing the package into .venv: pip compiles its C++ extension modules (a few minutes the first time, quiet meanwhile)"
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q .
fi

READER=${DEMO_NAME}_reader   # the agent's login: SELECT only
# The reader's password: kept in the settings file, made on the first run. The owner's: new each run.
new_password() { .venv/bin/python -c "import secrets; print(secrets.token_hex(16))"; }
password=""
if [ -f "$SETTINGS_FILE" ]; then password=$(sed -n 's/^DB_PASSWORD=//p' "$SETTINGS_FILE"); fi
if ! [[ "$password" =~ ^[0-9a-f]{32}$ ]]; then password=$(new_password); fi
owner_password=$(new_password)
(umask 077 && cat >"$SETTINGS_FILE" <<EOF
DB_ENGINE=$ENGINE_NAME
DB_HOST=127.0.0.1
DB_PORT=$DB_PORT
DB_USER=$READER
DB_PASSWORD=$password
DB_NAME=$DEMO_NAME
EOF
)

say "creating the database $DEMO_NAME on $ENGINE_NAME, its owner $DEMO_NAME and the SELECT-only login $READER"
if [ "$engine" = postgresql ]; then
    psql_admin() { psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -p "$DB_PORT" -U postgres -d postgres "$@"; }
    psql_admin -c "SELECT 1" >/dev/null 2>&1 ||
        die "no admin access to PostgreSQL as postgres over /var/run/postgresql; run this script as root"
    # Both logins join brisova_testers (password rule of pg_hba.conf), once: a second GRANT notices.
    # Nobody but the owner and the reader may connect; the reader gets SELECT on every table the
    # owner creates in public, and nothing else (no CREATE, no TEMP).
    psql_admin >/dev/null <<EOF
SELECT format('CREATE ROLE %I LOGIN', r) FROM unnest(ARRAY['$DEMO_NAME', '$READER']) AS r
    WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) \gexec
SET password_encryption = 'scram-sha-256';
ALTER ROLE $DEMO_NAME LOGIN PASSWORD '$owner_password';
ALTER ROLE $READER LOGIN PASSWORD '$password';
SELECT format('GRANT brisova_testers TO %I', r) FROM unnest(ARRAY['$DEMO_NAME', '$READER']) AS r
    WHERE NOT pg_has_role(r, 'brisova_testers', 'MEMBER') \gexec
SELECT 'CREATE DATABASE $DEMO_NAME OWNER $DEMO_NAME'
    WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$DEMO_NAME') \gexec
ALTER DATABASE $DEMO_NAME OWNER TO $DEMO_NAME;
REVOKE ALL ON DATABASE $DEMO_NAME FROM PUBLIC;
GRANT CONNECT ON DATABASE $DEMO_NAME TO $READER;
\c $DEMO_NAME
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO $READER;
ALTER DEFAULT PRIVILEGES FOR ROLE $DEMO_NAME IN SCHEMA public GRANT SELECT ON TABLES TO $READER;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO $READER;
EOF
else
    mariadb -uroot -e "SELECT 1" >/dev/null 2>&1 ||
        die "no admin access to MariaDB as root over its unix socket; run this script as root"
    mariadb -uroot >/dev/null <<EOF
CREATE DATABASE IF NOT EXISTS \`$DEMO_NAME\`;
CREATE USER IF NOT EXISTS '$DEMO_NAME'@'localhost' IDENTIFIED BY '$owner_password';
CREATE USER IF NOT EXISTS '$DEMO_NAME'@'%' IDENTIFIED BY '$owner_password';
ALTER USER '$DEMO_NAME'@'localhost' IDENTIFIED BY '$owner_password';
ALTER USER '$DEMO_NAME'@'%' IDENTIFIED BY '$owner_password';
GRANT ALL PRIVILEGES ON \`$DEMO_NAME\`.* TO '$DEMO_NAME'@'localhost';
GRANT ALL PRIVILEGES ON \`$DEMO_NAME\`.* TO '$DEMO_NAME'@'%';
CREATE USER IF NOT EXISTS '$READER'@'localhost' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$READER'@'%' IDENTIFIED BY '$password';
ALTER USER '$READER'@'localhost' IDENTIFIED BY '$password';
ALTER USER '$READER'@'%' IDENTIFIED BY '$password';
REVOKE ALL PRIVILEGES, GRANT OPTION FROM '$READER'@'localhost', '$READER'@'%';
GRANT SELECT ON \`$DEMO_NAME\`.* TO '$READER'@'localhost';
GRANT SELECT ON \`$DEMO_NAME\`.* TO '$READER'@'%';
EOF
fi

# The password must be what lets the login in: a wrong one is refused over TCP.
if [ "$engine" = postgresql ]; then
    wrong_login() { PGPASSWORD="x$password" psql -X -w -h 127.0.0.1 -p "$DB_PORT" -U "$READER" -d "$DEMO_NAME" -c "SELECT 1"; }
else
    wrong_login() { MYSQL_PWD="x$password" mariadb --protocol=tcp -h 127.0.0.1 -P "$DB_PORT" -u "$READER" -e "SELECT 1"; }
fi
if wrong_login >/dev/null 2>&1; then
    die "$ENGINE_NAME let $READER in over TCP with a wrong password (for PostgreSQL: a rule in pg_hba.conf ahead of brisova_testers' trusts it)"
fi

say "loading the sample shop database (as its owner $DEMO_NAME)"
DB_PASSWORD=$owner_password .venv/bin/python examples/sample_db/load.py --engine "$engine" --host 127.0.0.1 \
    --port "$DB_PORT" --user "$DEMO_NAME" --database "$DEMO_NAME" --drop

if [ -x "$CODE_ENV/bin/python" ]; then
    say "asking the demo question"
else
    say "asking the demo question (first run: the code environment $CODE_ENV is created first, see below)"
fi
set -a
# shellcheck source=/dev/null
. "./$SETTINGS_FILE"
set +a
status=0
.venv/bin/python examples/demo.py ${demo_args[@]+"${demo_args[@]}"} || status=$?

say "finished in $((SECONDS - started)) s"
if [ "$status" -eq 0 ]; then
    say "ask your own question (with a model service configured):"
    echo "    .venv/bin/brisova-ask --env-file $SETTINGS_FILE \"Which product category sells best?\""
fi
exit "$status"
