"""The configured password never appears in a printed line or a log line, whatever a driver's
error text repeats of the statement; the rest of the specified line stays as it is."""

import logging
from urllib.parse import quote

import pytest

from brisova_ai_sdk import querydesk, settings

from .helpers import configure


@pytest.mark.parametrize("form", [str, str.upper, lambda p: quote(p, safe="")], ids=["as-is", "upper", "encoded"])
def test_a_failed_statement_holding_the_password_is_printed_masked(pg_db, capsys, form):
    configure(pg_db)
    written = form(pg_db.password)
    assert querydesk.execute_pgdb_query("SELECT '%s'::integer" % written) is None
    out = capsys.readouterr().out
    assert out.startswith('An error occurred while executing the query: invalid input syntax for type integer: "***"')
    assert written not in out and pg_db.password not in out


def test_a_bound_agents_password_is_masked_in_prints_and_log(pg_db, monkeypatch, capsys, caplog, tmp_path):
    import brisova_ai_sdk.agent as agent_module
    from brisova_ai_sdk import testing
    caplog.set_level(logging.DEBUG, logger="brisova_ai_sdk")
    monkeypatch.setattr(settings, "quiet_executor", True)  # the framework's own trace echoes the tool input
    querydesk.set_database_config("other", "other", "not-this-one", "127.0.0.1", 1)
    sql = "SELECT '%s'::integer" % pg_db.password
    with testing.ChatModel({"q": [testing.tool_call("ExecutePostgresSQLQuery", sql_query=sql),
                                  testing.final_answer("no")]}) as model:
        model.patch_env(monkeypatch)
        database = querydesk.Database(pg_db.engine, pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port)
        record = agent_module.ask(agent_module.create_agent_for(database, "any", str(tmp_path)), "any", "q")
    assert pg_db.password not in capsys.readouterr().out  # the embedding API prints nothing
    assert record.steps[0].failed
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("An error occurred while executing the query: ") for m in messages), messages
    assert all(pg_db.password not in m for m in messages)
