"""Schema listing at growing table counts (ten columns each): ours, the same N + 1 loop on the
driver, and LangChain community's SQLDatabase.from_uri(...).get_table_info(); and ours with
settings.schema_catalogue on (all columns in one statement) against ours off and LangChain. And
(section 3b, `run_read`) the read of a schema tool under the recommended settings (keys, NOT NULL,
comments, reserved words) against the specified listing, on ERP-shaped schemas of 233 and 1,000
tables with foreign keys and comments."""

from contextlib import closing

import dbsetup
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


# ---- the recommended read against the specified listing --------------------------------------

READ_SECTION = "3b. schema read, recommended vs specified (per call, connect to close)"
READ_TARGET = ("<=", 1.5)
READ_REPS = {233: 15, 1000: 7}
READ_QUICK_REPS = {233: 3}


def erp_statements(engine, count):
    """`count` tables shaped like an ERP schema (about 10.6 columns, 2.2 foreign keys and 11.6
    comments a table): a key, NOT NULL columns, foreign keys to earlier tables, a comment on the
    table and on every column."""
    serial = "INTEGER" if engine == "PostgreSQL" else "INT"
    statements = []
    for i in range(count):
        refs = [j for j in (i - 1, i // 2) if 0 <= j < i][:2] + ([i // 3] if i % 5 == 0 and i >= 3 else [])
        columns = [f"id {serial} PRIMARY KEY", "name VARCHAR(64) NOT NULL", "code VARCHAR(16)",
                   "amount NUMERIC(12,2)", "state VARCHAR(16) NOT NULL", "note TEXT", "day DATE",
                   "active BOOLEAN NOT NULL"]
        columns += [f"ref_{k} {serial}" for k in range(len(refs))]
        keys = [f"FOREIGN KEY (ref_{k}) REFERENCES e_{j:04d} (id)" for k, j in enumerate(refs)]
        if engine == "MySQL":
            described = [c + f" COMMENT 'column {c.split()[0]} of e_{i:04d}'" for c in columns]
            statements.append(f"CREATE TABLE e_{i:04d} ({', '.join(described + keys)}) COMMENT 'table e_{i:04d}'")
        else:
            statements.append(f"CREATE TABLE e_{i:04d} ({', '.join(columns + keys)})")
            statements.append(f"COMMENT ON TABLE e_{i:04d} IS 'table e_{i:04d}'")
            statements += [f"COMMENT ON COLUMN e_{i:04d}.{c.split()[0]} IS 'column {c.split()[0]} of e_{i:04d}'"
                           for c in columns]
    return statements


def grow_erp(db, have, count):
    with closing(db.admin()) as conn, conn.cursor() as cur:
        if db.engine == "PostgreSQL":
            cur.execute("BEGIN")
        for statement in erp_statements(db.engine, count)[len(erp_statements(db.engine, have)):]:
            cur.execute(statement)
        if db.engine == "PostgreSQL":
            cur.execute("COMMIT")
    if db.engine == "PostgreSQL":
        with closing(dbsetup.pg_admin(db.name)) as conn, conn.cursor() as cur:
            cur.execute("ANALYZE")


def recommended_read(function):
    """`function` as a schema tool calls it with the recommended settings: keys, NOT NULL
    columns, comments and reserved words noted for the tool."""
    from brisova_ai_sdk import settings

    def call():
        settings.use_recommended()
        settings._tool_call.outcome = {}
        try:
            function()
            notes = settings._tool_call.outcome
        finally:
            settings._tool_call.outcome = None
            settings.reset()
        return notes
    return call


def run_read(quick, prefix=dbsetup.DEFAULT_PREFIX):
    import brisova_ai_sdk.querydesk as querydesk

    rows = []
    for engine, function in (("PostgreSQL", querydesk.get_pgdb_schema),
                             ("MySQL", querydesk.get_mysql_database_schema)):
        db = dbsetup.create(engine, prefix)
        try:
            have = 0
            for count, reps in (READ_QUICK_REPS if quick else READ_REPS).items():
                grow_erp(db, have, count)
                have = count
                querydesk.set_database_config(*db.settings())
                read = recommended_read(function)
                notes = read()
                if len(function()) != count or len(notes.get("keys") or ()) != count or \
                        len(notes.get("comments") or ()) != count:
                    raise AssertionError(f"{engine} {count} tables: the read missed tables, keys or comments")
                cpu = {"recommended": [], "specified": []}
                samples = interleaved({"recommended": wall(read, cpu["recommended"]),
                                       "specified": wall(function, cpu["specified"])}, reps)
                extra = {"tables": count, "client_cpu_s": cpu_medians(cpu)}
                rows.append(compare(READ_SECTION, f"{engine}: {count:,} tables, keys and comments",
                                    samples["recommended"], samples["specified"], "specified listing", "ratio",
                                    READ_TARGET, extra=extra))
        finally:
            dbsetup.drop(db)
    return rows
