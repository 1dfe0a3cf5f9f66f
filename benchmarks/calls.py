"""Call overhead of the frame: querydesk's cheap functions against the same functions in plain
Python (benchmarks/plain.py). No database is reached."""

import os
import sys

import plain
from report import compare
from timing import calibrate, interleaved, per_call

SECTION = "1. frame call overhead (per call)"
TARGET = ("<=", 0.7)
SETTINGS = ("shop", "reader", "secret", "127.0.0.1", 5432)

# (case, statement calling `f`, state of the settings before timing)
CASES = [
    ("set_database_config (success)", "f('shop', 'reader', 'secret', '127.0.0.1', 5432)", "set"),
    ("check_db_config_variables (all set)", "f()", "set"),
    ("check_db_config_variables (4 missing)", "f()", "missing"),
    ("set_database_config(1, 2, 3) -> TypeError", "try:\n    f(1, 2, 3)\nexcept TypeError:\n    pass", "set"),
    ("get_db_connection (unsupported engine)", "f('Oracle', 'reader', 'secret', '127.0.0.1', 1521, 'shop')", "set"),
]
FUNCTION = {
    "set_database_config (success)": "set_database_config",
    "check_db_config_variables (all set)": "check_db_config_variables",
    "check_db_config_variables (4 missing)": "check_db_config_variables",
    "set_database_config(1, 2, 3) -> TypeError": "set_database_config",
    "get_db_connection (unsupported engine)": "get_db_connection",
}


def set_state(module, state):
    module.set_database_config(*SETTINGS)
    if state == "missing":
        for name in ("db_name", "db_user", "db_password", "db_host"):
            setattr(module, name, None)


def outcome(stmt, fn):
    """What one execution gives: its result, or the exception's type (for comparison)."""
    ns = {"f": fn, "__result": None}
    code = stmt if stmt.startswith("try") else f"__result = {stmt}"
    exec(code.replace("pass", "__result = 'TypeError'"), ns)
    return ns["__result"]


def run(quick):
    import brisova_ai_sdk.querydesk as querydesk

    reps = 7 if quick else 31
    rows = []
    saved_stdout = sys.stdout
    devnull = open(os.devnull, "w")
    try:
        sys.stdout = devnull
        for case, stmt, state in CASES:
            name = FUNCTION[case]
            ours, theirs = getattr(querydesk, name), getattr(plain, name)
            set_state(querydesk, state)
            set_state(plain, state)
            if outcome(stmt, ours) != outcome(stmt, theirs):
                raise AssertionError(f"{case}: ours and plain Python give different results")
            number = calibrate(stmt, {"f": theirs})
            samples = interleaved({"ours": per_call(stmt, {"f": ours}, number),
                                   "plain": per_call(stmt, {"f": theirs}, number)}, reps)
            rows.append(compare(SECTION, case, samples["ours"], samples["plain"], "plain Python", "ratio", TARGET,
                                extra={"calls_per_sample": number}))
        loop = per_call("pass", {}, 1_000_000)
        loop_overhead = min(loop() for _ in range(5))
    finally:
        sys.stdout = saved_stdout
        devnull.close()
        set_state(querydesk, "set")
    for row in rows:
        row.extra["timeit_loop_overhead_s"] = loop_overhead
    return rows
