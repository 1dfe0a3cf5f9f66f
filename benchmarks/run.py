"""Benchmarks of brisova_ai_sdk, run by hand (never part of the test suite).

    python benchmarks/run.py [--quick] [--json out.json] [--only calls,queries,schema,schema_read,code,imports]

Imports brisova_ai_sdk the ordinary way (an installed build, or one on PYTHONPATH), creates
its own database and password login on the local MariaDB and PostgreSQL servers, and drops
them at the end. Prints one table (medians of repeated runs, with interquartile ranges) and
writes it as JSON (default benchmarks/results/latest.json). --quick: fewer repetitions and
no 1,000-table case, for a smoke run.
"""

import argparse
import datetime
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(HERE)]  # not the source tree
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import calls  # noqa: E402
import coderunner  # noqa: E402
import dbsetup  # noqa: E402
import imports  # noqa: E402
import queries  # noqa: E402
import report  # noqa: E402
import schema  # noqa: E402

SECTIONS = ("calls", "queries", "schema", "schema_read", "code", "imports")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, no 1,000-table case")
    parser.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"), help="output file")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections: " + ", ".join(SECTIONS))
    parser.add_argument("--prefix", default=dbsetup.DEFAULT_PREFIX,
                        help="start of the names of the throw-away databases and logins (default %(default)s)")
    args = parser.parse_args()
    try:
        dbsetup.check_prefix(args.prefix)
    except ValueError as exc:
        parser.error(str(exc))
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = set(args.only) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown section(s): {', '.join(sorted(unknown))}")
    return args


def locate_package():
    try:
        import brisova_ai_sdk.querydesk as querydesk
    except ImportError as exc:
        raise SystemExit(f"brisova_ai_sdk is not importable as a built package ({exc}); install it or put a "
                         "build on PYTHONPATH")
    return os.path.dirname(querydesk.__file__)


def progress(text):
    print(text, file=sys.stderr, flush=True)


def main():
    args = parse_args()
    package = locate_package()
    progress(f"brisova_ai_sdk from {package}")
    rows = []
    databases = {}
    try:
        for section in args.only:
            progress(f"-- {section} ...")
            if section in ("queries", "schema") and not databases:
                for engine in ("PostgreSQL", "MySQL"):
                    databases[engine] = dbsetup.create(engine, args.prefix)
            if section == "calls":
                rows += calls.run(args.quick)
            elif section == "queries":
                rows += queries.run(args.quick, databases)
            elif section == "schema":
                rows += schema.run(args.quick, databases)
            elif section == "schema_read":
                rows += schema.run_read(args.quick, args.prefix)
            elif section == "code":
                rows += coderunner.run(args.quick)
            elif section == "imports":
                rows += imports.run(args.quick)
    finally:
        for db in databases.values():
            dbsetup.drop(db)
    print(report.table(rows))
    meta = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "quick": args.quick,
        "python": sys.version,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "package": package,
        "note": "medians of repeated runs with interquartile ranges; contenders run interleaved, and a "
                "row's metric is the median of its per-round ratios (or differences)",
    }
    report.write_json(args.json, meta, rows)
    progress(f"written {args.json}")
    missed = [r for r in rows if r.met is False]
    if missed:
        progress(f"{len(missed)} target(s) missed")


if __name__ == "__main__":
    main()
