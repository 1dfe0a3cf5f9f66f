"""Schema listing at growing table counts (ten columns each): ours, the same N + 1 loop on the
driver, and LangChain community's SQLDatabase.from_uri(...).get_table_info(); and ours with
settings.schema_catalogue on (all columns in one statement) against ours off and LangChain."""

import direct
from report import compare
from timing import cpu_medians, interleaved, summary, wall

SECTION = "3. schema listing (per call, connect to close)"
TARGET_DIRECT = ("<=", 1.05)
REPS = {10: 25, 100: 15, 1000: 9}
QUICK_REPS = {10: 5, 100: 3}


def with_catalogue(function):
    """`function` called with settings.schema_catalogue on."""
    from brisova_ai_sdk import settings

    def call():
        settings.schema_catalogue = True
        try:
            return function()
        finally:
            settings.schema_catalogue = False
    return call


def run(quick, databases):
    import brisova_ai_sdk.querydesk as querydesk

    reps_of = QUICK_REPS if quick else REPS
    rows = []
    engines = [("PostgreSQL", querydesk.get_pgdb_schema, direct.pg_schema),
               ("MySQL", querydesk.get_mysql_database_schema, direct.mysql_schema)]
    for engine, ours, loop in engines:
        db = databases[engine]
        medians = {}
        for count, reps in reps_of.items():
            db.grow_tables(count)
            querydesk.set_database_config(*db.settings())
            ours_on = with_catalogue(ours)
            got, want, got_on = ours(), loop(db), ours_on()
            if got != want or len(got) != count or list(got_on.items()) != list(got.items()):
                raise AssertionError(f"{engine} {count} tables: ours listed {len(got or ())}, the loop {len(want)}, "
                                     f"ours with the catalogue setting {len(got_on or ())}")
            info = direct.langchain_table_info(db)
            if info.count("CREATE TABLE") != count:
                raise AssertionError(f"{engine} {count} tables: LangChain described {info.count('CREATE TABLE')}")
            cpu = {"ours": [], "ours_on": [], "loop": [], "langchain": []}
            samples = interleaved({"ours": wall(ours, cpu["ours"]), "ours_on": wall(ours_on, cpu["ours_on"]),
                                   "loop": wall(lambda: loop(db), cpu["loop"]),
                                   "langchain": wall(lambda: direct.langchain_table_info(db), cpu["langchain"])},
                                  reps)
            medians[count] = {k: summary(v)["median"] for k, v in samples.items()}
            growth = {k: medians[count][k] / medians[min(medians)][k] for k in samples}
            extra = {"tables": count, "columns_per_table": 10, "growth_vs_smallest": growth,
                     "per_table_s": {k: medians[count][k] / count for k in samples},
                     "client_cpu_s": cpu_medians(cpu)}
            case = f"{engine}: {count:,} tables"
            rows.append(compare(SECTION, f"{case}, vs loop", samples["ours"], samples["loop"], "N+1 loop on driver",
                                "ratio", TARGET_DIRECT, extra=extra))
            rows.append(compare(SECTION, f"{case}, vs LangChain", samples["ours"], samples["langchain"],
                                "LangChain", "speedup", (">=", 5.0) if count >= 1000 else None, extra=extra))
            rows.append(compare(SECTION, f"{case}, catalogue on vs LangChain", samples["ours_on"],
                                samples["langchain"], "LangChain", "speedup", (">=", 5.0) if count >= 1000 else None,
                                extra=extra))
            rows.append(compare(SECTION, f"{case}, catalogue on vs off", samples["ours_on"], samples["ours"],
                                "ours, catalogue off", "speedup", (">=", 2.0) if count >= 1000 else None, extra=extra))
    return rows
