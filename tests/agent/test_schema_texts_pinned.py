"""The schema tools' texts under the recommended settings, pinned on a small schema with primary,
composite and foreign keys, NOT NULL columns (a domain's too), comments, arrays, an enum, a view
and names to quote, on MariaDB and PostgreSQL: the whole schema, chosen entries and a catalogue
page read exactly so, whatever statements read the catalogue; and the schema functions give the
same mapping with the catalogue setting on as the specified listing."""

import json
import os
from contextlib import closing

import pytest

from brisova_ai_sdk import settings
from fixtures.openai_stub import reply_text, reply_tool_calls

SCHEMA = {
    "PostgreSQL": [
        "CREATE TYPE mood AS ENUM ('calm', 'busy')",
        "CREATE DOMAIN positive AS integer NOT NULL CHECK (VALUE > 0)",
        "CREATE TABLE customer (id integer PRIMARY KEY, name text NOT NULL, \"select\" integer, \"current_date\" date, "
        "\"Region\" varchar(20), mood mood, tags text[], score positive)",
        "COMMENT ON TABLE customer IS 'People who buy'",
        "COMMENT ON COLUMN customer.name IS 'Full name, \"as written\"'",
        "CREATE TABLE \"Order Line\" (order_id integer, line integer, customer_id integer NOT NULL "
        "REFERENCES customer (id), amount numeric(10,2) NOT NULL, placed timestamp with time zone, "
        "PRIMARY KEY (order_id, line))",
        "COMMENT ON COLUMN \"Order Line\".amount IS 'In cents'",
        "CREATE TABLE shipment (id bigserial PRIMARY KEY, order_id integer, line integer, "
        "FOREIGN KEY (order_id, line) REFERENCES \"Order Line\" (order_id, line))",
        "CREATE VIEW big_customer AS SELECT id, name FROM customer WHERE score > 10",
    ],
    "MySQL": [
        "CREATE TABLE customer (id integer PRIMARY KEY, name text NOT NULL COMMENT 'Full name, \"as written\"', "
        "`select` integer, `usage` date, Region varchar(20), mood ENUM('calm', 'busy') NOT NULL, tags json) "
        "COMMENT 'People who buy'",
        "CREATE TABLE `Order Line` (order_id integer, line integer, customer_id integer NOT NULL, "
        "amount decimal(10,2) NOT NULL COMMENT 'In cents', placed datetime, PRIMARY KEY (order_id, line), "
        "FOREIGN KEY (customer_id) REFERENCES customer (id))",
        "CREATE TABLE shipment (id bigint AUTO_INCREMENT PRIMARY KEY, order_id integer, line integer, "
        "FOREIGN KEY (order_id, line) REFERENCES `Order Line` (order_id, line))",
        "CREATE VIEW big_customer AS SELECT id, name FROM customer WHERE id > 10",
    ],
}
TOOL = {"MySQL": "GetDatabaseSchema", "PostgreSQL": "GetPostgresDatabaseSchema"}
FUNCTION = {"MySQL": "get_mysql_database_schema", "PostgreSQL": "get_pgdb_schema"}
# The texts as the tools wrote them on MariaDB 10.11 and PostgreSQL 15 (MariaDB writes int(11)).
EXPECTED = os.path.join(os.path.dirname(__file__), "schema_texts_pinned.json")
# (arguments, model_max_chars)
CALLS = [({}, 20000), ({"tables": ["shipment", "order line", "customer"]}, 20000), ({}, 400),
         ({"offset": 2}, 300), ({"tables": ["customer"], "offset": 3}, 450)]


@pytest.fixture(params=list(SCHEMA))
def engine(request, querydesk):
    db = request.getfixturevalue("mysql_db" if request.param == "MySQL" else "pg_db")
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            for statement in SCHEMA[request.param]:
                cur.execute(statement)
        conn.commit()
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    return request.param


def test_schema_texts_read_as_pinned(agent_module, chat, vendor, wire, engine):
    texts = []
    for arguments, budget in CALLS:
        settings.use_recommended(model_max_chars=budget)
        chat.add(reply_tool_calls([(TOOL[engine], arguments)]))
        chat.add(reply_text("done"))
        executor = agent_module.create_agent(wire.VENDOR_KEY, "media", engine, "x")
        assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
        texts.append(wire.last_tool_result(chat.requests[-1]))
    with open(EXPECTED) as pinned:
        expected = json.load(pinned)[engine]
    # The whole schema comes in the order of the table listing, which orders nothing.
    assert tables_in_any_order(texts[0]) == tables_in_any_order(expected[0])
    assert texts[1:] == expected[1:]


def tables_in_any_order(text):
    """The text with the entries of its JSON line sorted by table name, each entry as written."""
    head, body = text.rsplit("\n", 1)
    members = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    return head, sorted((name, json.dumps(entry)) for name, entry in members)


def test_the_catalogue_read_gives_the_specified_mapping(querydesk, engine):
    function = getattr(querydesk, FUNCTION[engine])
    specified = function()
    settings.use_recommended()
    assert list(function().items()) == list(specified.items())
