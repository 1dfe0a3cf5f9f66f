"""brisova-mcp, the installed MCP server of one database, driven by the protocol library's own
client: over standard input/output (the command started as a desktop client starts it) and over
streamable HTTP with its bearer token. Tools on MariaDB, PostgreSQL and the SQL Server stand-in,
refusals and bounds as tool errors, charts as images, cancellation and vanished clients that
leave nothing running on the database server, and hostile arguments."""

import base64
import json
import os
import random
import re
import select
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from contextlib import closing

import pytest

mcp = pytest.importorskip("mcp", reason="the mcp extra is not installed in this environment")
import anyio  # noqa: E402  (comes with mcp)
from mcp.client.stdio import stdio_client  # noqa: E402

from db_activity import database_of, make_facts, running, wait_until  # noqa: E402

COMMAND = os.path.join(os.path.dirname(sys.executable), "brisova-mcp")
SQL_TOOL = {"PostgreSQL": "ExecutePostgresSQLQuery", "MySQL": "ExecuteSQLQuery", "MsSQL": "ExecuteMsSQLQuery"}
SCHEMA_TOOL = {"PostgreSQL": "GetPostgresDatabaseSchema", "MySQL": "GetDatabaseSchema", "MsSQL": "GetMsSQLDatabaseSchema"}
SLEEP = {"PostgreSQL": "SELECT pg_sleep(60)", "MySQL": "SELECT SLEEP(60)"}
MANY_ROWS = {"PostgreSQL": "SELECT generate_series(1, 500) AS n",
             "MySQL": "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 500) SELECT n FROM s"}
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
MODEL_VARIABLES = ("OPENAI_API_KEY", "OPENAI_API_BASE", "OPENAI_BASE_URL", "BRISOVA_API_URL", "BRISOVA_API_KEY",
                   "BRISOVA_MCP_TOKEN", "BRISOVA_SANDBOX_CODE")


def field(result, snake, camel):
    """A result field under the 2.x (snake_case) or the 1.x (camelCase) name."""
    return getattr(result, snake) if hasattr(result, snake) else getattr(result, camel)


def is_error(result):
    return field(result, "is_error", "isError")


def structured(result):
    return field(result, "structured_content", "structuredContent")


def text_of(result):
    return "".join(c.text for c in result.content if c.type == "text")


def marker_count(db):
    with closing(db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM facts")
        return cur.fetchone()[0]


async def async_wait_until(condition, seconds=15.0):
    deadline = time.monotonic() + seconds
    while not await anyio.to_thread.run_sync(condition):
        if time.monotonic() > deadline:
            return False
        await anyio.sleep(0.05)
    return True


async def call_then_cancel(session, tool, arguments, started, seconds=30.0):
    """Calls `tool` and cancels the call once `started()` holds (the client then sends
    notifications/cancelled): {"started": whether it did, "finished": present if the call ended first}."""
    seen = {}
    async with anyio.create_task_group() as tg:
        async def call():
            with anyio.CancelScope() as scope:
                seen["scope"] = scope
                await session.call_tool(tool, arguments)
                seen["finished"] = True
        tg.start_soon(call)
        seen["started"] = await async_wait_until(started, seconds)
        seen.pop("scope").cancel()
    return seen


@pytest.fixture
def server_env(tmp_path):
    """The command's environment for a database: fn(db, **more) -> dict; the code environment is
    this interpreter, the media folder tmp_path/media."""
    env_path = tmp_path / "code-env"
    (env_path / "bin").mkdir(parents=True)
    (env_path / "bin" / "python").symlink_to(sys.executable)

    def make(db, **more):
        env = {k: v for k, v in os.environ.items() if k not in MODEL_VARIABLES}
        env.update(DB_ENGINE=db.engine, DB_HOST=db.host, DB_PORT=str(db.port), DB_USER=db.user,
                   DB_PASSWORD=db.password, DB_NAME=db.name, BRISOVA_ENV_PATH=str(env_path),
                   BRISOVA_MEDIA_PATH=str(tmp_path / "media"))
        env.update(more)
        return env
    return make


def stdio_params(env, *args, cwd):
    return mcp.StdioServerParameters(command=COMMAND, args=list(args), env=env, cwd=str(cwd))


def run_stdio(env, cwd, body, *args):
    """Runs `await body(session)` in an initialized stdio session with the installed command."""
    async def main():
        async with stdio_client(stdio_params(env, *args, cwd=cwd)) as (read, write):
            async with mcp.ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)
    return anyio.run(main)


# --- one session, every tool -------------------------------------------------------------------


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_a_stdio_session_on_each_engine(engine, pg_db, mysql_db, server_env, tmp_path):
    db = {"PostgreSQL": pg_db, "MySQL": mysql_db}[engine]
    marker = "m-%08x" % random.getrandbits(32)
    make_facts(db, marker)
    code = ("import os\nopen(os.path.join(%r, 'chart.png'), 'wb').write(%r)\nprint('saved')"
            % (str(tmp_path / "media"), PNG))

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        out = {"tools": tools}
        out["schema"] = await session.call_tool(SCHEMA_TOOL[engine], {"tables": ["facts"]})
        out["sql"] = await session.call_tool(SQL_TOOL[engine], {"sql_query": "SELECT marker FROM facts"})
        out["write"] = await session.call_tool(SQL_TOOL[engine], {"sql_query": "DELETE FROM facts"})
        out["many"] = await session.call_tool(SQL_TOOL[engine], {"sql_query": MANY_ROWS[engine]})
        out["code"] = await session.call_tool("ExecutePythonCode", {"code": code})
        out["unknown"] = await session.call_tool("DropEverything", {})
        return out

    out = run_stdio(server_env(db), tmp_path, body)
    tools = out["tools"]
    assert set(tools) == {SCHEMA_TOOL[engine], SQL_TOOL[engine], "ExecutePythonCode"}
    schema_args = field(tools[SCHEMA_TOOL[engine]], "input_schema", "inputSchema")["properties"]
    assert {"tables", "pattern", "offset"} <= set(schema_args)
    assert "read-only session" in tools[SQL_TOOL[engine]].description
    assert "confined by the kernel" in tools["ExecutePythonCode"].description

    assert not is_error(out["schema"]) and "marker" in text_of(out["schema"])
    sql = out["sql"]
    assert not is_error(sql) and marker in text_of(sql)
    assert structured(sql)["rows"] == [[marker]] and structured(sql)["truncated"] is False

    assert is_error(out["write"]) and structured(out["write"])["failed"] is True
    assert marker_count(db) == 1  # refused by the read-only session

    many = structured(out["many"])
    assert (len(many["rows"]), many["truncated"]) == (100, True)
    assert text_of(out["many"]).startswith("[Result cut: more than 100 rows")
    assert many["rows"][:2] == [[1], [2]]
    assert len(json.dumps(many["rows"])) <= 20000

    chart = out["code"]
    assert not is_error(chart) and "saved" in text_of(chart)
    (image,) = [c for c in chart.content if c.type == "image"]
    assert (field(image, "mime_type", "mimeType"), base64.b64decode(image.data)) == ("image/png", PNG)
    assert [f["path"] for f in structured(chart)["files"]] == [str(tmp_path / "media" / "chart.png")]

    assert is_error(out["unknown"]) and "no such tool" in text_of(out["unknown"])

    # each text is the very one the agent's model reads from the same tool
    from brisova_ai_sdk import agent, querydesk, settings
    settings.use_recommended()
    tools = {t.name: t for t in agent.tools_for(database_of(querydesk, db), str(tmp_path / "media"))}
    for key, arguments in (("sql", "SELECT marker FROM facts"), ("many", MANY_ROWS[engine]),
                           ("write", "DELETE FROM facts")):
        assert text_of(out[key]) == tools[SQL_TOOL[engine]].invoke({"sql_query": arguments}), key
    assert text_of(out["schema"]) == tools[SCHEMA_TOOL[engine]].invoke({"tables": ["facts"]})


def test_the_sql_tool_on_the_sql_server_stand_in(mssql_db, server_env, tmp_path):
    mssql_db.run_sql("CREATE TABLE facts (marker varchar(40)); INSERT INTO facts VALUES ('south');")

    async def body(session):
        names = {t.name for t in (await session.list_tools()).tools}
        return names, await session.call_tool("ExecuteMsSQLQuery", {"sql_query": "SELECT marker FROM facts"})

    names, result = run_stdio(server_env(mssql_db), tmp_path, body)
    assert {"GetMsSQLDatabaseSchema", "ExecuteMsSQLQuery"} <= names
    assert not is_error(result) and "south" in text_of(result)
    assert structured(result)["rows"] == [["south"]]


def test_hostile_arguments_are_tool_errors(pg_db, server_env, tmp_path):
    make_facts(pg_db, "north")
    password = pg_db.password

    async def body(session):
        calls = [
            (SCHEMA_TOOL["PostgreSQL"], {"tables": ["t%d" % i for i in range(200000)]}),
            (SCHEMA_TOOL["PostgreSQL"], {"tables": 5, "offset": "x"}),
            (SQL_TOOL["PostgreSQL"], {"sql_query": "SELECT 'a\x00b'"}),
            (SQL_TOOL["PostgreSQL"], {"sql_query": ["not", "a", "text"]}),
            (SQL_TOOL["PostgreSQL"], {}),
            ("ExecutePythonCode", {"code": "\x00"}),
        ]
        results = []
        for name, arguments in calls:
            results.append(await session.call_tool(name, arguments))
        after = await session.call_tool(SQL_TOOL["PostgreSQL"], {"sql_query": "SELECT marker FROM facts"})
        return results, after

    results, after = run_stdio(server_env(pg_db), tmp_path, body)
    huge, wrong_types, nul, listed, missing, nul_code = results
    assert not is_error(huge) and text_of(huge).startswith("[No table named: t0, t1, t2")
    assert len(text_of(huge)) <= 20000
    for result in (wrong_types, listed, missing):
        assert is_error(result) and text_of(result).startswith("Error: the tool's arguments are not valid")
    assert is_error(nul) and "NUL character" in text_of(nul)
    assert is_error(nul_code) and "null bytes" in text_of(nul_code)
    for result in results:
        assert password not in text_of(result) + json.dumps(structured(result))
    assert not is_error(after) and "north" in text_of(after)  # the server lives on


def test_text_that_is_not_utf8_or_not_json(pg_db, server_env, tmp_path):
    """Bytes no client library would send: invalid UTF-8, a lone surrogate, a line that is not JSON."""
    proc = start_raw(server_env(pg_db), tmp_path)
    try:
        call = '{"jsonrpc": "2.0", "id": %d, "method": "tools/call", "params": {"name": "ExecutePostgresSQLQuery", ' \
               '"arguments": {"sql_query": "SELECT \'%s\'"}}}\n'
        proc.stdin.write((call % (3, "x")).encode().replace(b"x'", b"\xff\xfe\xc3'"))
        proc.stdin.write((call % (4, "\\ud800")).encode())
        proc.stdin.write(b"{not json\n")
        proc.stdin.write((call % (5, "after")).encode())
        proc.stdin.flush()
        invalid, surrogate, after = read_reply(proc, 3), read_reply(proc, 4), read_reply(proc, 5)
    finally:
        stop_raw(proc)
    for reply in (invalid, surrogate):  # an answer each, a tool result or a request error, never a crash
        assert "result" in reply or "error" in reply
    assert "\ufffd" in json.dumps(invalid, ensure_ascii=False) or invalid.get("result", {}).get("isError")
    assert after["result"].get("isError") is not True and "after" in after["result"]["content"][0]["text"]


# --- cancellation and vanished clients ----------------------------------------------------------


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_a_cancel_stops_the_statement_on_the_server(engine, pg_db, mysql_db, server_env, tmp_path):
    db = {"PostgreSQL": pg_db, "MySQL": mysql_db}[engine]

    async def body(session):
        seen = await call_then_cancel(session, SQL_TOOL[engine], {"sql_query": SLEEP[engine]},
                                      lambda: running(db, SLEEP[engine]))
        seen["stopped"] = await async_wait_until(lambda: not running(db, SLEEP[engine]))
        seen["after"] = await session.call_tool(SQL_TOOL[engine], {"sql_query": "SELECT 7"})
        return seen

    seen = run_stdio(server_env(db), tmp_path, body)
    assert seen["started"] and "finished" not in seen
    assert seen["stopped"], "the statement still runs after the cancel"
    assert not is_error(seen["after"]) and "7" in text_of(seen["after"])


def test_a_cancel_kills_the_running_program(pg_db, server_env, tmp_path):
    ticks = tmp_path / "media" / "ticks"
    code = ("import time\nwhile True:\n    open(%r, 'a').write('x')\n    time.sleep(0.05)\n" % str(ticks))

    def size():
        return ticks.stat().st_size if ticks.exists() else 0

    async def body(session):
        seen = await call_then_cancel(session, "ExecutePythonCode", {"code": code}, lambda: size() > 0)
        await anyio.sleep(1)  # the kill is within 50 ms
        first = size()
        await anyio.sleep(1)
        seen["still"] = size() - first
        return seen

    # Without the disk bound, the program's file reaches the media folder as it is written.
    seen = run_stdio(server_env(pg_db), tmp_path, body, "--off", "sandbox_disk_mib")
    assert seen["started"] and "finished" not in seen
    assert seen["still"] == 0, "the program runs on after the cancel"


def jsonrpc(pipe, message):
    pipe.write((json.dumps(message) + "\n").encode())
    pipe.flush()


def read_reply(proc, want_id, seconds=30.0):
    """The reply `want_id` of the raw client's server; replies to other requests are kept for later."""
    replies = proc.__dict__.setdefault("replies", {})
    deadline = time.monotonic() + seconds
    while want_id not in replies and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        proc.__dict__["pending"] = proc.__dict__.get("pending", b"") + chunk
        while b"\n" in proc.pending:
            line, proc.pending = proc.pending.split(b"\n", 1)
            message = json.loads(line)
            replies[message.get("id")] = message
    if want_id in replies:
        return replies.pop(want_id)
    raise AssertionError("no reply %r; the server said: %s" % (
        want_id, proc.stderr.read().decode(errors="replace") if proc.poll() is not None else "(still running)"))


def start_raw(env, cwd):
    """The command with a client of raw JSON lines, initialized."""
    proc = subprocess.Popen([COMMAND], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=str(cwd))
    jsonrpc(proc.stdin, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "raw", "version": "0"}}})
    assert "result" in read_reply(proc, 1)
    jsonrpc(proc.stdin, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    return proc


def stop_raw(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        try:
            pipe.close()
        except OSError:
            pass


@pytest.mark.parametrize("engine, ending", [("PostgreSQL", "input closed"), ("MySQL", "input closed"),
                                            ("PostgreSQL", "SIGTERM")])
def test_a_vanished_client_leaves_nothing_running(engine, ending, pg_db, mysql_db, server_env, tmp_path):
    db = {"PostgreSQL": pg_db, "MySQL": mysql_db}[engine]
    proc = start_raw(server_env(db), tmp_path)
    try:
        jsonrpc(proc.stdin, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                             "params": {"name": SQL_TOOL[engine], "arguments": {"sql_query": SLEEP[engine]}}})
        assert wait_until(lambda: running(db, SLEEP[engine]), 20), "the statement never started"
        if ending == "SIGTERM":
            proc.terminate()
        else:
            proc.stdin.close()  # the client is gone
        proc.wait(timeout=20)
        assert wait_until(lambda: not running(db, SLEEP[engine])), "the statement outlived its client"
    finally:
        stop_raw(proc)


# --- settings, the missing extra ---------------------------------------------------------------


def test_a_password_too_short_to_guard_anything_garbles_no_text(pg_db, server_env, tmp_path):
    # Masking "ab" (or an empty password) everywhere would turn "Established" into "Est***lished".
    def set_password(password):
        with closing(pg_db.admin_connect()) as conn, conn.cursor() as cur:
            cur.execute('ALTER ROLE "%s" PASSWORD %%s' % pg_db.user, (password,))

    async def body(session):
        return text_of(await session.call_tool(SQL_TOOL["PostgreSQL"], {"sql_query": "SELECT 'abcAB' AS x"}))

    errlog = tmp_path / "stderr.txt"
    set_password("ab")  # the fixture's login serves this worker's other tests: given back below
    try:
        with open(errlog, "w") as err:
            async def main():
                async with stdio_client(stdio_params(server_env(pg_db, DB_PASSWORD="ab"), cwd=tmp_path),
                                        errlog=err) as (read, write):
                    async with mcp.ClientSession(read, write) as session:
                        await session.initialize()
                        return await body(session)
            read = anyio.run(main)
    finally:
        set_password(pg_db.password)
    assert "abcAB" in read and "***" not in read
    assert "Connection Established" in errlog.read_text()


def test_a_setting_turned_off_is_said_and_described(pg_db, server_env, tmp_path):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return tools[SQL_TOOL["PostgreSQL"]].description

    env = server_env(pg_db)
    errlog = tmp_path / "stderr.txt"
    with open(errlog, "w") as err:
        async def main():
            params = stdio_params(env, "--off", "read_only", cwd=tmp_path)
            async with stdio_client(params, errlog=err) as (read, write):
                async with mcp.ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)
        description = anyio.run(main)
    assert "NO read-only session" in description
    logged = errlog.read_text()
    assert "the recommended setting read_only is OFF (False)" in logged
    assert pg_db.password not in logged

    shown = subprocess.run([COMMAND, "--help"], env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0 and shown.stdout.startswith("usage: brisova-mcp ") and "--transport" in shown.stdout

    bad = subprocess.run([COMMAND, "--off", "everything"], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode == 2 and "--off: 'everything' is none of the recommended settings" in bad.stderr


def test_without_the_extra_one_line_says_how_to_install_it(pg_db, server_env, tmp_path):
    blocked = tmp_path / "blocked" / "mcp"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('mcp is not installed')\n")
    env = server_env(pg_db, PYTHONPATH=str(blocked.parent))
    done = subprocess.run([COMMAND], env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == ("brisova-mcp: the MCP server needs the optional package mcp: "
                           "pip install 'brisova_ai_sdk[mcp]'\n")


# --- streamable HTTP ---------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def http_server(pg_db, server_env, tmp_path):
    """brisova-mcp on HTTP for pg_db: (url, token, process); the token is the generated one."""
    make_facts(pg_db, "north")
    port = free_port()
    proc = subprocess.Popen([COMMAND, "--transport", "http", "--listen-port", str(port)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=server_env(pg_db),
                            cwd=str(tmp_path), text=True)
    lines = []
    try:
        deadline = time.monotonic() + 60
        url = token = None
        while url is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            lines.append(line)
            if m := re.search(r"bearer token \(shown once\): (\S+)$", line):
                token = m.group(1)
            if m := re.search(r"serving MCP on (http://\S+)$", line):
                url = m.group(1)
        assert url and token, "".join(lines)
        yield url, token, proc, lines
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def status_of(url, headers):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "raw", "version": "0"}}}).encode()
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream", **headers})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def test_http_needs_the_token_on_every_request(http_server):
    url, token, _, lines = http_server
    assert url.startswith("http://127.0.0.1:")
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": token},
                    {"Authorization": "Bearer " + token + "x"}, {"Authorization": "Basic " + token}):
        assert status_of(url, headers) == 401, headers
    get = urllib.request.Request(url.rsplit("/", 1)[0] + "/anything")
    with pytest.raises(urllib.error.HTTPError) as raised:
        urllib.request.urlopen(get, timeout=20)
    assert raised.value.code == 401
    assert status_of(url, {"Authorization": "Bearer " + token}) == 200
    assert sum(token in line for line in lines) == 1  # printed once


def test_several_http_clients_at_once(http_server):
    import httpx2
    from mcp.client.streamable_http import streamable_http_client
    url, token, _, _ = http_server

    async def one(i, results):
        async with httpx2.AsyncClient(headers={"Authorization": "Bearer " + token}, timeout=60) as http:
            async with streamable_http_client(url, http_client=http) as streams:
                async with mcp.ClientSession(streams[0], streams[1]) as session:
                    await session.initialize()
                    names = {t.name for t in (await session.list_tools()).tools}
                    result = await session.call_tool(SQL_TOOL["PostgreSQL"],
                                                     {"sql_query": "SELECT marker, %d AS i FROM facts" % i})
                    results[i] = (names, result)

    async def main():
        results = {}
        async with anyio.create_task_group() as tg:
            for i in range(4):
                tg.start_soon(one, i, results)
        return results

    results = anyio.run(main)
    for i, (names, result) in results.items():
        assert SQL_TOOL["PostgreSQL"] in names
        assert not is_error(result) and structured(result)["rows"] == [["north", i]]


@pytest.mark.parametrize("ending", ["cancel", "disconnect"])
def test_an_http_call_cancelled_or_abandoned_stops_its_statement(http_server, pg_db, ending):
    import httpx2
    from mcp.client.streamable_http import streamable_http_client
    url, token, _, _ = http_server

    async def main():
        seen = {}
        async with anyio.create_task_group() as tg:
            async def slow():
                with anyio.CancelScope() as scope:
                    seen["scope"] = scope
                    async with httpx2.AsyncClient(headers={"Authorization": "Bearer " + token}, timeout=90) as http:
                        async with streamable_http_client(url, http_client=http) as streams:
                            async with mcp.ClientSession(streams[0], streams[1]) as session:
                                await session.initialize()
                                if ending == "cancel":
                                    with anyio.CancelScope() as call_scope:
                                        seen["call"] = call_scope
                                        await session.call_tool(SQL_TOOL["PostgreSQL"], {"sql_query": SLEEP["PostgreSQL"]})
                                    seen["after"] = await session.call_tool(SQL_TOOL["PostgreSQL"],
                                                                            {"sql_query": "SELECT 7"})
                                else:
                                    await session.call_tool(SQL_TOOL["PostgreSQL"], {"sql_query": SLEEP["PostgreSQL"]})
            tg.start_soon(slow)
            seen["started"] = await async_wait_until(lambda: running(pg_db, SLEEP["PostgreSQL"]), 20)
            if ending == "cancel":
                seen["call"].cancel()  # notifications/cancelled, the session lives on
                await async_wait_until(lambda: "after" in seen, 30)
            seen["scope"].cancel()  # the client goes away: its connections are closed
        seen["stopped"] = await async_wait_until(lambda: not running(pg_db, SLEEP["PostgreSQL"]), 20)
        return seen

    seen = anyio.run(main)
    assert seen["started"]
    assert seen["stopped"], "the statement still runs"
    if ending == "cancel":
        assert not is_error(seen["after"]) and "7" in text_of(seen["after"])


def test_the_ask_tool_with_a_model(pg_db, server_env, tmp_path):
    from brisova_ai_sdk import testing
    make_facts(pg_db, "north")
    question = "What is the marker?"
    script = {question: [testing.tool_call(SQL_TOOL["PostgreSQL"], sql_query="SELECT marker FROM facts"),
                         testing.final_answer("north", sql_queries=["SELECT marker FROM facts"])]}
    with testing.ChatModel(script) as model:
        env = server_env(pg_db, OPENAI_API_KEY="sk-stub-mcp-5f1e2d3c4b", OPENAI_API_BASE=model.base_url)

        async def body(session):
            names = {t.name for t in (await session.list_tools()).tools}
            return names, await session.call_tool("ask", {"question": question}), await session.call_tool("ask", {})

        names, result, empty = run_stdio(env, tmp_path, body)
    assert "ask" in names
    assert not is_error(result)
    record = structured(result)
    assert json.loads(text_of(result))["answer"] == "north" and record["answer"]["answer"] == "north"
    (step,) = record["steps"]
    assert (step["tool"], step["rows"], step["failed"]) == (SQL_TOOL["PostgreSQL"], [["north"]], False)
    assert "sk-stub-mcp-5f1e2d3c4b" not in json.dumps(record) + text_of(result)
    assert is_error(empty)
