"""The demo's replayed model conversation: the replay service on its own, and the whole demo
(examples/demo.py) run through the real agent against the sample database."""

import json
import os
import subprocess
import sys
import urllib.request
from contextlib import closing

import pytest

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
RECORDING = os.path.join(EXAMPLES, "replay", "monthly_revenue.json")
sys.path.insert(0, EXAMPLES)
from replay_server import ReplayServer, load_recording  # noqa: E402

QUESTION = "How did monthly revenue develop over the last 12 months? Draw a chart."
ROWS = [["2025-01", 1000.0], ["2025-02", 2000.0], ["2025-03", 3000.0], ["2025-04", 4500.0]]
CHART = "/srv/shop/media/monthly_revenue.png"
MODEL_SETTINGS = ("BRISOVA_API_URL", "BRISOVA_API_KEY", "BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_API_BASE",
                  "OPENAI_BASE_URL", "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE")


class Conversation:
    """Plays the agent's side against the replay service: sends the messages so far, keeps the replies."""

    def __init__(self, server, question=QUESTION):
        self.server = server
        self.messages = [{"role": "system", "content": "You are a very powerful and honest assistant"},
                         {"role": "user", "content": question}]

    def ask(self):
        body = json.dumps({"model": "gpt-4o-mini", "messages": self.messages}).encode()
        request = urllib.request.Request(self.server.base_url + "/chat/completions", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            message = json.load(response)["choices"][0]["message"]
        self.messages.append(message)
        return message

    def tool_call(self):
        """(name, arguments) of the one tool call of the next reply."""
        calls = self.ask()["tool_calls"]
        assert len(calls) == 1
        return calls[0]["function"]["name"], json.loads(calls[0]["function"]["arguments"])

    def answer(self):
        message = self.ask()
        assert "tool_calls" not in message
        return json.loads(message["content"])

    def result(self, content):
        """The result of the last reply's tool call, as the agent sends it back."""
        call_id = self.messages[-1]["tool_calls"][0]["id"]
        self.messages.append({"role": "tool", "tool_call_id": call_id, "content": content})


@pytest.fixture
def recording():
    return load_recording(RECORDING)


# engine: (schema tool, SQL tool, the SQL rows as the engine's driver gives them)
ENGINES = {
    "PostgreSQL": ("GetPostgresDatabaseSchema", "ExecutePostgresSQLQuery", ROWS),
    "MySQL": ("GetDatabaseSchema", "ExecuteSQLQuery", [{"month": m, "revenue": r} for m, r in ROWS]),
}


@pytest.fixture(params=list(ENGINES))
def engine(request):
    return request.param


@pytest.fixture
def conversation(recording, engine):
    with ReplayServer(recording, engine) as server:
        yield Conversation(server)


def sql_of(recording, engine="PostgreSQL"):
    return "\n".join(recording["replies"][1]["by_engine"][engine]["tool_calls"][0][1]["sql_query"])


def to_sql_step(conversation):
    schema_tool = ENGINES[conversation.server.engine][0]
    assert conversation.tool_call() == (schema_tool, {})
    conversation.result('{"orders": [{"name": "order_id", "type": "integer"}]}')
    return conversation.tool_call()


def test_replay_fills_the_chart_code_and_the_answer_from_the_tool_results(conversation, recording, engine):
    _, sql_tool, rows = ENGINES[engine]
    assert to_sql_step(conversation) == (sql_tool, {"sql_query": sql_of(recording, engine)})
    conversation.result(json.dumps(rows))
    name, arguments = conversation.tool_call()
    assert name == "ExecutePythonCode"
    code = arguments["code"].splitlines()
    assert 'months = ["2025-01", "2025-02", "2025-03", "2025-04"]' in code
    assert "revenue = [1000.0, 2000.0, 3000.0, 4500.0]" in code
    assert "${" not in arguments["code"]
    compile(arguments["code"], "chart.py", "exec")
    conversation.result(CHART + "\n")
    assert conversation.answer() == {
        "answer": "Over the 4 complete months from January 2025 to April 2025, monthly revenue (orders neither "
                  "cancelled nor returned) grew by 150.0%: the last 2 months averaged 3,750.00 EUR a month "
                  "against 1,500.00 EUR in the first 2. It went from 1,000.00 EUR in January 2025 to 4,500.00 EUR "
                  "in April 2025. The best month was April 2025 with 4,500.00 EUR, the weakest January 2025 with "
                  "1,000.00 EUR; the whole period brought 10,500.00 EUR, 2,625.00 EUR a month on average. A line "
                  "chart of the monthly revenue was generated and saved at " + CHART + ".",
        "sql_queries": [sql_of(recording, engine)],
        "python-code": arguments["code"],
        "image_url": CHART,
    }
    assert conversation.server.remaining == 0


def test_replay_without_the_engine_refuses_to_start(recording):
    with pytest.raises(ValueError, match="the recording has no reply for the engine 'MsSQL'"):
        ReplayServer(recording, "MsSQL")


@pytest.mark.parametrize("sql_result, problem", [
    ("null", "the SQL query gave no monthly figures (its result was null)"),
    ("[]", "the SQL query found no orders in the last 12 months"),
    ('[["2025-01"]]', 'the SQL query gave no monthly figures (its result was [["2025-01"]])'),
])
def test_replay_answers_with_the_problem_when_the_query_gives_no_figures(conversation, sql_result, problem):
    to_sql_step(conversation)
    conversation.result(sql_result)
    assert conversation.answer() == {"answer": "An error occurred: %s. Please try again." % problem,
                                     "sql_queries": [], "python-code": "", "image_url": ""}


def test_replay_answers_with_the_problem_when_the_chart_code_fails(conversation):
    to_sql_step(conversation)
    conversation.result(json.dumps(ROWS))
    conversation.tool_call()
    conversation.result("An error occurred--: Traceback (most recent call last):\n"
                        "ModuleNotFoundError: No module named 'matplotlib'\n")
    assert conversation.answer()["answer"] == (
        "An error occurred: the chart code failed: Traceback (most recent call last):\n"
        "ModuleNotFoundError: No module named 'matplotlib'. Please try again.")


def test_replay_refuses_another_question(recording):
    with ReplayServer(recording) as server:
        answer = Conversation(server, "Which product sells best?").answer()
    assert answer == {
        "answer": 'This is a replay of a recorded conversation for the question "%s"; it cannot answer '
                  '"Which product sells best?". Configure a model service (OPENAI_API_KEY, or BRISOVA_API_URL) '
                  'to ask other questions.' % QUESTION,
        "sql_queries": [], "python-code": "", "image_url": ""}


def monthly_revenue(db, sql):
    with closing(db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute(sql)
        return cur.fetchall()


@pytest.mark.parametrize("db_fixture, argv, model, notice", [
    ("pg_db", [], {}, "No model service configured: replaying a recorded conversation from "),
    ("pg_db", ["--replay"], {"OPENAI_API_KEY": "sk-unused", "OPENAI_API_BASE": "http://127.0.0.1:9/v1"},
     "--replay given: replaying a recorded conversation from "),
    ("mysql_db", [], {}, "No model service configured: replaying a recorded conversation from "),
], ids=["no-model-service", "replay-option", "mysql"])
def test_demo_answers_with_a_chart_of_the_loaded_data(request, db_fixture, default_env, tmp_path, recording, argv,
                                                      model, notice):
    db = request.getfixturevalue(db_fixture)
    assert default_env.returncode == 0, default_env.stderr
    environ = {k: v for k, v in os.environ.items() if k not in MODEL_SETTINGS and not k.startswith("DB_")}
    environ.update(model, DB_ENGINE=db.engine, DB_PORT=str(db.port), DB_USER=db.user, DB_PASSWORD=db.password,
                   DB_NAME=db.name, BRISOVA_ENV_PATH=default_env.path)
    loaded = subprocess.run([sys.executable, os.path.join(EXAMPLES, "sample_db", "load.py"), "--engine",
                             db.engine.lower(), "--port", str(db.port), "--user", db.user, "--password",
                             db.password, "--database", db.name], capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "demo.py"), *argv], capture_output=True,
                          text=True, cwd=str(tmp_path), env=environ, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(notice)
    assert lines[1] == "Question: " + QUESTION
    chart = tmp_path / "media" / "monthly_revenue.png"
    assert lines[-3:] == ["Chart: %s" % chart, "(The model's side was the replay: 4 replies served.)",
                          "demo: OK: the chart file exists: %s" % chart]
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert chart.stat().st_size > 20000  # a drawn chart, not an empty canvas

    printed = done.stdout[done.stdout.rindex("\n{\n") + 1:done.stdout.rindex("\nChart: ")]
    answer = json.loads(printed)
    sql = sql_of(recording, db.engine)
    rows = monthly_revenue(db, sql)
    assert len(rows) == 12
    assert answer["image_url"] == str(chart)
    assert answer["sql_queries"] == [sql]
    assert "revenue = %s" % json.dumps([row[1] for row in rows]) in answer["python-code"].splitlines()
    assert "the whole period brought {:,.2f} EUR".format(sum(row[1] for row in rows)) in answer["answer"]
