"""The cost of the embedding API, run by hand (never part of the test suite).

    python benchmarks/embedding.py [--rounds 40] [--threads 8] [--questions 50] [--overhead-only]

1. Per-question overhead: `agent.ask` on an agent of `create_agent_for` (bound database, step
   record, log calls) against `agent.run_agent` on an agent of `create_agent` with the same
   database in the module variables, on the same script (one SQL call on PostgreSQL, then the
   answer), interleaved round by round; the median of the per-round ratios. Target: <= 1.05x.
2. Tracing: `agent.ask` with an OpenTelemetry tracer provider set (the SDK's, spans exported
   synchronously to memory: a question span, two model-call spans and one tool span each)
   against the same with no provider set, interleaved; the median of the per-round ratios.
   Only where opentelemetry-sdk is installed.
3. Throughput: `--threads` threads each asking `--questions` questions through `ask`, half of
   them on a PostgreSQL agent and half on a MariaDB one: questions per second, and the number
   of records that failed or answered from the wrong database (must be 0); left out with
   --overhead-only.
4. Approval hooks: `agent.ask` on an agent of `create_agent_for` with an `on_sql` hook that allows
   every statement (a plain function, and a coroutine function), against the same agent without
   hooks, interleaved; the median of the per-round ratios and differences (reported only); left
   out with --overhead-only.
5. Bounds of queued questions: `--concurrent` `ask_async` calls at once with `timeout=2` on the
   loop's default executor (fewer workers than calls, so most wait for one), each running a
   10 s statement: the worst time from a call to its record, over the bound, and how many
   records said stopped. Target: within the bound + 0.5 s, every record stopped.
6. Event loop during a cancel: a task of `ask_async` running a 30 s statement through a proxy
   that makes the database slow to accept connections (`--accept-delay` s for each new one) is
   cancelled; the longest gap between two ticks of a 5 ms heartbeat on the loop in the
   `--accept-delay` + 1 s after the cancel (PostgreSQL's cancel request and MariaDB's KILL QUERY
   both need a new connection). Target: < 50 ms. 5 and 6 are left out with --overhead-only.

The first line names the agent framework's installed line; run it with each environment's
interpreter (.venv, .venv-langchain-0.3) to compare the lines.

The model and the vendor service are the test suite's local stand-ins; the databases are
throw-away ones made with dbsetup (see README.md). Executors run quiet, stdout is discarded.
"""

import argparse
import asyncio
import contextlib
import importlib.metadata
import io
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import warnings
from contextlib import closing

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != ROOT]  # not the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))  # the stand-ins

import dbsetup  # noqa: E402
import timing  # noqa: E402
from fixtures.openai_stub import KeyedChatStub, reply_text, reply_tool_calls  # noqa: E402
from fixtures.vendor_stub import VendorStub  # noqa: E402

VENDOR_KEY = "vk-bench"
SQL_TOOL = {"PostgreSQL": "ExecutePostgresSQLQuery", "MySQL": "ExecuteSQLQuery"}


def script(engine, question):
    sql = "SELECT marker FROM facts"
    return [reply_tool_calls([(SQL_TOOL[engine], {"sql_query": sql})]),
            reply_text(json.dumps({"answer": question, "sql_queries": [sql]}))]


def make_facts(db):
    with closing(db.admin()) as conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE facts (marker varchar(40))")
        cur.execute("INSERT INTO facts VALUES (%s)", (db.name,))
        if db.engine == "PostgreSQL":
            conn.commit()


def overhead(agent, querydesk, pg, chat, rounds):
    chat.scripts["overhead"] = script("PostgreSQL", "overhead")
    querydesk.set_database_config(*pg.settings())
    plain = agent.create_agent(VENDOR_KEY, "media", "PostgreSQL")
    bound = agent.create_agent_for(querydesk.Database("PostgreSQL", *pg.settings()), VENDOR_KEY, "media")

    def run_plain():
        assert agent.run_agent(plain, VENDOR_KEY, "overhead").startswith("{")

    def run_bound():
        record = agent.ask(bound, VENDOR_KEY, "overhead")
        assert not record.failed and record.steps[0].rows[0][0] == pg.name

    samples = timing.interleaved({"run_agent": timing.wall(run_plain), "ask": timing.wall(run_bound)}, rounds,
                                 warmup=3)
    ratio = timing.summary(timing.ratios(samples["ask"], samples["run_agent"]))
    return {name: timing.summary(values) for name, values in samples.items()}, ratio


def tracing(agent, querydesk, pg, chat, rounds):
    """(samples, ratio) of ask with spans against ask without a tracer provider, or None."""
    try:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    except ImportError:
        return None
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    untraced = trace.ProxyTracerProvider()
    chat.scripts["tracing"] = script("PostgreSQL", "tracing")
    bound = agent.create_agent_for(querydesk.Database("PostgreSQL", *pg.settings()), VENDOR_KEY, "media")

    def ask_with(chosen):
        def run():
            trace.get_tracer_provider = lambda: chosen  # the SDK reads it at each question
            record = agent.ask(bound, VENDOR_KEY, "tracing")
            assert not record.failed and record.steps[0].rows[0][0] == pg.name
            if chosen is provider:
                assert len(exporter.get_finished_spans()) == 4
            exporter.clear()
        return run

    real = trace.get_tracer_provider
    try:
        samples = timing.interleaved({"untraced": timing.wall(ask_with(untraced)),
                                      "traced": timing.wall(ask_with(provider))}, rounds, warmup=3)
    finally:
        trace.get_tracer_provider = real
    ratio = timing.summary(timing.ratios(samples["traced"], samples["untraced"]))
    return {name: timing.summary(values) for name, values in samples.items()}, ratio


def hooks_cost(agent, querydesk, pg, chat, rounds):
    chat.scripts["hooks"] = script("PostgreSQL", "hooks")
    database = querydesk.Database("PostgreSQL", *pg.settings())

    async def allow_async(request):
        return True

    agents = {"no hook": agent.create_agent_for(database, VENDOR_KEY, "media"),
              "on_sql": agent.create_agent_for(database, VENDOR_KEY, "media", on_sql=lambda request: True),
              "async on_sql": agent.create_agent_for(database, VENDOR_KEY, "media", on_sql=allow_async)}

    def asking(executor):
        def run():
            record = agent.ask(executor, VENDOR_KEY, "hooks")
            assert not record.failed and record.steps[0].rows[0][0] == pg.name
        return timing.wall(run)

    samples = timing.interleaved({name: asking(executor) for name, executor in agents.items()}, rounds, warmup=3)
    compared = {name: (timing.summary(timing.ratios(samples[name], samples["no hook"])),
                       timing.summary([a - b for a, b in zip(samples[name], samples["no hook"])]))
                for name in ("on_sql", "async on_sql")}
    return {name: timing.summary(values) for name, values in samples.items()}, compared


def throughput(agent, querydesk, dbs, chat, threads, questions):
    agents = {db.engine: agent.create_agent_for(querydesk.Database(db.engine, *db.settings()), VENDOR_KEY, "media")
              for db in dbs}
    names = {db.engine: db.name for db in dbs}
    work = {}
    for t in range(threads):
        work[t] = []
        for i in range(questions):
            engine = ("PostgreSQL", "MySQL")[(t + i) % 2]
            question = "t%d q%d %s" % (t, i, engine)
            chat.scripts[question] = script(engine, question)
            work[t].append((engine, question))
    bad = []

    def worker(t):
        for engine, question in work[t]:
            try:
                record = agent.ask(agents[engine], VENDOR_KEY, question)
                row = record.steps[0].rows[0]
                value = row["marker"] if isinstance(row, dict) else row[0]
                if record.failed or value != names[engine] or record.answer["answer"] != question:
                    bad.append(question)
            except Exception as e:  # noqa: BLE001 - counted
                bad.append("%s: %r" % (question, e))

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    start = time.perf_counter()
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    took = time.perf_counter() - start
    return threads * questions / took, took, bad


def queued_bounds(agent, querydesk, pg, chat, concurrent, timeout=2.0):
    executor = agent.create_agent_for(querydesk.Database("PostgreSQL", *pg.settings()), VENDOR_KEY, "media")
    questions = ["bound %03d" % n for n in range(concurrent)]
    for question in questions:
        chat.scripts[question] = [reply_tool_calls([(SQL_TOOL["PostgreSQL"], {"sql_query": "SELECT pg_sleep(10)"})]),
                                  reply_text("never asked")]

    async def one(question):
        start = time.monotonic()
        record = await agent.ask_async(executor, VENDOR_KEY, question, timeout=timeout)
        return time.monotonic() - start, record

    async def main():
        return await asyncio.gather(*[one(q) for q in questions])

    results = asyncio.run(main())
    waits = [took for took, _ in results]
    stopped = sum(1 for _, record in results if record.stopped == "timeout")
    asked = sum(1 for q in questions if chat.requests_for(q))
    return max(waits) - timeout, statistics.median(waits), stopped, asked


RELAY = """import sys
sys.path.insert(0, sys.argv[1])
from fixtures.slow_to_accept import SlowToAccept
relay = SlowToAccept(int(sys.argv[2]), float(sys.argv[3]))
print(relay.address, flush=True)
sys.stdin.read()
"""


def cancel_stall(agent, querydesk, db, chat, delay):
    sql = {"PostgreSQL": "SELECT pg_sleep(30)", "MySQL": "SELECT SLEEP(30)"}[db.engine]
    question = "cancel on " + db.engine
    chat.scripts[question] = [reply_tool_calls([(SQL_TOOL[db.engine], {"sql_query": sql})]), reply_text("never")]
    # In a process of its own, as a real server is: a driver that holds the interpreter lock while
    # it waits for the server would otherwise wait for the relay too.
    proxy = subprocess.Popen([sys.executable, "-c", RELAY, os.path.join(ROOT, "tests"), str(db.port), str(delay)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    address = int(proxy.stdout.readline())  # the run's own connection is let through at once
    name, user, password, _, _ = db.settings()
    executor = agent.create_agent_for(querydesk.Database(db.engine, name, user, password, "127.0.0.1", address),
                                      VENDOR_KEY, "media")

    async def main():
        task = asyncio.ensure_future(agent.ask_async(executor, VENDOR_KEY, question))
        while not chat.requests_for(question):
            await asyncio.sleep(0.01)
        await asyncio.sleep(1.0)  # the statement runs
        gaps, last = [], time.monotonic()
        task.cancel()
        cancelled_at = time.monotonic()
        while time.monotonic() - cancelled_at < delay + 1:  # the cancel's connection waits `delay`
            await asyncio.sleep(0.005)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
        with contextlib.suppress(asyncio.CancelledError):
            await task
        return max(gaps)

    try:
        return asyncio.run(main())
    finally:
        proxy.stdin.close()
        proxy.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--questions", type=int, default=50)
    parser.add_argument("--concurrent", type=int, default=50)
    parser.add_argument("--accept-delay", type=float, default=3.0)
    parser.add_argument("--prefix", default=dbsetup.DEFAULT_PREFIX)
    parser.add_argument("--overhead-only", action="store_true", help="leave out the throughput run")
    args = parser.parse_args()
    print("framework line: " + ", ".join("%s %s" % (name, importlib.metadata.version(name)) for name in (
        "langchain", "langchain-core", "langchain-openai", "openai")))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from brisova_ai_sdk import agent, querydesk, settings
    settings.quiet_executor = True
    dbs = [dbsetup.create("PostgreSQL", args.prefix), dbsetup.create("MySQL", args.prefix)]
    try:
        for db in dbs:
            make_facts(db)
        with KeyedChatStub() as chat, VendorStub(vendor_key=VENDOR_KEY, settings={
                "model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-bench"}) as vendor:
            os.environ["OPENAI_API_BASE"] = chat.base_url
            os.environ["BRISOVA_API_URL"] = vendor.base_url
            with contextlib.redirect_stdout(io.StringIO()):
                samples, ratio = overhead(agent, querydesk, dbs[0], chat, args.rounds)
                traced = None if args.overhead_only else tracing(agent, querydesk, dbs[0], chat, args.rounds)
                if not args.overhead_only:
                    qps, took, bad = throughput(agent, querydesk, dbs, chat, args.threads, args.questions)
                    hook_samples, hooks = hooks_cost(agent, querydesk, dbs[0], chat, args.rounds)
                    over, median_wait, stopped, asked = queued_bounds(agent, querydesk, dbs[0], chat,
                                                                      args.concurrent)
                    stalls = {db.engine: cancel_stall(agent, querydesk, db, chat, args.accept_delay) for db in dbs}
    finally:
        for db in dbs:
            dbsetup.drop(db)
    print("per question (median [q1, q3] seconds):")
    for name, s in samples.items():
        print("  %-10s %.4f [%.4f, %.4f]  n=%d" % (name, s["median"], s["q1"], s["q3"], s["n"]))
    verdict = "met" if ratio["median"] <= 1.05 else "MISSED"
    print("  ask / run_agent: %.3fx [%.3f, %.3f]  target <= 1.05x: %s" % (
        ratio["median"], ratio["q1"], ratio["q3"], verdict))
    if args.overhead_only:
        return 0 if verdict == "met" else 1
    if traced is None:
        print("tracing: opentelemetry-sdk is not installed")
    else:
        for name, s in traced[0].items():
            print("  %-10s %.4f [%.4f, %.4f]  n=%d" % (name, s["median"], s["q1"], s["q3"], s["n"]))
        print("  traced / untraced: %.3fx [%.3f, %.3f] (reported only)" % (
            traced[1]["median"], traced[1]["q1"], traced[1]["q3"]))
    print("throughput: %d threads x %d questions in %.2f s = %.1f questions/s, %d bad" % (
        args.threads, args.questions, took, qps, len(bad)))
    for line in bad[:10]:
        print("  bad:", line)
    print("approval hooks, per question (median [q1, q3] seconds):")
    for name, s in hook_samples.items():
        print("  %-12s %.4f [%.4f, %.4f]  n=%d" % (name, s["median"], s["q1"], s["q3"], s["n"]))
    for name, (ratio_of, over) in hooks.items():
        print("  %s / no hook: %.3fx [%.3f, %.3f], %+.2f ms [%+.2f, %+.2f]" % (
            name, ratio_of["median"], ratio_of["q1"], ratio_of["q3"], over["median"] * 1e3, over["q1"] * 1e3,
            over["q3"] * 1e3))
    bounds_met = over <= 0.5 and stopped == args.concurrent
    print("queued bounds: %d ask_async at timeout=2 on %d default workers: worst %.3f s over the bound "
          "(median answer %.3f s), %d of %d stopped, %d put to the model; target <= 0.5 s: %s" % (
              args.concurrent, min(32, (os.cpu_count() or 1) + 4), over, median_wait, stopped, args.concurrent,
              asked, "met" if bounds_met else "MISSED"))
    stalls_met = True
    for engine, stall in stalls.items():
        met = stall < 0.05
        stalls_met = stalls_met and met
        print("cancel on %s, new connections held %.1f s: longest loop stall %.1f ms in the %.1f s after the "
              "cancel; target < 50 ms: %s" % (engine, args.accept_delay, stall * 1000, args.accept_delay + 1,
                                              "met" if met else "MISSED"))
    return 0 if verdict == "met" and not bad and bounds_met and stalls_met else 1


if __name__ == "__main__":
    sys.exit(main())
