"""Ask one question about a database and print the agent's answer.

    DB_PASSWORD=secret .venv/bin/python examples/ask.py --engine PostgreSQL --host 127.0.0.1 \\
        --port 5432 --user shop --database shop "Which category sold best last year?"

This is the package's `brisova-ask` command (brisova_ai_sdk.cli, installed with the
package), started under this file's name: the same options, environment variables,
settings file (.env in the working directory, or --env-file) and exit status
(0 answered, 1 failed, 2 bad arguments). `--help` lists them all.
"""

import sys

from brisova_ai_sdk.cli import main

if __name__ == "__main__":
    sys.exit(main())
