# Type stubs of the native module brisova_ai_sdk.agent: the chat model, the custom agent, the
# assembly of the agent executor and the run of one question.
from typing import Any, Final

from langchain.agents import AgentExecutor
from langchain.agents.agent import RunnableAgent
from langchain_core.agents import AgentAction
from langchain_core.callbacks import Callbacks
from langchain_openai import ChatOpenAI

from brisova_ai_sdk.codedesk import ensure_virtual_environment as ensure_virtual_environment
from brisova_ai_sdk.codedesk import execute_code as execute_code
from brisova_ai_sdk.codedesk import initialize_environment as initialize_environment
from brisova_ai_sdk.codedesk import install_defaults as install_defaults
from brisova_ai_sdk.codedesk import install_dependencies as install_dependencies
from brisova_ai_sdk.codedesk import safe_install_modules as safe_install_modules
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

class CustomRunnableAgent(RunnableAgent):
    # `callbacks` has no default here (the executor always passes it), and the result is the
    # pipeline's own: the tool calls to make next, or the final answer.
    def plan(  # type: ignore[override]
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
