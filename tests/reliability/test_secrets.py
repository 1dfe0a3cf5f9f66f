"""Secrets stay secret: over whole runs, successful and failing, neither the OpenAI key nor the
vendor key nor a database password appears in what the process prints (standard output and
error), in what the calls return or raise, or in the usage file of the local mode. The script
of a code run can be read by its owner only."""

import json
import os
from contextlib import closing

import pytest

from fixtures.openai_stub import ChatStub, reply_error, reply_text, reply_tool_calls
from fixtures.vendor_stub import VendorStub

from .conftest import configure

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

VENDOR_KEY = "vk-Secret-Vendor-4f81c2"
OPENAI_KEY = "sk-Secret-OpenAI-93ad7e"
WRONG_PASSWORD = "Wr0ng-Secret-Pass-55e1"
ANSWER = '{"answer": "4 sales", "sql_queries": ["SELECT count(*) FROM sales"], "python-code": "", "image_url": ""}'
MODE_CODE = "import os, sys\nprint(oct(os.stat(sys.argv[0]).st_mode & 0o777))\n"

ENV_SETTINGS = ("BRISOVA_API_URL", "BRISOVA_API_TIMEOUT", "BRISOVA_USAGE_FILE", "OPENAI_API_KEY",
                "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE", "OPENAI_API_BASE", "OPENAI_BASE_URL",
                "LANGCHAIN_TRACING_V2", "LANGCHAIN_TRACING", "LANGSMITH_TRACING", "LANGCHAIN_API_KEY",
                "LANGSMITH_API_KEY")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV_SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def chat(monkeypatch):
    with ChatStub() as stub:
        monkeypatch.setenv("OPENAI_API_BASE", stub.base_url)
        yield stub


@pytest.fixture
def vendor(monkeypatch):
    settings = {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": OPENAI_KEY}
    with VendorStub(vendor_key=VENDOR_KEY, settings=settings) as stub:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        yield stub


@pytest.fixture
def sales(querydesk, pg_db):
    with closing(pg_db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE sales (id integer PRIMARY KEY, region text)")
            cur.execute("INSERT INTO sales VALUES (1, 'north'), (2, 'south'), (3, 'east'), (4, 'west')")
        conn.commit()
    configure(pg_db)
    return pg_db


class Watch:
    """Collects everything a run shows: captured output, results, raised errors, files."""

    def __init__(self, capfd, secrets):
        self.capfd = capfd
        self.secrets = [s for s in secrets if s]
        self.seen = []

    def output(self):
        out, err = self.capfd.readouterr()
        self.seen += [out, err]
        return out

    def value(self, value):
        self.seen.append(repr(value))
        self.seen.append(str(value))
        return value

    def check(self):
        self.output()
        text = "\n".join(self.seen)
        assert text, "nothing was captured"
        for secret in self.secrets:
            assert secret not in text


def full_run(chat):
    """The model reads the schema, runs a query and a program, then answers."""
    chat.add(reply_tool_calls([("GetPostgresDatabaseSchema", {})]),
             reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT count(*) FROM sales"})]),
             reply_tool_calls([("ExecutePythonCode", {"code": MODE_CODE})]),
             reply_text(ANSWER, prompt_tokens=200, completion_tokens=40))


def tool_results(request):
    return [m["content"] for m in request["body"]["messages"] if m["role"] == "tool"]


def test_successful_run(agent_module, querydesk, code_env, sales, chat, vendor, capfd, tmp_path):
    watch = Watch(capfd, [OPENAI_KEY, VENDOR_KEY, sales.password])
    watch.value(querydesk.check_db_config_variables())
    watch.value(querydesk.get_db_connection("PostgreSQL", sales.user, sales.password, sales.host, sales.port,
                                            sales.name))
    full_run(chat)
    executor = watch.value(agent_module.create_agent(VENDOR_KEY, str(tmp_path / "media"), "PostgreSQL",
                                                     "Answer briefly."))
    assert watch.value(agent_module.run_agent(executor, VENDOR_KEY, "How many sales?")) == ANSWER
    out = watch.output()
    assert "LLM is Ready!" in out and "Agent is Ready!" in out
    # The keys were used: a leak check would mean nothing otherwise.
    assert {r["authorization"] for r in chat.requests} == {"Bearer " + OPENAI_KEY}
    assert {r["authorization"] for r in vendor.requests} == {"Bearer " + VENDOR_KEY}
    # Three tool-call replies of 13 + 5 tokens and the answer of 200 + 40.
    assert vendor.usage_reports == [{"question": "How many sales?", "tokens": 294,
                                     "total_cost": pytest.approx(239 * 0.15e-6 + 55 * 0.60e-6)}]
    # What the tools handed to the model: the schema, the rows and the script's mode.
    results = tool_results(chat.requests[-1])
    assert results[1] == "[[4]]"
    assert results[2] == "0o600\n"
    # Nor does the model see them (its requests carry the OpenAI key in a header only).
    watch.value([r["body"] for r in chat.requests])
    watch.check()


def test_script_is_readable_by_its_owner_only(code_env, temp_dir):
    """Whatever the process umask, the script is created for its owner alone."""
    previous = os.umask(0)
    try:
        assert code_env.execute_code(MODE_CODE) == "0o600\n"
    finally:
        os.umask(previous)
    assert os.listdir(temp_dir) == []


def test_wrong_database_password(agent_module, querydesk, code_env, sales, chat, vendor, capfd):
    querydesk.db_password = WRONG_PASSWORD
    watch = Watch(capfd, [OPENAI_KEY, VENDOR_KEY, sales.password, WRONG_PASSWORD])
    assert watch.value(querydesk.execute_pgdb_query("SELECT 1")) is None
    assert watch.value(querydesk.get_pgdb_schema()) is None
    text = watch.value(querydesk.get_db_connection("PostgreSQL", sales.user, WRONG_PASSWORD, sales.host,
                                                   sales.port, sales.name))
    assert text.startswith("Failed to connect to PostgreSQL database: ")
    out = watch.output()
    assert out.count("password authentication failed") == 2
    full_run(chat)
    executor = agent_module.create_agent(VENDOR_KEY, "media", "PostgreSQL")
    assert watch.value(agent_module.run_agent(executor, VENDOR_KEY, "How many sales?")) == ANSWER
    watch.value([r["body"] for r in chat.requests])
    watch.check()


def test_mysql_and_mssql_wrong_passwords(querydesk, mysql_db, mssql_db, capfd):
    watch = Watch(capfd, [mysql_db.password, mssql_db.password, WRONG_PASSWORD])
    for db, query, schema in ((mysql_db, querydesk.execute_mysql_query, querydesk.get_mysql_database_schema),
                              (mssql_db, querydesk.execute_mssql_query, querydesk.get_mssql_db_schema)):
        configure(db)
        assert watch.value(query("SELECT 1")) is not None
        querydesk.db_password = WRONG_PASSWORD
        assert watch.value(query("SELECT 1")) is None
        assert watch.value(schema()) is None
        watch.value(querydesk.get_db_connection("MySQL" if db is mysql_db else "MsSQL", db.user,
                                                WRONG_PASSWORD, db.host, db.port, db.name))
    watch.check()


@pytest.mark.parametrize("failure", ["wrong key", "settings 401", "usage 401"])
def test_vendor_refuses(agent_module, querydesk, sales, chat, vendor, capfd, failure):
    watch = Watch(capfd, [OPENAI_KEY, VENDOR_KEY, "vk-Other-Secret-77", sales.password])
    key = VENDOR_KEY
    if failure == "wrong key":
        key = "vk-Other-Secret-77"
    elif failure == "settings 401":
        vendor.fail("settings", 401, "invalid vendor key " + VENDOR_KEY)  # a service that echoes it
    if failure != "usage 401":
        with pytest.raises(Exception) as info:
            agent_module.create_agent(key, "media", "PostgreSQL")
        watch.value(info.value)
        watch.value(info.value.args)
        watch.check()
        return
    vendor.fail("usage", 401, "invalid vendor key " + VENDOR_KEY)
    chat.add(reply_text(ANSWER))
    executor = agent_module.create_agent(key, "media", "PostgreSQL")
    try:
        watch.value(agent_module.run_agent(executor, key, "How many sales?"))
    except Exception as exc:  # a failing usage report may reach the caller
        watch.value(exc)
        watch.value(exc.args)
    watch.check()


@pytest.mark.parametrize("status", [401, 403, 500])
def test_model_refuses(agent_module, querydesk, sales, chat, vendor, capfd, status):
    watch = Watch(capfd, [OPENAI_KEY, VENDOR_KEY, sales.password])
    chat.add(reply_error(status, "Incorrect API key provided: sk-Secr*****"))
    executor = agent_module.create_agent(VENDOR_KEY, "media", "PostgreSQL")
    assert watch.value(agent_module.run_agent(executor, VENDOR_KEY, "How many sales?")) == "An error occurred"
    out = watch.output()
    assert f"Error code: {status}" in out
    assert vendor.usage_reports == []
    watch.check()


def test_local_mode_usage_file(agent_module, querydesk, code_env, sales, chat, capfd, tmp_path, monkeypatch):
    usage = tmp_path / "usage.jsonl"
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(usage))
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    watch = Watch(capfd, [OPENAI_KEY, VENDOR_KEY, sales.password])
    full_run(chat)
    executor = agent_module.create_agent(VENDOR_KEY, "media", "PostgreSQL")
    assert watch.value(agent_module.run_agent(executor, VENDOR_KEY, "How many sales?")) == ANSWER
    chat.add(reply_error(401, "bad key"))
    assert watch.value(agent_module.run_agent(executor, VENDOR_KEY, "Again?")) == "An error occurred"
    assert {r["authorization"] for r in chat.requests} == {"Bearer " + OPENAI_KEY}
    text = usage.read_text()
    reports = [json.loads(line) for line in text.splitlines()]
    assert [r["question"] for r in reports] == ["How many sales?"]
    watch.seen.append(text)
    watch.check()
