// module.cpp - agent: tools, instructions, the custom agent, assembly and the run of a question.
#include "embedding.h"
#include "env_file.h"
#include "functions.h"

namespace {

// The framework's pydantic_v1 shim warns on import that its importer should change imports,
// which would tell our users to change ours. That one warning is silenced for that one import.
// The framework's packages put their own warning filters first when they load, so they are
// loaded before the block: their filters stay in place afterwards, as without us.
void import_pydantic_shim(frame::Module& m) {
  py::module_::import("langchain");
  py::object category = py::module_::import("langchain_core._api.deprecation").attr("LangChainDeprecationWarning");
  py::object warnings = py::module_::import("warnings");
  frame::with(warnings.attr("catch_warnings")(), [&](py::handle) {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "As of langchain-core 0.3.0, LangChain uses pydantic",
                                    py::arg("category") = category);
    m.from_import("langchain.pydantic_v1", {"BaseModel", "Field"});
  });
}

void body(frame::Module& m) {
  import_pydantic_shim(m);
  m.from_import("langchain.tools", {"StructuredTool"});
  m.from_import("langchain.agents", {"AgentExecutor"});
  m.from_import("langchain_openai", {"ChatOpenAI"});
  m.from_import("langchain.prompts", {"ChatPromptTemplate", "MessagesPlaceholder"});
  m.from_import("langchain.agents.format_scratchpad.openai_tools", {"format_to_openai_tool_messages"});
  m.from_import("langchain.agents.output_parsers.openai_tools", {"OpenAIToolsAgentOutputParser"});
  m.from_import("langchain_core.messages", {"AIMessage", "HumanMessage"});
  m.from_import("langchain.agents.agent", {"RunnableAgent"});
  m.from_import("langchain_community.callbacks", {"get_openai_callback"});

  m.from_import("brisova_ai_sdk.querydesk", {"execute_mysql_query", "get_mysql_database_schema", "get_pgdb_schema",
                                             "execute_pgdb_query", "get_mssql_db_schema", "execute_mssql_query"});
  m.import_star("brisova_ai_sdk.codedesk");
  m.from_import("brisova_ai_sdk.api", {"BrisovaAPIHandler"});
  m.from_import("dotenv", {"load_dotenv"});
  agent::load_env_file(m);

  py::dict body_of_agent;
  body_of_agent["plan"] = m.function(agent::plan);
  m.define_class("CustomRunnableAgent", py::make_tuple(m.get("RunnableAgent")), body_of_agent);

  m.def(agent::create_chat_openai_instance);
  m.def(agent::create_agent, py::make_tuple(py::none()));
  m.from_import("brisova_ai_sdk.api", {"send_user_question"});
  m.def(agent::run_agent);

  agent::define_embedding_classes(m);
  agent::embedding::define_timer(m);
  m.def(agent::create_agent_for, py::make_tuple(py::none()));
  m.def(agent::ask, py::make_tuple(py::none(), py::none()));
  agent::define_ask_coroutine(m);
  m.def(agent::ask_async, py::make_tuple(py::none(), py::none(), py::none()));
}

const frame::ModuleSpec spec{"agent", {"print", "str"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_agent() { return frame::init_module(spec); }
