"""Shared pieces of the agent tests: the local model and vendor services, clean
settings, database settings that are put back, and readers of what the model
was sent."""

import socket
import sys
import threading
import types
import warnings
from contextlib import closing

import pytest

from fixtures.openai_stub import ChatStub, KeyedChatStub
from fixtures.vendor_stub import VendorStub

VENDOR_KEY = "vk-agent-3c9e1f"
OPENAI_KEY = "sk-stub-agent-81b2"
MODEL = "gpt-4o-mini"
TEMPERATURE = 0.25
SETTINGS = {"model_name": MODEL, "temperature": TEMPERATURE, "api_key": OPENAI_KEY}

# Published price of gpt-4o-mini in US dollars per token: input 0.15, output 0.60 per million.
PROMPT_PRICE, COMPLETION_PRICE = 0.15e-6, 0.60e-6

RUN_ERROR_PREFIX = "An error occurred when running the agent: "
USAGE_ERROR_PREFIX = "An error occurred while reporting usage: "

# Read by the vendor client, the OpenAI client or the framework's tracing.
ENV_SETTINGS = ("BRISOVA_API_URL", "BRISOVA_API_TIMEOUT", "BRISOVA_USAGE_FILE", "OPENAI_API_KEY",
                "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE", "OPENAI_API_BASE", "OPENAI_BASE_URL",
                "OPENAI_ORGANIZATION", "OPENAI_PROXY", "LANGCHAIN_TRACING_V2", "LANGCHAIN_TRACING",
                "LANGSMITH_TRACING", "LANGCHAIN_API_KEY", "LANGSMITH_API_KEY")
DB_SETTINGS = ("db_name", "db_user", "db_password", "db_host", "db_port")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV_SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def agent_module():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the framework's notice about its pydantic_v1 shim
        import brisova_ai_sdk.agent as agent
    return agent


@pytest.fixture
def chat(monkeypatch):
    """The model service; tests script it with chat.add(...)."""
    with ChatStub() as stub:
        monkeypatch.setenv("OPENAI_API_BASE", stub.base_url)
        yield stub


@pytest.fixture
def keyed_chat(monkeypatch):
    """The model service keyed by question, so that questions may run at once."""
    with KeyedChatStub() as stub:
        monkeypatch.setenv("OPENAI_API_BASE", stub.base_url)
        yield stub


@pytest.fixture
def vendor(monkeypatch):
    """The vendor service with SETTINGS; `vendor.settings` may be replaced before create_agent."""
    with VendorStub(vendor_key=VENDOR_KEY, settings=SETTINGS) as stub:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        yield stub


@pytest.fixture
def querydesk():
    """The database module; its five settings are put back after the test."""
    import brisova_ai_sdk.querydesk as module
    saved = {name: getattr(module, name) for name in DB_SETTINGS}
    yield module
    for name, value in saved.items():
        setattr(module, name, value)


@pytest.fixture
def use_pg(pg_db, querydesk):
    querydesk.set_database_config(pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port)
    return pg_db


@pytest.fixture
def use_mysql(mysql_db, querydesk):
    querydesk.set_database_config(mysql_db.name, mysql_db.user, mysql_db.password, mysql_db.host, mysql_db.port)
    return mysql_db


class ConnectionCounter:
    """A TCP port that accepts and counts connections, then drops them."""

    def __init__(self):
        self.count = 0
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.05)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self._sock.getsockname()[1]

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            self.count += 1
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


@pytest.fixture
def db_listener(querydesk):
    """Database settings that point at a port counting every connection made to it."""
    counter = ConnectionCounter()
    querydesk.set_database_config("nodb", "nouser", "nopassword", "127.0.0.1", counter.port)
    yield counter
    counter.close()


def run_sql(db, *statements):
    """Run statements as the test login and commit, so the agent's login owns what they make."""
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
        conn.commit()


@pytest.fixture
def make_sales(request):
    """Creates the table `sales` (id, region, amount) with four rows in a test database."""
    def make(db):
        varchar = "text" if db.engine == "PostgreSQL" else "varchar(20)"
        run_sql(db, f"CREATE TABLE sales (id integer PRIMARY KEY, region {varchar}, amount integer)",
                "INSERT INTO sales VALUES (1, 'north', 120), (2, 'south', 80), (3, 'east', 95), (4, 'west', 40)")
    return make


def messages(model_request):
    return model_request["body"]["messages"]


def system_text(model_request):
    first = messages(model_request)[0]
    assert first["role"] == "system"
    return first["content"]


def last_tool_result(model_request):
    last = messages(model_request)[-1]
    assert last["role"] == "tool"
    return last["content"]


def tool_call_ids(model_request):
    """Ids of the tool calls the model's replies made, as sent back in this request."""
    return [call["id"] for m in messages(model_request) if m["role"] == "assistant"
            for call in m.get("tool_calls") or []]


def usage_cost(token_pairs):
    """Cost of gpt-4o-mini for (prompt tokens, completion tokens) of each model call."""
    return sum(p * PROMPT_PRICE + c * COMPLETION_PRICE for p, c in token_pairs)


def lines_starting(text, prefix):
    """Printed lines that start with `prefix`; the executor's verbose output may stand before
    them on the same line, since it does not always end its own lines."""
    return [line[line.index(prefix):] for line in text.splitlines() if prefix in line]


@pytest.fixture
def wire():
    """The constants and readers above, for the test files (a conftest is not imported by name)."""
    names = ("VENDOR_KEY", "OPENAI_KEY", "MODEL", "TEMPERATURE", "SETTINGS", "RUN_ERROR_PREFIX",
             "USAGE_ERROR_PREFIX", "messages", "system_text", "last_tool_result", "tool_call_ids", "usage_cost",
             "lines_starting")
    return types.SimpleNamespace(**{name: globals()[name] for name in names})


@pytest.fixture
def host_python(codedesk_state):
    """The code tool runs code with this test run's own interpreter (no packages needed)."""
    import brisova_ai_sdk.codedesk as codedesk
    codedesk_state.setattr(codedesk, "python_executable", sys.executable)
