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
from typing import Dict, Optional, Tuple, Union

# What the tools hand the model --------------------------------------------------------------
#: Rows of one SQL result the model sees (int); the statement still runs to its end.
model_max_rows: Optional[int] = None
#: Characters of one tool result the model sees (int), for SQL, code and schema tools alike.
model_max_chars: Optional[int] = None
#: Characters of one value in a row the model sees (int); longer values are trimmed.
model_max_value_chars: Optional[int] = None
#: Rows reach the model as a header of column names plus one text line per row.
compact_rows: bool = False
#: SQL errors, row counts of statements without rows, and tool argument errors reach the model.
visible_outcomes: bool = False
#: The schema tools add primary and foreign keys, NOT NULL columns and names that need quoting.
schema_keys: bool = False

# The database sessions of the query and schema functions ------------------------------------
#: Every session is one the server keeps read-only; texts that could escape it are refused.
read_only: bool = False
#: PostgreSQL functions a read-only session runs besides the built-in ones (texts): a function as
#: ``"schema.function"``, or every function of an extension as ``"extension:name"``.
read_only_functions = ()
#: Seconds to wait for a database connection, login included (int; from 0 to 31536000).
connect_timeout: Optional[Union[int, float]] = None
#: Seconds one statement may run, enforced by the server where it has such a limit (int; from 0
#: to 2147483).
statement_timeout: Optional[Union[int, float]] = None

# The cost gate ------------------------------------------------------------------------------
#: Rows the server may estimate a statement handles (int): above it, the statement is refused
#: before it runs, with the estimate in the error. Read from the server's EXPLAIN (the one
#: read-only sessions run anyway, or one of the gate's own); not on SQL Server.
max_estimated_rows: Optional[int] = None

# Schemas of any size ------------------------------------------------------------------------
#: The schema functions read all columns in one statement (not one per table), and the schema
#: tools take optional arguments (tables, pattern, offset): a schema too large for
#: ``model_max_chars`` reaches the model as a catalogue of every table name, and the full
#: entries of chosen tables (with comments) come through the arguments.
schema_catalogue: bool = False

# The agent executor ---------------------------------------------------------------------------
#: The executor does not echo every step and tool result to standard output.
quiet_executor: bool = False

# The code tool's sandbox ------------------------------------------------------------------
#: Every program ``codedesk.execute_code`` runs is confined by the kernel: no network, files only
#: of the code environment, the system and its own folders, no signals or ptrace to the
#: application, and the limits below. Where the kernel cannot confine it, the code is not run.
sandbox_code: bool = False
#: Writable private memory of one confined process, in MiB (int; None: no bound).
sandbox_memory_mib: Optional[int] = 2048
#: Processes and threads of one confined run together (int; None: no bound).
sandbox_processes: Optional[int] = 64
#: Size of one file a confined program writes, in MiB (int; None: no bound).
sandbox_file_mib: Optional[int] = 1024
#: CPU seconds of one confined process (int; None: no bound).
sandbox_cpu_seconds: Optional[int] = 600
#: All a confined run writes, in MiB (int; None: no total bound): its private folder, the media
#: folder and ``sandbox_folders`` together. The program writes on a private tmpfs of that size
#: (it still sees what the folders held); when it ends, what it wrote is moved into the real
#: folders. Past the bound its writes fail with ENOSPC. Held in memory during the run, so it
#: counts toward the run's memory bound where a control group holds that.
sandbox_disk_mib: Optional[int] = None
#: Further folders a confined program may read and write (texts); the agent's code tool adds
#: its media folder by itself.
sandbox_folders: Tuple[str, ...] = ()


def sandbox_problem() -> Optional[str]:
    """None when this system can confine code runs (``sandbox_code``); otherwise why not."""
    from brisova_ai_sdk import codedesk

    return codedesk._sandbox_problem()


def sandbox_shortfall():
    """None when confined code runs get the whole sandbox here (or, with ``sandbox_problem()``
    not None, none at all); otherwise what they go without (namespaces refused, as in a
    container's default seccomp profile) while Landlock and the filter still confine them."""
    from brisova_ai_sdk import codedesk

    return codedesk._sandbox_shortfall()


def sandbox_bounds() -> Dict[str, str]:
    """Which mechanism bounds each resource of a confined run on this host with the settings as
    they are now: ``memory`` (a control group for all processes of a run together where this
    host may make one, else per process), ``processes`` and ``disk``; one sentence each."""
    from brisova_ai_sdk import codedesk

    return codedesk._sandbox_bounds()


#: The values ``use_recommended`` sets, chosen from measurements on a public sample database.
RECOMMENDED: Dict[str, object] = {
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
    "sandbox_code": True,
    "sandbox_disk_mib": 1024,
    "schema_catalogue": True,
}


def use_recommended(**overrides: object) -> None:
    """Turns on the recommended set; keyword arguments replace single values of it."""
    unknown = set(overrides) - set(RECOMMENDED)
    if unknown:
        raise TypeError("unknown settings: " + ", ".join(sorted(unknown)))
    values = dict(RECOMMENDED, **overrides)
    for name, value in values.items():
        globals()[name] = value


def reset() -> None:
    """Puts every setting back to its default (those of ``use_recommended`` and all others)."""
    for name, value in _DEFAULTS.items():
        globals()[name] = value

# What the query and schema functions observed during one tool call of the agent, for the tool
# to tell the model (error texts, column names, row counts, keys). Set only while a tool runs.
_tool_call = threading.local()

# The media folder of the agent whose code tool is running, for the sandbox to make writable.
_sandbox_media = threading.local()


def _is_setting(name: str, value: object) -> bool:
    return not name.startswith("_") and name != "RECOMMENDED" and isinstance(
        value, (bool, int, float, str, tuple, type(None)))


# Taken last, so that every setting above is in it.
_DEFAULTS: Dict[str, object] = {name: value for name, value in globals().items() if _is_setting(name, value)}
