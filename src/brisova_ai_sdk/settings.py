"""Opt-in settings for running the agent on real databases.

Every setting is off by default, so the modules behave exactly as documented. The modules read
these names at each call, so an assignment takes effect at once:

    from brisova_ai_sdk import settings
    settings.use_recommended()          # the recommended set, in one call
    settings.read_only = False          # then any single setting

The tool settings (result limits, compact rows, visible outcomes, keys in the schema) act in the
tools that ``agent.create_agent`` builds; an agent created while all of them were off gets the
plain tools. ``quiet_executor`` is read by ``create_agent``. The session settings (read-only,
time bounds) act in the query and schema functions of ``querydesk``.
"""

import threading

# What the tools hand the model --------------------------------------------------------------
#: Rows of one SQL result the model sees (int); the statement still runs to its end.
model_max_rows = None
#: Characters of one tool result the model sees (int), for SQL, code and schema tools alike.
model_max_chars = None
#: Characters of one value in a row the model sees (int); longer values are trimmed.
model_max_value_chars = None
#: Rows reach the model as a header of column names plus one text line per row.
compact_rows = False
#: SQL errors, row counts of statements without rows, and tool argument errors reach the model.
visible_outcomes = False
#: The schema tools add primary and foreign keys, NOT NULL columns and names that need quoting.
schema_keys = False

# The database sessions of the query and schema functions ------------------------------------
#: Every session is one the server keeps read-only; texts that could escape it are refused.
read_only = False
#: Seconds to wait for a database connection, login included (int).
connect_timeout = None
#: Seconds one statement may run, enforced by the server where it has such a limit (int).
statement_timeout = None

# Schemas of any size ------------------------------------------------------------------------
#: The schema functions read all columns in one statement (not one per table), and the schema
#: tools take optional arguments (tables, pattern, offset): a schema too large for
#: ``model_max_chars`` reaches the model as a catalogue of every table name, and the full
#: entries of chosen tables (with comments) come through the arguments.
schema_catalogue = False

# The agent executor ---------------------------------------------------------------------------
#: The executor does not echo every step and tool result to standard output.
quiet_executor = False

#: The values ``use_recommended`` sets, chosen from measurements on a public sample database.
RECOMMENDED = {
    "model_max_rows": 100,
    "model_max_chars": 20000,
    "model_max_value_chars": 300,
    "compact_rows": True,
    "visible_outcomes": True,
    "schema_keys": True,
    "read_only": True,
    "connect_timeout": 5,
    "statement_timeout": 30,
    "quiet_executor": True,
    "schema_catalogue": True,
}


def use_recommended(**overrides):
    """Turns on the recommended set; keyword arguments replace single values of it."""
    unknown = set(overrides) - set(RECOMMENDED)
    if unknown:
        raise TypeError("unknown settings: " + ", ".join(sorted(unknown)))
    values = dict(RECOMMENDED, **overrides)
    for name, value in values.items():
        globals()[name] = value


def reset():
    """Turns every setting off again."""
    for name in RECOMMENDED:
        globals()[name] = _DEFAULTS[name]


_DEFAULTS = {name: globals()[name] for name in RECOMMENDED}

# What the query and schema functions observed during one tool call of the agent, for the tool
# to tell the model (error texts, column names, row counts, keys). Set only while a tool runs.
_tool_call = threading.local()
