"""Questions answered end to end: the model (a local stand-in) calls the real
tools against real databases and the code environment, then answers; the usage
is reported to the vendor service."""

import json
import os
from contextlib import closing

import pytest

from fixtures.openai_stub import reply_text, reply_tool_calls

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
QUERY = "SELECT region, amount FROM sales ORDER BY amount DESC"
QUESTION = "Which region sold most? Draw the sales by region."

CHART_CODE = """import os
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

regions = ["north", "east", "south", "west"]
amounts = [120, 95, 80, 40]
os.makedirs(MEDIA, exist_ok=True)
path = os.path.join(MEDIA, "sales_by_region.png")
plt.bar(regions, amounts)
plt.title("Sales by region")
plt.savefig(path)
print("saved " + path)
"""

ENGINES = {
    "PostgreSQL": {
        "db": "use_pg",
        "schema_tool": "GetPostgresDatabaseSchema",
        "sql_tool": "ExecutePostgresSQLQuery",
        "rows": [["north", 120], ["east", 95], ["south", 80], ["west", 40]],  # tuples, sent as JSON arrays
    },
    "MySQL": {
        "db": "use_mysql",
        "schema_tool": "GetDatabaseSchema",
        "sql_tool": "ExecuteSQLQuery",
        "rows": [{"region": "north", "amount": 120}, {"region": "east", "amount": 95},
                 {"region": "south", "amount": 80}, {"region": "west", "amount": 40}],
    },
}


def catalogue_columns(db):
    """The columns of `sales` with their types as the engine's catalogue reports them."""
    if db.engine == "PostgreSQL":
        sql = ("SELECT column_name, data_type FROM information_schema.columns "
               "WHERE table_name = 'sales' ORDER BY ordinal_position")
    else:
        sql = ("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS "
               "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sales' ORDER BY ORDINAL_POSITION")
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        cur.execute(sql)
        return [{"name": name, "type": kind} for name, kind in cur.fetchall()]


def by_name(schema):
    return {table: sorted(columns, key=lambda c: c["name"]) for table, columns in schema.items()}


@pytest.mark.parametrize("engine, relative_media", [("PostgreSQL", True), ("MySQL", False)],
                         ids=["postgresql-relative-media", "mariadb-absolute-media"])
def test_full_run(agent_module, chat, vendor, wire, ready_env, make_sales, request, monkeypatch, tmp_path, capsys,
                  engine, relative_media):
    setup = ENGINES[engine]
    db = request.getfixturevalue(setup["db"])
    make_sales(db)
    monkeypatch.chdir(tmp_path)  # the code runs in the host's working directory
    media = "media/charts" if relative_media else str(tmp_path / "media")
    chart = tmp_path / "media" / ("charts" if relative_media else "") / "sales_by_region.png"
    code = "MEDIA = %r\n" % media + CHART_CODE
    answer = json.dumps({"answer": "north sold most (120); a bar chart was generated.", "sql_queries": [QUERY],
                         "python-code": code, "image_url": os.path.join(media, "sales_by_region.png")})
    tokens = [(400, 20), (500, 30), (600, 120), (700, 80)]
    chat.add(reply_tool_calls([(setup["schema_tool"], {})], prompt_tokens=400, completion_tokens=20),
             reply_tool_calls([(setup["sql_tool"], {"sql_query": QUERY})], prompt_tokens=500, completion_tokens=30),
             reply_tool_calls([("ExecutePythonCode", {"code": code})], prompt_tokens=600, completion_tokens=120),
             reply_text(answer, prompt_tokens=700, completion_tokens=80))

    executor = agent_module.create_agent(wire.VENDOR_KEY, media, engine, "Always draw a chart.")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, QUESTION) == answer

    assert len(chat.requests) == 4
    schema_seen, rows_seen, output_seen = (wire.last_tool_result(r) for r in chat.requests[1:])
    assert by_name(json.loads(schema_seen)) == by_name({"sales": catalogue_columns(db)})
    assert {c["name"] for c in json.loads(schema_seen)["sales"]} == {"id", "region", "amount"}
    assert json.loads(rows_seen) == setup["rows"]
    assert output_seen == "saved %s\n" % os.path.join(media, "sales_by_region.png")
    # every later request carries all earlier steps, in order
    assert [m["content"] for m in wire.messages(chat.requests[3]) if m["role"] == "tool"] == [
        schema_seen, rows_seen, output_seen]
    assert wire.tool_call_ids(chat.requests[3]) == ["call_stub_1", "call_stub_2", "call_stub_3"]

    assert chart.read_bytes().startswith(PNG_SIGNATURE)
    assert chart.stat().st_size > 1000

    (report,) = vendor.usage_reports
    assert report["question"] == QUESTION
    assert report["tokens"] == sum(p + c for p, c in tokens) == 2450
    assert report["total_cost"] == pytest.approx(wire.usage_cost(tokens), rel=1e-9)
    assert report["total_cost"] > 0
    out = capsys.readouterr().out
    assert out.startswith("LLM is Ready!\nAgent is Ready!\n")
    assert wire.lines_starting(out, "An error occurred") == []


def test_query_tool_of_another_engine_runs_its_own_function(agent_module, chat, vendor, wire, use_mysql,
                                                            make_sales):
    # An agent made for PostgreSQL still offers the MySQL tool, which runs against the settings.
    make_sales(use_mysql)
    chat.add(reply_tool_calls([("ExecuteSQLQuery", {"sql_query": "SELECT id FROM sales WHERE amount > 90"})]),
             reply_text("ids 1 and 3"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "ids 1 and 3"
    assert json.loads(wire.last_tool_result(chat.requests[1])) == [{"id": 1}, {"id": 3}]


@pytest.mark.parametrize("sql, printed, rows_after", [
    ("INSERT INTO sales VALUES (5, 'central', 10)", "", 5),
    ("SELECT * FROM no_such_table", "An error occurred while executing the query: ", 4),
], ids=["statement-commits", "failing-query"])
def test_query_without_rows_gives_the_model_null(agent_module, chat, vendor, wire, use_pg, make_sales, capsys,
                                                 sql, printed, rows_after):
    make_sales(use_pg)
    chat.add(reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": sql})]), reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    assert wire.last_tool_result(chat.requests[1]) == "null"
    errors = wire.lines_starting(capsys.readouterr().out, "An error occurred")
    assert [line.startswith(printed) for line in errors] == ([True] if printed else [])
    with closing(use_pg.admin_connect()) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM sales")
        assert cur.fetchone()[0] == rows_after
    assert len(vendor.usage_reports) == 1


@pytest.mark.parametrize("answer", [
    "plain words, not JSON",
    '```json\n{"answer": "4"}\n```',
    '{"answer": "4", "unexpected": [1, 2]}',
    "",
], ids=["plain", "fenced", "extra-keys", "empty"])
def test_answer_is_returned_unchanged(agent_module, chat, vendor, wire, answer):
    chat.add(reply_text(answer))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == answer


@pytest.mark.parametrize("model, prompt_tokens, completion_tokens, cost", [
    ("gpt-4o-mini", 0, 0, 0),
    ("brisova-house-model", 300, 50, 0),
    ("gpt-4o-mini", 300, 50, 300 * 0.15e-6 + 50 * 0.60e-6),
], ids=["zero-tokens", "unpriced-model", "priced-model"])
def test_usage_report_totals(agent_module, chat, vendor, wire, model, prompt_tokens, completion_tokens, cost):
    vendor.settings = dict(wire.SETTINGS, model_name=model)
    chat.add(reply_text("done", prompt_tokens=prompt_tokens, completion_tokens=completion_tokens))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How much?") == "done"
    (report,) = vendor.usage_reports
    assert report["question"] == "How much?"
    assert report["tokens"] == prompt_tokens + completion_tokens
    assert report["total_cost"] == pytest.approx(cost, rel=1e-9, abs=0)
    (post,) = [r for r in vendor.requests if r["path"] == "/v1/usage"]
    assert post["authorization"] == "Bearer " + wire.VENDOR_KEY


def test_usage_report_in_local_mode(agent_module, chat, wire, monkeypatch, tmp_path):
    # Local mode of the vendor client: settings from the environment, reports to a file.
    usage_file = tmp_path / "usage.jsonl"
    monkeypatch.setenv("OPENAI_API_KEY", wire.OPENAI_KEY)
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(usage_file))
    chat.add(reply_tool_calls([("NoSuchTool", {})], prompt_tokens=100, completion_tokens=10),
             reply_text("done", prompt_tokens=150, completion_tokens=20))
    executor = agent_module.create_agent("any key", "media", "MsSQL", "x")
    assert agent_module.run_agent(executor, "another key", "Tables?") == "done"
    (line,) = usage_file.read_text(encoding="utf-8").splitlines()
    report = json.loads(line)
    assert (report["question"], report["tokens"]) == ("Tables?", 280)
    assert report["total_cost"] == pytest.approx(wire.usage_cost([(100, 10), (150, 20)]), rel=1e-9)
    assert [r["body"]["model"] for r in chat.requests] == ["gpt-4o-mini", "gpt-4o-mini"]
