"""Query path: execute_pgdb_query / execute_mysql_query against the same work written on the
driver (benchmarks/direct.py). Every call opens and closes its own connection. With the
recommended settings on, against the driver doing the same session work (read-only session,
bounds, the server's EXPLAIN first), and against the plain driver call (reported only). Then the
cost gate (settings.max_estimated_rows, a bound every case passes) on top of the recommended
settings, against the recommended settings alone: the gate's cost per statement."""

import direct
from dbsetup import ROWS_TABLE
from report import compare
from timing import cpu_medians, interleaved, wall

SECTION = "2. query path (per call, connect to close)"
TARGET = ("<=", 1.05)
ROWS = 10_000


def run(quick, databases):
    import brisova_ai_sdk.querydesk as querydesk

    rows = []
    cases = [("SELECT 1", "SELECT 1", 9 if quick else 61),
             (f"SELECT {ROWS:,} rows", f"SELECT * FROM {ROWS_TABLE} ORDER BY id", 5 if quick else 31)]
    from brisova_ai_sdk import settings

    engines = [("PostgreSQL", querydesk.execute_pgdb_query, direct.pg_query, direct.pg_query_guarded),
               ("MySQL", querydesk.execute_mysql_query, direct.mysql_query, direct.mysql_query_guarded)]
    for engine, ours, theirs, guarded in engines:
        db = databases[engine]
        db.create_rows_table(ROWS)
        try:
            querydesk.set_database_config(*db.settings())
            for label, sql, reps in cases:
                got, want = ours(sql), theirs(db, sql)
                if got != want or (sql != "SELECT 1" and len(got) != ROWS):
                    raise AssertionError(f"{engine} {label}: ours gave {type(got).__name__} "
                                         f"{len(got) if got else got!r}, the driver {len(want)} rows")
                cpu = {"ours": [], "direct": []}
                samples = interleaved({"ours": wall(lambda: ours(sql), cpu["ours"]),
                                       "direct": wall(lambda: theirs(db, sql), cpu["direct"])}, reps, warmup=2)
                rows.append(compare(SECTION, f"{engine}: {label}", samples["ours"], samples["direct"],
                                    "on the driver", "ratio", TARGET, extra={"client_cpu_s": cpu_medians(cpu)}))
                settings.use_recommended()
                try:
                    cpu = {"ours": [], "direct": [], "plain": []}
                    samples = interleaved({"ours": wall(lambda: ours(sql), cpu["ours"]),
                                           "direct": wall(lambda: guarded(db, sql), cpu["direct"]),
                                           "plain": wall(lambda: theirs(db, sql), cpu["plain"])}, reps, warmup=2)
                finally:
                    settings.reset()
                rows.append(compare(SECTION, f"{engine}: {label}, settings on", samples["ours"], samples["direct"],
                                    "same session work on the driver", "ratio", TARGET,
                                    extra={"client_cpu_s": cpu_medians(cpu)}))
                rows.append(compare(SECTION, f"{engine}: {label}, settings on", samples["ours"], samples["plain"],
                                    "plain driver call", "ratio", None, extra={"client_cpu_s": cpu_medians(cpu)}))
                rows.append(gate_row(engine, label, sql, ours, reps))
        finally:
            db.drop_rows_table()
    return rows


def gate_row(engine, label, sql, ours, reps):
    """The statement path with the recommended settings and the cost gate on, against the same
    without the gate (its EXPLAIN runs either way; the gate reads it as JSON and judges it)."""
    from brisova_ai_sdk import settings

    def gated():
        settings.max_estimated_rows = 1_000_000
        try:
            return ours(sql)
        finally:
            settings.max_estimated_rows = None

    settings.use_recommended()
    try:
        if gated() != ours(sql):
            raise AssertionError(f"{engine} {label}: the cost gate changed the result")
        cpu = {"gate": [], "read-only": []}
        samples = interleaved({"gate": wall(gated, cpu["gate"]), "read-only": wall(lambda: ours(sql), cpu["read-only"])},
                              reps, warmup=2)
    finally:
        settings.reset()
    return compare(SECTION, f"{engine}: {label}, settings on, cost gate", samples["gate"], samples["read-only"],
                   "settings on, no gate", "ratio", TARGET, extra={"client_cpu_s": cpu_medians(cpu)})
