"""Database values from connection URLs, and engine names in any case."""

import logging

import pytest

from brisova_ai_sdk.querydesk import Database

SECRET = "p@ss:w/rd%?#é"
ENCODED = "p%40ss%3Aw%2Frd%25%3F%23%C3%A9"


@pytest.mark.parametrize("url, fields", [
    ("postgresql://ann:%s@db.example:5433/sales" % ENCODED, ("PostgreSQL", "sales", "ann", SECRET, "db.example", 5433)),
    ("postgresql+psycopg2://ann:pw@127.0.0.1/sales", ("PostgreSQL", "sales", "ann", "pw", "127.0.0.1", 5432)),
    ("postgres://ann@host/sales", ("PostgreSQL", "sales", "ann", "", "host", 5432)),
    ("mysql://bob:pw@localhost/shop", ("MySQL", "shop", "bob", "pw", "localhost", 3306)),
    ("mysql+pymysql://b%20ob:pw@[::1]:3307/my%20shop", ("MySQL", "my shop", "b ob", "pw", "::1", 3307)),
    ("mariadb://bob:pw@h/shop", ("MySQL", "shop", "bob", "pw", "h", 3306)),
    ("mssql+pyodbc://sa:pw@sql.local:14330/erp?driver=ODBC+Driver+18+for+SQL+Server",
     ("MsSQL", "erp", "sa", "pw", "sql.local", 14330)),
    ("MSSQL://sa:pw@sql.local/erp", ("MsSQL", "erp", "sa", "pw", "sql.local", 1433)),
])
def test_from_url(url, fields):
    db = Database.from_url(url)
    assert (db.engine, db.name, db.user, db.password, db.host, db.port) == fields
    assert db == Database(*fields)
    assert fields[3] not in repr(db) or fields[3] == ""


@pytest.mark.parametrize("url, says", [
    ("oracle://u:%s@h/db" % ENCODED, "the scheme must be"),
    ("postgresql://u:pa/ss@h/db", "not a database URL"),       # an unencoded / ends the host part
    ("postgresql://u:secret@h:notaport/db", "not a database URL"),
    ("postgresql://u:secret@h:99999/db", "not a database URL"),
    ("postgresql://u:secret@h", "not a database URL"),        # no database name
    ("postgresql://u:secret@h/db/more", "not a database URL"),
    ("postgresql://u:secret@h/db#frag", "not a database URL"),
    ("postgresql://u:secret@/db", "not a database URL"),      # no host
    ("postgresql://u:secret@h/db?sslmode=require", "query parameter 'sslmode' is not supported"),
    ("u:secret@h/db", "not a database URL"),
])
def test_unreadable_urls_are_refused_without_quoting_them(url, says, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError, match=says) as caught:
        Database.from_url(url)
    error = caught.value
    for part in ("secret", "pa/ss", ENCODED, SECRET, "notaport", "99999"):
        assert part not in str(error)
    assert error.__context__ is None and error.__cause__ is None
    assert caplog.records == []


def test_from_url_wants_a_text():
    with pytest.raises(TypeError):
        Database.from_url(b"postgresql://u:p@h/db")


@pytest.mark.parametrize("written, engine", [("postgresql", "PostgreSQL"), ("POSTGRESQL", "PostgreSQL"),
                                             ("mysql", "MySQL"), ("MsSql", "MsSQL")])
def test_engine_names_in_any_case(written, engine):
    db = Database(written, "n", "u", "p", "h", 1)
    assert db.engine == engine and db == Database(engine, "n", "u", "p", "h", 1)


def test_a_url_database_connects(pg_db):
    from urllib.parse import quote

    from brisova_ai_sdk import querydesk
    url = "postgresql+psycopg2://%s:%s@%s:%d/%s" % (quote(pg_db.user), quote(pg_db.password, safe=""), pg_db.host,
                                                    pg_db.port, quote(pg_db.name))
    db = Database.from_url(url)
    status = querydesk.get_db_connection(db.engine, db.user, db.password, db.host, db.port, db.name)
    assert "success" in status.lower(), status
