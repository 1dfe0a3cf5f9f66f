// framework.cpp - the framework's names on the installed line, chosen once when the module loads.
#include "framework.h"

#include <string>

namespace agent::framework {
namespace {

struct Import {
  const char* module;
  const char* first;
  const char* second;  // or nullptr
};

// In the order the module body binds them.
const Import kLine03[] = {
    {"langchain.pydantic_v1", "BaseModel", "Field"},
    {"langchain.tools", "StructuredTool", nullptr},
    {"langchain.agents", "AgentExecutor", nullptr},
    {"langchain_openai", "ChatOpenAI", nullptr},
    {"langchain.prompts", "ChatPromptTemplate", "MessagesPlaceholder"},
    {"langchain.agents.format_scratchpad.openai_tools", "format_to_openai_tool_messages", nullptr},
    {"langchain.agents.output_parsers.openai_tools", "OpenAIToolsAgentOutputParser", nullptr},
    {"langchain_core.messages", "AIMessage", "HumanMessage"},
    {"langchain.agents.agent", "RunnableAgent", nullptr},
    {"langchain_community.callbacks", "get_openai_callback", nullptr},
};

const Import kLine1[] = {
    {"pydantic", "BaseModel", "Field"},
    {"langchain_core.tools", "StructuredTool", nullptr},
    {"langchain_classic.agents", "AgentExecutor", nullptr},
    {"langchain_openai", "ChatOpenAI", nullptr},
    {"langchain_core.prompts", "ChatPromptTemplate", "MessagesPlaceholder"},
    {"langchain_classic.agents.format_scratchpad.openai_tools", "format_to_openai_tool_messages", nullptr},
    {"langchain_classic.agents.output_parsers.openai_tools", "OpenAIToolsAgentOutputParser", nullptr},
    {"langchain_core.messages", "AIMessage", "HumanMessage"},
    {"langchain_classic.agents.agent", "RunnableAgent", nullptr},
    {"langchain_community.callbacks", "get_openai_callback", nullptr},
};

// A notice that the framework gives about its own packages when one loads, and that would read
// as addressed to the application: the packages that put their own warning filters first when
// they load are loaded before, so that their filters stay in place afterwards, as without us.
struct QuietImport {
  std::initializer_list<const char*> loaded_before;
  const char* module;
  const char* category_module;
  const char* category;
  const char* message;  // the notice's beginning
};

// The pydantic_v1 shim asks its importer to change imports, which would be ours.
const QuietImport kQuiet03{{"langchain"}, "langchain.pydantic_v1", "langchain_core._api.deprecation",
                           "LangChainDeprecationWarning", "As of langchain-core 0.3.0, LangChain uses pydantic"};
// The community package's last line announces its end to whoever imports it first.
const QuietImport kQuiet1{{"langchain_core", "langchain_classic"}, "langchain_community", "builtins",
                          "DeprecationWarning", "`langchain-community` is being sunset"};

void import_quietly(const QuietImport& quiet) {
  for (const char* name : quiet.loaded_before) py::module_::import(name);
  py::object category = py::module_::import(quiet.category_module).attr(quiet.category);
  py::object warnings = py::module_::import("warnings");
  frame::with(warnings.attr("catch_warnings")(), [&](py::handle) {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = std::string("^") + quiet.message,
                                    py::arg("category") = category);
    py::module_::import(quiet.module);
  });
}

// The 1.x line: langchain's own version is 1 or later.
bool line1_installed() {
  py::object version = py::getattr(py::module_::import("langchain"), "__version__", py::str(""));
  std::string text = py::str(version);
  return !text.empty() && text[0] >= '1' && text[0] <= '9';
}

// On the 1.x line the classic agent classes are a package of their own, which the community
// package's 0.3 line, that also installs beside langchain 1.x, does not bring along.
void require_classic_package() {
  if (!py::module_::import("importlib.util").attr("find_spec")("langchain_classic").is_none()) return;
  py::object error = py::module_::import("builtins").attr("ModuleNotFoundError")(
      "No module named 'langchain_classic': brisova_ai_sdk.agent needs it beside langchain 1.x; "
      "install it with: pip install \"langchain-classic>=1.1.0,<2\"",
      py::arg("name") = "langchain_classic");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw frame::error{};
}

// The line chosen when the module loaded.
bool g_line1 = false;

// The chat model of the 0.3 line kept a reply's tool calls as the service sent them, beside the
// parsed ones; the 1.x line keeps a call whose arguments are not JSON only among the invalid
// calls, which the classic output parser does not read: it would take a reply without a readable
// call for the final answer, its empty text. Such a reply goes on with its calls as sent, from
// which the parser reports the unreadable arguments to the model as on the 0.3 line.
py::object with_raw_tool_calls(frame::Call& call) {
  py::object message = py::reinterpret_borrow<py::object>(call[0]);
  py::object invalid = py::getattr(message, "invalid_tool_calls", py::none());
  if (invalid.is_none() || !py::bool_(invalid) || py::bool_(message.attr("tool_calls"))) return message;
  py::dict kept = frame::check(PyDict_Copy(message.attr("additional_kwargs").ptr()));
  if (kept.contains("tool_calls")) return message;
  py::list sent;
  for (py::handle entry : invalid) {
    py::dict function, tool_call;
    function["arguments"] = entry[py::str("args")];
    function["name"] = entry[py::str("name")];
    tool_call["id"] = entry[py::str("id")];
    tool_call["function"] = function;
    tool_call["type"] = "function";
    sent.append(tool_call);
  }
  kept["tool_calls"] = sent;
  py::dict update;
  update["additional_kwargs"] = kept;
  return message.attr("model_copy")(py::arg("update") = update);
}

const frame::FunctionDef kWithRawToolCalls{"with_raw_tool_calls", "create_agent.<locals>.with_raw_tool_calls",
                                           nullptr, {"message"}, 1, nullptr, with_raw_tool_calls};

bool is_pydantic_v1(py::handle base_model) { return !py::hasattr(base_model, "model_json_schema"); }

}  // namespace

void import_names(frame::Module& m) {
  bool line1 = line1_installed();
  g_line1 = line1;
  if (line1) require_classic_package();
  import_quietly(line1 ? kQuiet1 : kQuiet03);
  for (const Import& entry : line1 ? kLine1 : kLine03) {
    if (entry.second)
      m.from_import(entry.module, {entry.first, entry.second});
    else
      m.from_import(entry.module, {entry.first});
  }
}

py::object model_reply_stage(const frame::Call& call) {
  return g_line1 ? call.function(kWithRawToolCalls) : py::object();
}

py::object optional_annotation(py::handle base_model, py::handle type) {
  py::object typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional")[type];
  if (is_pydantic_v1(base_model)) return optional;
  // pydantic 2 would offer `type` or null with a default of null; the schema of `type` alone is
  // what pydantic 1 offered.
  py::object schema = py::module_::import("pydantic").attr("TypeAdapter")(type).attr("json_schema")();
  py::object with_schema = py::module_::import("pydantic.json_schema").attr("WithJsonSchema")(schema);
  return typing.attr("Annotated")[py::make_tuple(optional, with_schema)];
}

py::object optional_field(py::handle base_model, py::handle field, const char* description) {
  if (is_pydantic_v1(base_model)) return field(py::none(), py::arg("description") = description);
  // A default made by a factory is left out of pydantic 2's schema.
  py::handle none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
  return field(py::arg("default_factory") = none_type, py::arg("description") = description);
}

}  // namespace agent::framework
