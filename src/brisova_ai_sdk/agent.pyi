# Type stubs of the native module brisova_ai_sdk.agent: the chat model, the custom agent, the
# assembly of the agent executor and the run of one question.
import concurrent.futures
from typing import Any, Awaitable, Callable, Coroutine, Final, Mapping, Union

# The classes of the framework's 1.x line, which keeps them in langchain-classic; a type checker
# beside the 0.3 line sees them as Any.
try:
    from langchain_classic.agents import AgentExecutor  # type: ignore[import-not-found, unused-ignore]
    from langchain_classic.agents.agent import RunnableAgent  # type: ignore[import-not-found, unused-ignore]
except ImportError:
    from langchain.agents import AgentExecutor  # type: ignore[attr-defined, no-redef, unused-ignore]
    from langchain.agents.agent import RunnableAgent  # type: ignore[import-not-found, no-redef, unused-ignore]
from langchain_core.agents import AgentAction
from langchain_core.callbacks import Callbacks
from langchain_core.tools import StructuredTool
from langchain_openai import ChatOpenAI

from brisova_ai_sdk.codedesk import ensure_virtual_environment as ensure_virtual_environment
from brisova_ai_sdk.codedesk import execute_code as execute_code
from brisova_ai_sdk.codedesk import initialize_environment as initialize_environment
from brisova_ai_sdk.codedesk import install_defaults as install_defaults
from brisova_ai_sdk.codedesk import install_dependencies as install_dependencies
from brisova_ai_sdk.codedesk import safe_install_modules as safe_install_modules
from brisova_ai_sdk import querydesk as _querydesk
from brisova_ai_sdk.querydesk import execute_mssql_query as execute_mssql_query
from brisova_ai_sdk.querydesk import execute_mysql_query as execute_mysql_query
from brisova_ai_sdk.querydesk import execute_pgdb_query as execute_pgdb_query
from brisova_ai_sdk.querydesk import get_mssql_db_schema as get_mssql_db_schema
from brisova_ai_sdk.querydesk import get_mysql_database_schema as get_mysql_database_schema
from brisova_ai_sdk.querydesk import get_pgdb_schema as get_pgdb_schema

# codedesk's variables as they were when this module loaded: copies that nothing reads, so
# assigning them changes nothing (codedesk.execution_timeout and codedesk's set-up are live).
env_path: Final[str | None]
python_executable: Final[str | None]
execution_timeout: Final[int | float | None]

class CustomRunnableAgent(RunnableAgent):  # type: ignore[misc, unused-ignore]
    # `callbacks` has no default here (the executor always passes it), and the result is the
    # pipeline's own: the tool calls to make next, or the final answer.
    def plan(  # type: ignore[override, unused-ignore]
        self, intermediate_steps: list[tuple[AgentAction, str]], callbacks: Callbacks, **kwargs: Any
    ) -> Any:
        """The next step: the tool calls to make, or the final answer, from the pipeline given
        the steps taken so far.
        """

def create_chat_openai_instance(brisova_api_key: str) -> ChatOpenAI:
    """The chat model, with the model name, temperature and OpenAI key that the vendor
    service gives for `brisova_api_key`.
    """

def create_agent(
    brisova_api_key: str, media_path: str, engine: str, instructions: str | None = None
) -> AgentExecutor | None:
    """Builds the agent executor for one database engine ("MySQL", "PostgreSQL" or "MsSQL"):
    the seven tools, the chat model, the instructions (charts saved under `media_path`, plus
    `instructions` when given) and the custom agent. None when it cannot be built.
    """

def run_agent(agent: AgentExecutor | None, brisova_api_key: str, query: str) -> str:
    """Asks `agent` the question `query` and returns its answer text (or a fixed failure
    text); the token and cost totals are reported to the vendor service.
    """

# Embedding: agents bound to their own database, the record of a run, stop requests, asyncio.
class Step:
    tool: str
    input: str | dict[str, Any] | None  # the SQL or code the tool received; a schema tool's arguments, or None
    read: str | None  # the text the model read
    rows: list[Any] | None  # the rows the statement returned
    failed: bool
    connection_failed: bool
    why: str | None  # the error text, secrets masked
    seconds: float
    # Only in steps of an agent with an approval hook (on_sql, on_code) for the tool:
    approval: str  # "allowed", "denied" or "edited"
    approval_reason: str | None  # why it was denied (the hook's Deny reason, its error, a late answer)
    edited: str | None  # the text the hook had run instead of input
    files: list[SavedFile]  # only a step of tools_for given to on_step: what its code wrote
    def to_dict(self) -> dict[str, Any]:
        """The JSON form: the fields above by these names, rows as lists (see Record.to_dict)."""

class Record:
    text: str  # the answer as run_agent returns it
    answer: Any  # text parsed as JSON, or None
    steps: list[Step]
    prompt_tokens: int | None
    completion_tokens: int | None
    tokens: int | None
    cost: float | None
    seconds: float
    error: str | None
    connection_failed: bool
    sql_failed: bool
    stopped: str | None  # None, "timeout" or "cancelled"
    failed: bool
    files: list[SavedFile]  # what the run's code wrote in the media folder
    image_missing: bool | None  # the answer's image_url names none of files; None: files not recorded

    def to_dict(self) -> dict[str, Any]:
        """The JSON form (json.dumps takes it): the fields above by these names, steps by Step.to_dict, files as
        dicts of path, size and type;
        a Decimal as its exact text, dates and times in ISO 8601, a timedelta in seconds, bytes as
        hexadecimal text, a float that is not finite as None, any other value as its text.
        """

class SavedFile:
    path: str  # absolute
    size: int  # bytes
    type: str | None  # MIME type guessed from the name

class CancelToken:
    def __init__(self) -> None:
        """A request to stop, not yet made."""
    def cancel(self) -> None:
        """Stops every run given this token, now and later; the running tool ends (statement cancelled, program killed)."""
    @property
    def cancelled(self) -> bool:
        """Whether cancel() was called."""

class Deny:
    """An approval hook's answer that refuses the statement or code; the model reads the reason."""
    reason: str
    def __init__(self, reason: str = "") -> None:
        """A refusal whose reason (a text) the model and the record read."""

class ToolRequest:
    """What an approval hook is asked about."""
    tool: str  # the tool's name, such as "ExecutePostgresSQLQuery"
    kind: str  # "sql" or "code"
    text: str  # the SQL or code the model wrote
    question: str | None  # the question of the run; None outside ask and ask_async
    database: _querydesk.Database  # the agent's database, its password empty

# True or None: run it; False or a Deny: refuse it; a str: run that instead. A coroutine function
# may answer as well (on the loop of ask_async).
_Answer = Union[bool, None, Deny, str]
_ApprovalHook = Callable[[ToolRequest], Union[_Answer, Awaitable[_Answer]]]

def create_agent_for(
    database: _querydesk.Database,
    brisova_api_key: str,
    media_path: str,
    instructions: str | None = None,
    on_sql: _ApprovalHook | None = None,
    on_code: _ApprovalHook | None = None,
) -> AgentExecutor:
    """Creates an agent executor as create_agent does, for database.engine, whose tools always use
    `database` (a querydesk.Database), whatever querydesk's db_* variables say. Its runs can be
    recorded with ask(). Raises TypeError for another value, RuntimeError when create_agent failed.
    on_sql and on_code: approval hooks, called with a ToolRequest before each statement or program;
    True or None runs it, False or a Deny refuses it, a str runs instead (see the README).
    """

def tools_for(
    database: _querydesk.Database,
    media_path: str,
    on_step: Callable[[Step], object] | None = None,
    cancel: CancelToken | None = None,
    on_sql: _ApprovalHook | None = None,
    on_code: _ApprovalHook | None = None,
) -> list[StructuredTool]:
    """The seven tools of an agent of create_agent_for, bound to `database` (a querydesk.Database), as
    framework tools any tool-calling agent takes: the same names, descriptions, argument schemas and
    safeguards (result budget, masking, schema catalogue, sandbox, read-only sessions as the settings
    say). Each call is logged on the logger "brisova_ai_sdk"; `on_step` (a callable) receives its
    Step, with `files` (the SavedFiles its code wrote under `media_path`). `cancel` (a CancelToken)
    stops the running calls (statement cancelled, program killed) and refuses later ones. on_sql and
    on_code: approval hooks, as create_agent_for takes them.
    """

def ask(
    agent: AgentExecutor | None,
    brisova_api_key: str,
    question: str,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
    identity: Mapping[str, Any] | None = None,
) -> Record:
    """Puts `question` to `agent` (an executor of create_agent_for or create_agent) as run_agent does,
    and returns a Record of the run: the answer, the steps (tool calls of an agent made by
    create_agent_for), tokens, cost, seconds and what failed. `timeout` bounds the whole question
    in seconds; `cancel` is a CancelToken whose cancel() stops the run from another thread. The
    running tool ends cleanly: its SQL statement is cancelled, its program killed. `identity`, a
    mapping with "role" and/or "settings", is set in every database session of the run (read-only
    sessions only), for the database's row-level rules.
    """

def ask_async(
    agent: AgentExecutor | None,
    brisova_api_key: str,
    question: str,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
    executor: concurrent.futures.Executor | None = None,
    identity: Mapping[str, Any] | None = None,
) -> Coroutine[Any, Any, Record]:
    """A coroutine of ask(): `await ask_async(...)` or `asyncio.run(ask_async(...))` runs the question on a
    worker thread of `executor` (a concurrent.futures executor; None: the running loop's default one)
    and returns its Record. `timeout` counts from this call, time waiting for a worker included: a
    question still waiting for a worker at its bound is given its stopped record then.
    Cancelling it (task cancellation, asyncio.wait_for) stops the run as CancelToken.cancel() does.
    """
