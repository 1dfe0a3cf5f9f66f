"""The files a run's code wrote in the media folder, as the record lists them."""

import os

import pytest

from brisova_ai_sdk import testing

WRITE = """
import os, time
os.makedirs("media/sub", exist_ok=True)
open("media/chart.png", "wb").write(b"x" * 10)
open("media/sub/data.csv", "w").write("a,b\\n")
open("media/changed.txt", "a").write("more")
"""
SECOND = 'open("media/chart.png", "wb").write(b"y" * 25)'


def test_record_lists_what_the_code_wrote(agent_module, querydesk, pg_db, host_python, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    media = tmp_path / "media"
    media.mkdir()
    (media / "old.txt").write_text("untouched")
    (media / "changed.txt").write_text("before")
    os.symlink("/etc/passwd", media / "link")
    questions = {
        "chart": [testing.tool_call("ExecutePythonCode", code=WRITE), testing.tool_call("ExecutePythonCode", code=SECOND),
                  testing.final_answer("drawn", image_url="media/chart.png")],
        "absolute": [testing.tool_call("ExecutePythonCode", code=SECOND),
                     testing.final_answer("drawn", image_url="file://" + str(media / "chart.png"))],
        "in media": [testing.tool_call("ExecutePythonCode", code=SECOND),
                     testing.final_answer("drawn", image_url="chart.png")],
        "claimed": [testing.tool_call("ExecutePythonCode", code="print(1)"),
                    testing.final_answer("drawn", image_url="media/old.txt")],
        "no image": [testing.final_answer("none")],
    }
    with testing.ChatModel(questions) as model:
        model.patch_env(monkeypatch)
        database = querydesk.Database(pg_db.engine, pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port)
        executor = agent_module.create_agent_for(database, "any", "media")
        records = {question: agent_module.ask(executor, "any", question) for question in questions}
        plain = agent_module.create_agent("any", "media", "PostgreSQL")
        model.add("plain", testing.final_answer("drawn", image_url="media/chart.png"))
        unrecorded = agent_module.ask(plain, "any", "plain")

    chart = records["chart"]
    assert not chart.failed, chart.error
    listed = {(f.path, f.size, f.type) for f in chart.files}
    assert listed == {(str(media / "chart.png"), 25, "image/png"), (str(media / "sub" / "data.csv"), 4, "text/csv"),
                      (str(media / "changed.txt"), 10, "text/plain")}
    assert len(chart.files) == 3 and chart.image_missing is False
    assert [f.path for f in records["absolute"].files] == [str(media / "chart.png")]
    assert (records["absolute"].image_missing, records["in media"].image_missing) == (False, False)
    assert (records["claimed"].files, records["claimed"].image_missing) == ([], True)
    assert (records["no image"].files, records["no image"].image_missing) == ([], False)
    assert (unrecorded.files, unrecorded.image_missing) == ([], None)


@pytest.mark.parametrize("image_url", ["", None, 7])
def test_no_image_named_is_not_missing(agent_module, querydesk, pg_db, tmp_path, monkeypatch, image_url):
    import json
    with testing.ChatModel({"q": [testing.text_reply(json.dumps({"answer": "a", "image_url": image_url}))]}) as model:
        model.patch_env(monkeypatch)
        database = querydesk.Database(pg_db.engine, pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port)
        record = agent_module.ask(agent_module.create_agent_for(database, "any", str(tmp_path)), "any", "q")
    assert record.image_missing is False
