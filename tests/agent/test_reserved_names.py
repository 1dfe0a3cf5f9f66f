"""Names the schema tools write bare must read their own column on each server: reserved words
of MariaDB and PostgreSQL come quoted, whether in a table's entry (quote_as) or in the catalogue's
column lists; a PostgreSQL column named current_date must not read the function. Beside the
names found wrong on real schemas, every keyword the server itself lists is a column."""

import json
import re
from contextlib import closing

import pytest

from brisova_ai_sdk import settings
from fixtures.openai_stub import reply_text, reply_tool_calls

ENGINES = {
    "MySQL": ("mysql_db", "GetDatabaseSchema", "`%s`",
              ["usage", "condition", "trigger", "range", "interval", "read", "change", "match", "lock", "replace",
               "div", "mod", "int", "type", "name"]),
    "PostgreSQL": ("pg_db", "GetPostgresDatabaseSchema", '"%s"',
                   ["only", "some", "array", "both", "leading", "trailing", "do", "natural", "binary", "verbose",
                    "returning", "current_date", "usage", "delete", "name",
                    "json"]),  # a keyword since PostgreSQL 16 only: bare where the server says so
}


KEYWORDS = {"MySQL": "SELECT WORD FROM information_schema.KEYWORDS", "PostgreSQL": "SELECT word FROM pg_get_keywords()"}


def server_keywords(cur, engine):
    """The keywords the server lists that can be names (MariaDB lists operators too); none when
    the server has no such list."""
    try:
        cur.execute(KEYWORDS[engine])
    except Exception:  # noqa: BLE001 - a server without the view
        cur.connection.rollback()
        return []
    return [w.lower() for (w,) in cur.fetchall() if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", w)]


@pytest.fixture(params=list(ENGINES))
def words_table(request, querydesk):
    """A table `words` whose columns are the engine's awkward names, one row of 1, 2, 3 ...,
    beside a wide `filler` table that keeps the whole schema over small budgets."""
    fixture, tool, quote, awkward = ENGINES[request.param]
    db = request.getfixturevalue(fixture)
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            columns = list(dict.fromkeys(awkward + server_keywords(cur, request.param)))
            cur.execute("CREATE TABLE words (%s)" % ", ".join(quote % c + " integer" for c in columns))
            cur.execute("INSERT INTO words VALUES (%s)" % ", ".join(str(i + 1) for i in range(len(columns))))
            cur.execute("CREATE TABLE filler (%s)" % ", ".join("f%02d integer" % i for i in range(60)))
        conn.commit()
    return request.param, db, tool, columns


def ask(agent_module, chat, wire, tool, args):
    chat.add(reply_tool_calls([(tool, args)]))
    chat.add(reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "MySQL" if tool == "GetDatabaseSchema"
                                         else "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    return wire.last_tool_result(chat.requests[-1])


def assert_each_selects_its_column(db, columns, written):
    """`written[i]` is how the tool wrote columns[i]; each must read that column's value."""
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            for i, (column, text) in enumerate(zip(columns, written)):
                try:
                    cur.execute("SELECT %s FROM words" % text)
                    value = cur.fetchone()[0]
                except Exception as e:  # noqa: BLE001 - the server's syntax error is the finding
                    conn.rollback()
                    value = "error: %s" % e
                assert value == i + 1, "column %r written %r read %r" % (column, text, value)


def test_names_in_an_entry_select_their_columns(agent_module, chat, vendor, wire, words_table):
    engine, db, tool, columns = words_table
    settings.use_recommended(model_max_chars=10**6)
    content = ask(agent_module, chat, wire, tool, {"tables": ["words"]})
    entry = json.loads(content.rsplit("\n", 1)[-1])["words"]
    quote = ENGINES[engine][2]
    quote_as = set(entry.get("quote_as", []))
    written = [quote % c if quote % c in quote_as else c for c in columns]
    assert_each_selects_its_column(db, columns, written)
    if engine == "PostgreSQL":  # quoted exactly where the server's quote_ident quotes
        with closing(db.user_connect()) as conn, conn.cursor() as cur:
            cur.execute("SELECT quote_ident(c) FROM unnest(%s) AS c WHERE quote_ident(c) <> c", (columns,))
            assert quote_as == {q for (q,) in cur.fetchall()}
        assert '"current_date"' in quote_as
    assert "name" in written  # an ordinary name stays bare


def test_names_in_the_catalogue_select_their_columns(agent_module, chat, vendor, wire, words_table):
    engine, db, tool, columns = words_table
    settings.use_recommended(model_max_chars=12000)
    content = ask(agent_module, chat, wire, tool, {})
    assert content.startswith("[This database has 2 tables, too many to describe whole")
    (line,) = [line for line in content.split("\n") if line.startswith("words: ")]
    written = line[len("words: "):].split(", ")
    assert len(written) == len(columns)
    assert_each_selects_its_column(db, columns, written)
