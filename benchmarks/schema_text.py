"""What the schema tool hands the model, off and on: on the public music-store sample (see
agent_settings.py for how it is loaded) and on 1,000 tables of ten columns, on MariaDB and
PostgreSQL, with every setting off, with the recommended set but schema_catalogue off, and with
the recommended set. Prints, per case, the characters of the tool result as the request carries
it (JSON-escaped), the approximate tokens (/ 4), how many table names it holds and whether its
JSON entries parse.

    PYTHONPATH=/tmp/pkg python benchmarks/schema_text.py [--fixture initial_data.json]
"""

import argparse
import json
import os
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent_settings  # noqa: E402
import dbsetup  # noqa: E402
from fixtures.openai_stub import ChatStub, reply_text, reply_tool_calls  # noqa: E402
from fixtures.vendor_stub import VendorStub  # noqa: E402

SCHEMA_TOOL = {"MySQL": "GetDatabaseSchema", "PostgreSQL": "GetPostgresDatabaseSchema"}
MODES = {"off": None, "recommended, catalogue off": {"schema_catalogue": False}, "recommended": {}}


def schema_text(agent, querydesk, settings, db, mode):
    settings.reset()
    if MODES[mode] is not None:
        settings.use_recommended(**MODES[mode])
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    with ChatStub() as chat, VendorStub(vendor_key="vk", settings={"model_name": "gpt-4o-mini", "temperature": 0,
                                                                     "api_key": "sk-x"}) as vendor:
        os.environ["OPENAI_API_BASE"], os.environ["BRISOVA_API_URL"] = chat.base_url, vendor.base_url
        chat.add(reply_tool_calls([(SCHEMA_TOOL[db.engine], {})]))
        chat.add(reply_text("done"))
        executor = agent.create_agent("vk", "media", db.engine, "")
        devnull = open(os.devnull, "w")
        saved, sys.stdout = sys.stdout, devnull
        try:
            agent.run_agent(executor, "vk", "q")
        finally:
            sys.stdout = saved
            devnull.close()
        return [m for m in chat.requests[1]["body"]["messages"] if m["role"] == "tool"][-1]["content"]


def describe(text, names):
    sent = len(json.dumps(text, ensure_ascii=False)) - 2
    heads = {line.split(": ", 1)[0].strip('"`') for line in text.split("\n")}
    named = sum(1 for name in names if '"%s": ' % name in text or name in heads)
    try:
        json.loads(text.rsplit("\n", 1)[-1])
        parses = "yes"
    except ValueError:
        parses = "no" if "{" in text else "catalogue"
    return sent, named, parses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture")
    args = parser.parse_args()
    with open(agent_settings.fixture_path(args.fixture)) as f:
        records = json.load(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import brisova_ai_sdk.agent as agent
    import brisova_ai_sdk.querydesk as querydesk
    from brisova_ai_sdk import settings
    print("| engine | database | settings | characters sent / ~tokens | table names in it | JSON entries parse |")
    print("|---|---|---|---|---|---|")
    for engine in ("PostgreSQL", "MySQL"):
        for database in ("music store (11 tables)", "1,000 tables"):
            db = dbsetup.create(engine)
            try:
                if database.startswith("music"):
                    agent_settings.load(db, records)
                    names = [t[1] for t in agent_settings.TABLES]
                else:
                    db.grow_tables(1000)
                    names = ["t_%04d" % i for i in range(1000)]
                for mode in MODES:
                    sent, named, parses = describe(schema_text(agent, querydesk, settings, db, mode), names)
                    print(f"| {engine} | {database} | {mode} | {sent:,} / {sent // 4:,} | {named} of {len(names)} | "
                          f"{parses} |")
            finally:
                dbsetup.drop(db)
    settings.reset()


if __name__ == "__main__":
    main()
