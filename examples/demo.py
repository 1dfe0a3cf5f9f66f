"""The demo: one question about the sample shop database, answered by the agent.

    python examples/demo.py [--replay]

scripts/demo.sh prepares everything and runs this; run by hand, it takes the
database settings from the environment or .env like examples/ask.py, with the
demo database as default (PostgreSQL brisova_demo on 127.0.0.1:5432, login
brisova_demo; DB_ENGINE=MySQL for the MariaDB/MySQL one on port 3306). It prepares the code environment (.brisova-env; the first time
this installs six packages and takes minutes), asks

    How did monthly revenue develop over the last 12 months? Draw a chart.

prints the JSON answer and the chart file, and fails unless the chart exists.

With a model service configured (OPENAI_API_KEY, or BRISOVA_API_URL) the
question goes to that model; when it cannot be reached, the demo says so and
stops (--replay runs it on the recording instead). Without one, or with --replay, the model's side
is a replay of a recorded conversation (examples/replay/monthly_revenue.json)
served on 127.0.0.1: the agent, its tools, the SQL query and the chart code
run for real against the database; only the model's replies are recorded.
"""

import argparse
import os
import socket
import sys
import urllib.parse
import urllib.request

from brisova_ai_sdk import cli as ask
from replay_server import ReplayServer, load_recording

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.join(HERE, "replay", "monthly_revenue.json")
# The port follows from the engine when DB_PORT is not set.
DEMO_SETTINGS = {"DB_ENGINE": "PostgreSQL", "DB_HOST": "127.0.0.1", "DB_USER": "brisova_demo",
                 "DB_NAME": "brisova_demo", "BRISOVA_ENV_PATH": ".brisova-env", "BRISOVA_MEDIA_PATH": "media"}
# scripts/demo.sh names itself with the user's --engine and --name, so the hint reruns the same demo.
REPLAY_HINT = "`%s --replay` runs the demo on the recorded model replies instead." % (
    os.environ.get("BRISOVA_DEMO_COMMAND") or "bash scripts/demo.sh")
# Settings of the model side that the replay replaces.
MODEL_SETTINGS = ("BRISOVA_API_URL", "OPENAI_API_KEY", "OPENAI_API_BASE", "OPENAI_BASE_URL", "OPENAI_MODEL_NAME",
                  "OPENAI_TEMPERATURE")


def model_service_url(environ):
    """The address the configured model service is asked at."""
    vendor = environ.get("BRISOVA_API_URL", "").strip()
    if vendor:
        return vendor
    return (environ.get("OPENAI_API_BASE", "").strip() or environ.get("OPENAI_BASE_URL", "").strip()
            or "https://api.openai.com/v1")


def unreachable(url, seconds=10.0):
    """Why the service at `url` (or the proxy it is reached through) cannot be reached; None when a
    connection could be opened."""
    parts = urllib.parse.urlsplit(url)
    try:
        host, port = parts.hostname, parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError as problem:
        return str(problem)
    if not host:
        return "no host in %r" % url
    proxy = urllib.request.getproxies().get(parts.scheme) or urllib.request.getproxies().get("all")
    if proxy and not urllib.request.proxy_bypass(host):
        proxy_parts = urllib.parse.urlsplit(proxy if "://" in proxy else "http://" + proxy)
        host, port = proxy_parts.hostname, proxy_parts.port or 80
    try:
        socket.create_connection((host, port), timeout=seconds).close()
    except OSError as problem:
        return str(problem) or type(problem).__name__
    return None


def model_service_configured(environ):
    return bool(environ.get("BRISOVA_API_URL", "").strip() or environ.get("OPENAI_API_KEY", "").strip())


def shown_path(path):
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def start_replay(recording, engine, reason):
    server = ReplayServer(recording, engine, os.environ.get("BRISOVA_MEDIA_PATH") or "media").start()
    for name in MODEL_SETTINGS:
        os.environ.pop(name, None)
    os.environ.update(OPENAI_API_BASE=server.base_url, OPENAI_API_KEY="replay", OPENAI_MODEL_NAME=recording["model"])
    print("%s: replaying a recorded conversation from %s on %s. The agent, its tools, the SQL query and the "
          "chart code run for real against your database; only the model's replies are recorded. Set "
          "OPENAI_API_KEY (or BRISOVA_API_URL) to use a real model." % (reason, shown_path(RECORDING),
                                                                         server.base_url))
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description="Ask the demo question about the sample shop database.")
    parser.add_argument("--replay", action="store_true",
                        help="replay the recorded model conversation even if a model service is configured")
    options = parser.parse_args(argv)
    ask.load_env_file([])
    recording = load_recording(RECORDING)
    server = None
    replay_reason = ("--replay given" if options.replay else
                     None if model_service_configured(os.environ) else "No model service configured")
    if replay_reason:
        try:
            engine = ask.engine_name(os.environ.get("DB_ENGINE") or DEMO_SETTINGS["DB_ENGINE"])
            server = start_replay(recording, engine, replay_reason)
        except (argparse.ArgumentTypeError, ValueError) as problem:
            parser.error("DB_ENGINE: %s" % problem)
    else:
        print("Using the configured model service (%s)." % (
            "BRISOVA_API_URL" if os.environ.get("BRISOVA_API_URL", "").strip() else "OPENAI_API_KEY"))
        url = model_service_url(os.environ)
        why = unreachable(url)
        if why:
            print("demo: the model service at %s could not be reached (%s). %s" % (url, why, REPLAY_HINT),
                  file=sys.stderr)
            return 1
    try:
        args = ask.parse_args([recording["question"]], dict(DEMO_SETTINGS, **os.environ))
        print("Question: " + args.question, flush=True)
        answer = ask.ask(args)
    finally:
        if server is not None:
            server.stop()
    hint = "" if server is not None else " " + REPLAY_HINT
    if answer is None:
        print("demo: no answer: see the messages above." + hint, file=sys.stderr)
        return 1
    status = ask.report(answer)
    if status:
        print("demo: FAILED: the agent gave no answer: see the messages above." + hint, file=sys.stderr)
        return 1
    existing, missing = ask.chart_paths(ask.parse_answer(answer))
    if not existing:
        print("demo: FAILED: the answer names no chart file that exists", file=sys.stderr)
        return 1
    if server is not None:
        print("(The model's side was the replay: %d replies served.)" % len(server.requests))
    print("demo: OK: the chart file exists: " + existing[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
