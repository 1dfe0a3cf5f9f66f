"""The process-wide database settings: their values after load, set_database_config's
tests and check_db_config_variables' report."""

import textwrap

import pytest

import brisova_ai_sdk.querydesk as querydesk

from .helpers import SETTINGS, run_python, settings

VALUE_ERROR = "All parameters must be provided and 'port' must be an integer."
ALL_SET = "All configuration variables are set correctly.\n"
INVALID = "The following configuration variables are invalid: "
BASELINE = ("shop", "alice", "s3cret", "db.example", 5432)


@pytest.fixture
def baseline():
    querydesk.set_database_config(*BASELINE)
    return dict(zip(SETTINGS, BASELINE))


def test_values_and_report_right_after_load(tmp_path):
    code = textwrap.dedent("""
        import brisova_ai_sdk.querydesk as q
        print(repr([(n, getattr(q, n), type(getattr(q, n)).__name__)
                    for n in ("db_name", "db_user", "db_password", "db_host", "db_port")]))
        result = q.check_db_config_variables()
        print(repr(result))
    """)
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == [
        repr([("db_name", None, "NoneType"), ("db_user", None, "NoneType"), ("db_password", None, "NoneType"),
              ("db_host", None, "NoneType"), ("db_port", 3306, "int")]),
        INVALID + "db_name, db_user, db_password, db_host",
        repr(["db_name", "db_user", "db_password", "db_host"]),
    ]


def test_successful_set_stores_the_objects_unchanged(capsys):
    name, user, password, host = "  shop ", "alice", "pa ss", "db.example"
    port = 10**30  # any int object, kept as it is
    assert querydesk.set_database_config(name, user, password, host, port) is None
    stored = settings()
    for key, value in zip(SETTINGS, (name, user, password, host, port)):
        assert stored[key] is value
    assert capsys.readouterr().out == ""
    assert querydesk.check_db_config_variables() == []
    assert capsys.readouterr().out == ALL_SET


def test_keywords_in_any_order_bind_by_name():
    querydesk.set_database_config(port=1, host="h", password="p", user="u", name="n")
    assert settings() == {"db_name": "n", "db_user": "u", "db_password": "p", "db_host": "h", "db_port": 1}


class EqualsEverything:
    """Compares equal to anything, None included."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


@pytest.mark.parametrize("position", range(4), ids=SETTINGS[:4])
@pytest.mark.parametrize("missing", [None, EqualsEverything()], ids=["None", "equal-to-None"])
def test_missing_value_raises_and_keeps_settings(baseline, position, missing, capsys):
    values = ["n", "u", "p", "h", 3306]
    values[position] = missing
    with pytest.raises(ValueError) as info:
        querydesk.set_database_config(*values)
    assert info.type is ValueError
    assert info.value.args == (VALUE_ERROR,)
    assert settings() == baseline
    assert capsys.readouterr().out == ""


def test_none_password_leaves_previous_settings(baseline):
    with pytest.raises(ValueError, match="^All parameters"):
        querydesk.set_database_config("other", "bob", None, "elsewhere", 3307)
    assert settings() == baseline


class Port(int):
    pass


@pytest.mark.parametrize("port", [True, False, 0, -1, Port(6543)], ids=repr)
def test_int_and_its_subclasses_pass_the_port_test(port):
    querydesk.set_database_config("n", "u", "p", "h", port)
    assert querydesk.db_port is port


@pytest.mark.parametrize("port", ["3306", 3306.0, None, b"3306", [3306]], ids=repr)
def test_port_that_is_not_an_int_raises(baseline, port):
    with pytest.raises(ValueError) as info:
        querydesk.set_database_config("n", "u", "p", "h", port)
    assert str(info.value) == VALUE_ERROR
    assert settings() == baseline


def test_missing_value_is_reported_before_a_bad_port(baseline):
    with pytest.raises(ValueError, match="^All parameters"):
        querydesk.set_database_config(None, "u", "p", "h", "x")
    assert settings() == baseline


def test_four_empty_texts_are_stored_and_reported(capsys):
    querydesk.set_database_config("", "", "", "", 3306)
    assert settings() == {"db_name": "", "db_user": "", "db_password": "", "db_host": "", "db_port": 3306}
    assert querydesk.check_db_config_variables() == ["db_name", "db_user", "db_password", "db_host"]
    assert capsys.readouterr().out == INVALID + "db_name, db_user, db_password, db_host\n"


@pytest.mark.parametrize("value", [" ", "   ", "\t\n", "null", "None", 0, False, [], 0.0], ids=repr)
def test_values_that_are_not_missing(value, capsys):
    querydesk.set_database_config(value, value, value, value, 3306)
    assert querydesk.check_db_config_variables() == []
    assert capsys.readouterr().out == ALL_SET


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("value", [None, "", EqualsEverything()], ids=["None", "empty", "equal-to-empty"])
def test_outside_assignment_is_seen_by_the_next_check(baseline, setting, value, capsys):
    setattr(querydesk, setting, value)
    assert querydesk.check_db_config_variables() == [setting]
    assert capsys.readouterr().out == INVALID + setting + "\n"
    setattr(querydesk, setting, "x")
    assert querydesk.check_db_config_variables() == []
    assert capsys.readouterr().out == ALL_SET


def test_outside_assignment_of_db_host_reaches_the_next_query(pg_conf, capsys):
    querydesk.db_host = "/nonexistent-socket-dir"  # libpq: a socket directory, so no name lookup
    assert querydesk.execute_pgdb_query("SELECT 1") is None
    out = capsys.readouterr().out
    assert out.startswith("The error '") and '"/nonexistent-socket-dir/.s.PGSQL.' in out
    querydesk.db_host = pg_conf.host
    assert querydesk.execute_pgdb_query("SELECT 1") == [(1,)]


def test_several_invalid_settings_are_listed_in_order(capsys):
    querydesk.set_database_config("n", "u", "p", "h", 3306)
    querydesk.db_port = None
    querydesk.db_user = ""
    querydesk.db_name = None
    assert querydesk.check_db_config_variables() == ["db_name", "db_user", "db_port"]
    assert capsys.readouterr().out == INVALID + "db_name, db_user, db_port\n"


def test_each_check_returns_a_new_list():
    querydesk.set_database_config("", "u", "p", "h", 1)
    first = querydesk.check_db_config_variables()
    first.append("changed")
    assert querydesk.check_db_config_variables() == ["db_name"]
    assert querydesk.check_db_config_variables() is not querydesk.check_db_config_variables()


def test_check_does_not_change_the_settings(baseline):
    querydesk.check_db_config_variables()
    assert settings() == baseline
