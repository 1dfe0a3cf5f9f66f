"""The cost of serving the tools over MCP, run by hand (never part of the test suite).

    python benchmarks/mcp_server.py [--rounds 200] [--clients 10]

1. Round trip of one SQL tool call (`SELECT 1` on PostgreSQL, the recommended settings on):
   `session.call_tool` over stdio to the installed brisova-mcp, against `tool.invoke` of
   `agent.tools_for` in this process; interleaved, medians and the median per-round ratio.
2. Start: from starting the command to the end of `initialize` over stdio (median of 5).
3. Memory: the server's resident set (VmRSS) on HTTP, idle and with `--clients` sessions open
   at once, each having made one SQL call.

Needs the mcp extra and the local PostgreSQL server; the database is a throw-away one of dbsetup.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import anyio
import httpx2
import mcp
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbsetup  # noqa: E402

COMMAND = os.path.join(os.path.dirname(sys.executable), "brisova-mcp")
TOOL = "ExecutePostgresSQLQuery"


def server_env(db):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "BRISOVA_"))}
    env.update(DB_ENGINE="PostgreSQL", DB_HOST=db.host, DB_PORT=str(db.port), DB_USER=db.user,
               DB_PASSWORD=db.password, DB_NAME=db.name, BRISOVA_ENV_PATH="/nonexistent")
    return env


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def round_trips(db, rounds):
    from brisova_ai_sdk import agent, querydesk, settings
    settings.use_recommended()
    database = querydesk.Database("PostgreSQL", db.name, db.user, db.password, db.host, db.port)
    tool = next(t for t in agent.tools_for(database, "/tmp") if t.name == TOOL)
    params = mcp.StdioServerParameters(command=COMMAND, args=[], env=server_env(db))

    async def main():
        over_mcp, in_process = [], []
        async with stdio_client(params, errlog=open(os.devnull, "w")) as (read, write):
            async with mcp.ClientSession(read, write) as session:
                await session.initialize()
                for _ in range(10):  # warm both
                    await session.call_tool(TOOL, {"sql_query": "SELECT 1"})
                    tool.invoke({"sql_query": "SELECT 1"})
                for _ in range(rounds):
                    start = time.perf_counter()
                    await session.call_tool(TOOL, {"sql_query": "SELECT 1"})
                    over_mcp.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    tool.invoke({"sql_query": "SELECT 1"})
                    in_process.append(time.perf_counter() - start)
        return over_mcp, in_process

    return anyio.run(main)


def start_times(db, count=5):
    params = mcp.StdioServerParameters(command=COMMAND, args=[], env=server_env(db))

    async def once():
        start = time.perf_counter()
        async with stdio_client(params, errlog=open(os.devnull, "w")) as (read, write):
            async with mcp.ClientSession(read, write) as session:
                await session.initialize()
                return time.perf_counter() - start

    return [anyio.run(once) for _ in range(count)]


def memory(db, clients):
    port = 18765
    proc = subprocess.Popen([COMMAND, "--transport", "http", "--listen-port", str(port)], env=server_env(db),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        token = url = None
        while url is None:
            line = proc.stderr.readline()
            if not line:
                raise SystemExit("the server ended")
            if m := re.search(r"bearer token \(shown once\): (\S+)$", line):
                token = m.group(1)
            if m := re.search(r"serving MCP on (http://\S+)$", line):
                url = m.group(1)
        time.sleep(0.5)
        idle = rss_kib(proc.pid)
        result = {}

        async def client(ready, done):
            async with httpx2.AsyncClient(headers={"Authorization": "Bearer " + token}, timeout=60) as http:
                async with streamable_http_client(url, http_client=http) as streams:
                    async with mcp.ClientSession(streams[0], streams[1]) as session:
                        await session.initialize()
                        await session.call_tool(TOOL, {"sql_query": "SELECT 1"})
                        ready.append(1)
                        await done.wait()

        async def main():
            ready, done = [], anyio.Event()
            async with anyio.create_task_group() as tg:
                for _ in range(clients):
                    tg.start_soon(client, ready, done)
                while len(ready) < clients:
                    await anyio.sleep(0.05)
                await anyio.sleep(0.5)
                result["busy"] = rss_kib(proc.pid)
                done.set()

        anyio.run(main)
        return idle, result["busy"]
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--clients", type=int, default=10)
    options = parser.parse_args()
    db = dbsetup.create("PostgreSQL")
    try:
        over_mcp, in_process = round_trips(db, options.rounds)
        ratios = [a / b for a, b in zip(over_mcp, in_process)]
        print("SQL call round trip: MCP stdio %.3f ms, tools_for in-process %.3f ms, ratio %.2fx (median per round)"
              % (statistics.median(over_mcp) * 1e3, statistics.median(in_process) * 1e3, statistics.median(ratios)))
        starts = start_times(db)
        print("start to initialized over stdio: median %.0f ms (min %.0f, max %.0f)"
              % (statistics.median(starts) * 1e3, min(starts) * 1e3, max(starts) * 1e3))
        idle, busy = memory(db, options.clients)
        print("HTTP server memory: idle %.1f MiB, with %d sessions %.1f MiB" % (idle / 1024, options.clients,
                                                                             busy / 1024))
    finally:
        dbsetup.drop(db)


if __name__ == "__main__":
    main()
