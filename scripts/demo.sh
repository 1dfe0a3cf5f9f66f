#!/usr/bin/env bash
# The demo on a fresh machine: a local PostgreSQL holding the sample shop database, the package
# in .venv, and one question answered by the agent with a chart (examples/demo.py).
# Without a model service configured (OPENAI_API_KEY or BRISOVA_API_URL, in the environment or
# in .env) the model's replies come from a recorded conversation, and the output says so.
# Safe to run again: reuses the servers, .venv, the code environment and the demo login, and
# reloads the sample data. Run it as root on a fresh machine (it installs PostgreSQL).
# Extra arguments go to examples/demo.py (--replay: use the recording even with a model service).
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO_DB=brisova_demo        # database and login of the demo
PG_PORT=5432
SETTINGS_FILE=.env.demo     # the demo database's settings, for examples/ask.py --env-file
started=$SECONDS

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

say "checking the database servers"
bash scripts/ensure_services.sh

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    say "creating .venv"
    "$python" -m venv .venv
fi
if ! .venv/bin/python -c "from brisova_ai_sdk.agent import create_agent
from brisova_ai_sdk.master import initialize_env" >/dev/null 2>&1; then
    say "installing the package into .venv (compiles the extension modules)"
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q .
fi

# The login's password: kept in the settings file, made on the first run.
password=""
if [ -f "$SETTINGS_FILE" ]; then password=$(sed -n 's/^DB_PASSWORD=//p' "$SETTINGS_FILE"); fi
if [ -z "$password" ]; then password=$(.venv/bin/python -c "import secrets; print(secrets.token_hex(16))"); fi
(umask 077 && cat >"$SETTINGS_FILE" <<EOF
DB_ENGINE=PostgreSQL
DB_HOST=127.0.0.1
DB_PORT=$PG_PORT
DB_USER=$DEMO_DB
DB_PASSWORD=$password
DB_NAME=$DEMO_DB
EOF
)

say "creating the login and database $DEMO_DB"
psql_admin() { psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -p "$PG_PORT" -U postgres -d postgres "$@"; }
psql_admin -c "SELECT 1" >/dev/null 2>&1 ||
    die "no admin access to PostgreSQL as postgres over /var/run/postgresql; run this script as root"
psql_admin >/dev/null <<EOF
SELECT 'CREATE ROLE $DEMO_DB LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$DEMO_DB') \gexec
SET password_encryption = 'scram-sha-256';
ALTER ROLE $DEMO_DB LOGIN PASSWORD '$password';
SELECT 'CREATE DATABASE $DEMO_DB OWNER $DEMO_DB'
    WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$DEMO_DB') \gexec
EOF

say "loading the sample shop database"
.venv/bin/python examples/sample_db/load.py --engine postgresql --host 127.0.0.1 --port "$PG_PORT" \
    --user "$DEMO_DB" --password "$password" --database "$DEMO_DB" --drop

say "asking the demo question (the first run also creates the code environment .brisova-env: minutes)"
set -a
# shellcheck source=/dev/null
. "./$SETTINGS_FILE"
set +a
status=0
.venv/bin/python examples/demo.py "$@" || status=$?

say "finished in $((SECONDS - started)) s"
if [ "$status" -eq 0 ]; then
    say "ask your own question (with a model service configured):"
    echo "    .venv/bin/python examples/ask.py --env-file $SETTINGS_FILE \"Which product category sells best?\""
fi
exit "$status"
