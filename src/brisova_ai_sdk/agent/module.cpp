// module.cpp - agent: tools, instructions, the custom agent, assembly and the run of a question.
#include "approval.h"
#include "embedding.h"
#include "env_file.h"
#include "framework.h"
#include "functions.h"

namespace {

// Fills the Python module when it is first imported: names from other modules first, then the
// agent class and the functions built on them. The steps run in order, and a later binding of a
// name replaces an earlier one.
void body(frame::Module& m) {
  agent::framework::import_names(m);

  m.from_import("brisova_ai_sdk.querydesk", {"execute_mysql_query", "get_mysql_database_schema", "get_pgdb_schema",
                                             "execute_pgdb_query", "get_mssql_db_schema", "execute_mssql_query"});
  // A star import can bind names not listed here, so the explicit imports and definitions after it
  // win when names coincide.
  m.import_star("brisova_ai_sdk.codedesk");
  m.from_import("brisova_ai_sdk.api", {"BrisovaAPIHandler"});
  m.from_import("dotenv", {"load_dotenv"});
  agent::load_env_file(m);

  py::dict body_of_agent;
  body_of_agent["plan"] = m.function(agent::plan);
  // The base class is read from the module at this point, so RunnableAgent must be bound before
  // this line.
  m.define_class("CustomRunnableAgent", py::make_tuple(m.get("RunnableAgent")), body_of_agent);

  m.def(agent::create_chat_openai_instance);
  m.def(agent::create_agent, py::make_tuple(py::none()));
  m.from_import("brisova_ai_sdk.api", {"send_user_question"});
  m.def(agent::run_agent);

  agent::define_embedding_classes(m);
  agent::embedding::define_timer(m);
  agent::define_approval_classes(m);
  m.def(agent::create_agent_for, py::make_tuple(py::none(), py::none(), py::none()));
  m.def(agent::ask, py::make_tuple(py::none(), py::none(), py::none()));
  m.def(agent::tools_for, py::make_tuple(py::none(), py::none(), py::none(), py::none()));
  agent::define_ask_coroutine(m);
  m.def(agent::ask_async, py::make_tuple(py::none(), py::none(), py::none(), py::none()));
}

const frame::ModuleSpec spec{"agent", {"print", "str"}, body};

}  // namespace

// Python finds this entry point by the name PyInit_ plus the module's own name, so the suffix must
// stay "agent".
PyMODINIT_FUNC PyInit_agent() { return frame::init_module(spec); }
