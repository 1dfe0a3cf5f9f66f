"""Ask one question about a database and print the agent's answer.

    python examples/ask.py --engine PostgreSQL --host 127.0.0.1 --port 5432 \\
        --user shop --password secret --database shop "Which category sold best last year?"

Every setting may come from the environment, or from an environment file (.env
in the working directory, or --env-file); the command line wins:

    DB_ENGINE, DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME    the database
    BRISOVA_API_KEY       the vendor key (needed with BRISOVA_API_URL; any text otherwise)
    BRISOVA_ENV_PATH      the agent's code environment (default .brisova-env)
    BRISOVA_MEDIA_PATH    where the agent saves charts (default media)
    BRISOVA_INSTRUCTIONS  extra instructions for the agent

The model service: BRISOVA_API_URL (the vendor service), or else OPENAI_API_KEY
with the optional OPENAI_MODEL_NAME, OPENAI_TEMPERATURE and OPENAI_API_BASE.
The first run creates the code environment, which installs six packages and
takes a few minutes. Exit status: 0 answered, 1 failed, 2 bad arguments.
"""

import argparse
import json
import os
import sys
import warnings

ENGINES = {"mysql": "MySQL", "postgresql": "PostgreSQL", "mssql": "MsSQL"}
DEFAULT_PORTS = {"MySQL": 3306, "PostgreSQL": 5432, "MsSQL": 1433}
FAILED_ANSWERS = ("An error occurred", "Error: No output generated from the agent.")


def engine_name(text):
    try:
        return ENGINES[text.strip().lower()]
    except KeyError:
        raise argparse.ArgumentTypeError("invalid engine %r (choose from MySQL, PostgreSQL, MsSQL)" % text) from None


def port_number(text):
    try:
        port = int(text)
    except ValueError:
        port = 0
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError("invalid port %r (a number from 1 to 65535)" % text)
    return port


# option, environment variable, converter, default, help
SETTINGS = (
    ("engine", "DB_ENGINE", engine_name, None, "MySQL, PostgreSQL or MsSQL"),
    ("host", "DB_HOST", str, "127.0.0.1", "database server"),
    ("port", "DB_PORT", port_number, None, "default 3306, 5432 or 1433 by engine"),
    ("user", "DB_USER", str, None, "database login"),
    ("password", "DB_PASSWORD", str, "", "its password (better in DB_PASSWORD: a command line is visible to other "
                                          "users; write --password=VALUE for one that begins with '-')"),
    ("database", "DB_NAME", str, None, "database name"),
    ("api_key", "BRISOVA_API_KEY", str, None, "vendor key"),
    ("env_path", "BRISOVA_ENV_PATH", str, ".brisova-env", "code environment, default .brisova-env"),
    ("media", "BRISOVA_MEDIA_PATH", str, "media", "chart directory, default media"),
    ("instructions", "BRISOVA_INSTRUCTIONS", str, None, "extra instructions for the agent"),
)
REQUIRED = ("engine", "user", "database")


def build_parser():
    parser = argparse.ArgumentParser(prog="ask.py", description="Ask the agent one question about a database.")
    for name, variable, convert, _, text in SETTINGS:
        parser.add_argument("--" + name.replace("_", "-"), dest=name, type=convert,
                            help="%s; or set %s" % (text, variable))
    parser.add_argument("--env-file", default=".env", help="environment file to load first (default .env)")
    parser.add_argument("question", help="the question, in plain language")
    return parser


def parse_args(argv, environ):
    """The settings for one question: the command line, then `environ`, then the defaults."""
    parser = build_parser()
    args = parser.parse_args(argv)
    for name, variable, convert, default, _ in SETTINGS:
        if getattr(args, name) is not None:
            continue
        value = environ.get(variable)
        if value is None or value == "":
            setattr(args, name, default)
            continue
        try:
            setattr(args, name, convert(value))
        except argparse.ArgumentTypeError as error:
            parser.error("%s: %s" % (variable, error))
    missing = ["--%s (or %s)" % (name.replace("_", "-"), variable)
               for name, variable, *_ in SETTINGS if name in REQUIRED and getattr(args, name) is None]
    if missing:
        parser.error("missing settings: " + ", ".join(missing))
    if args.port is None:
        args.port = DEFAULT_PORTS[args.engine]
    if not args.question.strip():
        parser.error("the question is empty")
    if environ.get("BRISOVA_API_URL", "").strip():
        if not args.api_key:
            parser.error("BRISOVA_API_URL is set: give the vendor key with --api-key or BRISOVA_API_KEY")
    elif not environ.get("OPENAI_API_KEY", "").strip():
        parser.error("no model service configured: set OPENAI_API_KEY (and OPENAI_API_BASE for another "
                     "OpenAI-compatible service), or BRISOVA_API_URL and BRISOVA_API_KEY")
    args.api_key = args.api_key or "local"
    return args


def load_env_file(argv):
    """Load the environment file named by --env-file (default .env) if it exists; set values win."""
    from dotenv import load_dotenv

    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--env-file", default=".env")
    path = pre.parse_known_args(argv)[0].env_file
    if os.path.exists(path):
        load_dotenv(path, override=False)


def ask(args):
    """Run the question through the agent; returns the answer text, or None when no agent was made."""
    with warnings.catch_warnings():
        # Hide the framework's notice about its own pydantic_v1 shim: nothing a user can act on.
        # The framework puts its warning filters first when it loads, so load it before ours.
        import langchain  # noqa: F401
        warnings.filterwarnings("ignore", message="As of langchain-core 0.3.0")
        from brisova_ai_sdk import agent, master, querydesk

    status = querydesk.get_db_connection(args.engine, args.user, args.password, args.host, args.port,
                                         args.database)
    print(status)
    if not status.startswith("Success"):
        return None
    master.initialize_env(args.env_path)
    querydesk.set_database_config(args.database, args.user, args.password, args.host, args.port)
    executor = agent.create_agent(args.api_key, args.media, args.engine, args.instructions)
    if executor is None:
        return None
    return agent.run_agent(executor, args.api_key, args.question)


def parse_answer(answer):
    """The answer as a dict when it is the JSON form the agent is asked for, else None."""
    text = answer.strip()
    if text.startswith("```"):  # a model sometimes fences its JSON despite being told not to
        text = text.strip("`").strip()
        text = text[4:] if text.startswith("json") else text
    try:
        data = json.loads(text)
    except ValueError:
        return None
    return data if isinstance(data, dict) else None


def chart_paths(data):
    """(existing, missing) chart files named by the answer's "image_url" (a text or a list)."""
    urls = data.get("image_url") if data else None
    urls = [urls] if isinstance(urls, str) else urls if isinstance(urls, list) else []
    paths = [os.path.abspath(url) for url in urls if isinstance(url, str) and url.strip()]
    return [p for p in paths if os.path.isfile(p)], [p for p in paths if not os.path.isfile(p)]


def report(answer):
    """Print the answer and its charts; returns the exit status."""
    print()
    print(answer)
    if answer in FAILED_ANSWERS:
        return 1
    existing, missing = chart_paths(parse_answer(answer))
    for path in existing:
        print("Chart: " + path)
    for path in missing:
        print("Chart named in the answer but not found: " + path, file=sys.stderr)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    load_env_file(argv)
    args = parse_args(argv, os.environ)
    answer = ask(args)
    if answer is None:
        print("ask.py: no answer: see the messages above", file=sys.stderr)
        return 1
    return report(answer)


if __name__ == "__main__":
    sys.exit(main())
