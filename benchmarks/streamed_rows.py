"""A huge result under the recommended limits: the SQL tool reads only what the model can see, against
the query function fetching every row (fetchall). Each case runs in a process of its own and reports
that process's peak RSS growth and the seconds until the model's text (or the rows) are there.

    .venv/bin/python benchmarks/streamed_rows.py [--rows 20000000] [--fetchall-rows N] [--engine MySQL]

The fetchall case holds every row in memory (about 120 bytes a row): on a shared machine give it
fewer rows with --fetchall-rows."""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import dbsetup

HERE = os.path.dirname(os.path.abspath(__file__))


def series(engine, rows):
    if engine == "PostgreSQL":
        return f"SELECT * FROM generate_series(1, {rows})"
    return f"SELECT seq FROM seq_1_to_{rows}"  # MariaDB's SEQUENCE engine


def child(mode, engine, settings_json, rows):
    import brisova_ai_sdk.querydesk as querydesk
    from brisova_ai_sdk import settings

    querydesk.set_database_config(*json.loads(settings_json))
    # The agent is made in both cases, so that the baseline holds the same modules.
    os.environ.setdefault("OPENAI_API_KEY", "sk-benchmark-unused")
    os.environ.pop("BRISOVA_API_URL", None)
    import brisova_ai_sdk.agent as agent

    settings.use_recommended(statement_timeout=120)
    executor = agent.create_agent("vk", "media", engine, "")
    name = "ExecutePostgresSQLQuery" if engine == "PostgreSQL" else "ExecuteSQLQuery"
    tool = next(t for t in executor.tools if t.name == name)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if mode == "fetchall":
        settings.reset()
        function = querydesk.execute_pgdb_query if engine == "PostgreSQL" else querydesk.execute_mysql_query
        start = time.perf_counter()
        result = function(series(engine, rows))
        seconds, shown = time.perf_counter() - start, f"{len(result):,} rows"
    else:
        start = time.perf_counter()
        text = tool.func(series(engine, rows))
        seconds, shown = time.perf_counter() - start, text.split("\n", 1)[0][:60]
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(json.dumps({"seconds": seconds, "peak_rss_growth_mb": grown / 1024, "shown": shown}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000_000)
    parser.add_argument("--fetchall-rows", type=int, default=None)
    parser.add_argument("--engine", default="PostgreSQL", choices=["PostgreSQL", "MySQL"])
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        mode, engine, settings_json, rows = args.child
        child(mode, engine, settings_json, int(rows))
        return
    db = dbsetup.create(args.engine)
    try:
        config = json.dumps([db.name, db.user, db.password, "127.0.0.1", db.port])
        for mode, rows in (("streamed", args.rows), ("fetchall", args.fetchall_rows or args.rows)):
            out = subprocess.run([sys.executable, __file__, "--child", mode, args.engine, config, str(rows)],
                                 check=True, capture_output=True, text=True, cwd=HERE).stdout
            figures = json.loads(out.strip().splitlines()[-1])
            print(f"{args.engine} {mode:9} {rows:>12,} rows: {figures['seconds']:7.2f} s, "
                  f"peak RSS +{figures['peak_rss_growth_mb']:,.0f} MB  ({figures['shown']})")
    finally:
        dbsetup.drop(db)


if __name__ == "__main__":
    main()
