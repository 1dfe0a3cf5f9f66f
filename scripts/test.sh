#!/usr/bin/env bash
# The test command: makes sure the database servers and the ODBC driver are there, builds the
# package into .venv and runs the test suite. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_services.sh
if [ -f scripts/ensure_odbc.sh ]; then bash scripts/ensure_odbc.sh; fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then "$python" -m venv .venv; fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ".[test]"

cd tests
exec ../.venv/bin/python -m pytest -p no:cacheprovider "$@"
