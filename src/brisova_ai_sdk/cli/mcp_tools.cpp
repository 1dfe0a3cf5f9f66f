// mcp_tools.cpp - the tools brisova-mcp offers: the bound tools of its database (and `ask` when a
// model is configured), listed with what each enforces, and called on worker threads whose
// statement or program a cancel request stops. Every outcome of a call is a tool result; a
// refusal, an error or a bound is one with isError set.
#include "mcp.h"

#include "tool_scope.h"

#include <string>

namespace cli::mcp {
namespace {

const char* const kCodeTool = "ExecutePythonCode";
const char* const kCutNote = "[Result cut:";  // how the SQL tool's text begins when the budget cut it
constexpr long long kMaxFileBytes = 8 << 20;  // a saved file sent back whole; a larger one is only named

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }
py::object types() { return import("mcp.types"); }

py::object text_content(py::handle text) { return types().attr("TextContent")(py::arg("type") = "text", py::arg("text") = text); }

py::object tool_result(py::list content, py::handle structured, bool failed) {
  return types().attr("CallToolResult")(py::arg("content") = content, py::arg("structured_content") = structured,
                                        py::arg("is_error") = py::bool_(failed));
}

// A result that says what went wrong, secrets masked.
py::object error_result(const Server& server, py::handle why) {
  py::str text = server.masked(frame::concat({py::str("Error: "), frame::text(why)}));
  py::dict structured;
  structured["failed"] = py::bool_(true);
  structured["why"] = text;
  py::list content;
  content.append(text_content(text));
  return tool_result(content, structured, true);
}

std::string setting_text(py::handle settings, const char* name) {
  py::object value = settings.attr(name);
  return value.is_none() ? std::string() : frame::text(value).cast<std::string>();
}

bool setting_on(py::handle settings, const char* name) { return truthy(settings.attr(name)); }

// What the server enforces for every call, from the settings it runs with.
std::string enforced(bool code) {
  py::object settings = import("brisova_ai_sdk.settings");
  std::string text;
  if (code) {
    text = setting_on(settings, "sandbox_code")
               ? " Enforced: the program runs confined by the kernel (no network, no files outside its media folder,"
                 " memory, process and CPU bounds); the files it saves come back as images or resources."
               : " Not confined: the program runs with the server's own rights.";
    return text;
  }
  text = " Enforced:";
  text += setting_on(settings, "read_only") ? " read-only session (any write is refused by the database);"
                                            : " NO read-only session (writes are possible);";
  if (!setting_text(settings, "model_max_rows").empty())
    text += " results cut to " + setting_text(settings, "model_max_rows") + " rows and " +
            setting_text(settings, "model_max_chars") + " characters;";
  if (!setting_text(settings, "statement_timeout").empty())
    text += " each statement stopped after " + setting_text(settings, "statement_timeout") + " s;";
  text += " secrets masked in every text.";
  return text;
}

// The rows of `step` as JSON values, at most as many rows and characters as the model may read;
// `cut` when the text the model read says its result was cut.
py::dict rows_within_budget(py::handle step, bool cut) {
  py::dict out;
  py::object rows = step.attr("to_dict")()[py::str("rows")];
  if (rows.is_none()) return out;
  py::list kept = py::list(rows);
  const Py_ssize_t total = static_cast<Py_ssize_t>(kept.size());
  py::object settings = import("brisova_ai_sdk.settings");
  py::object max_rows = settings.attr("model_max_rows"), max_chars = settings.attr("model_max_chars");
  if (!max_rows.is_none() && total > max_rows.cast<Py_ssize_t>()) kept = kept[py::slice(0, max_rows.cast<Py_ssize_t>(), 1)];
  if (!max_chars.is_none()) {
    py::object dumps = import("json").attr("dumps");
    const Py_ssize_t limit = max_chars.cast<Py_ssize_t>();
    // Halving to the longest prefix within the limit.
    Py_ssize_t low = 0, high = static_cast<Py_ssize_t>(kept.size());
    if (py::len(dumps(kept)) > static_cast<std::size_t>(limit)) {
      while (low < high) {
        Py_ssize_t mid = (low + high + 1) / 2;
        if (py::len(dumps(kept[py::slice(0, mid, 1)])) <= static_cast<std::size_t>(limit)) low = mid;
        else high = mid - 1;
      }
      kept = kept[py::slice(0, low, 1)];
    }
  }
  out["rows"] = kept;
  out["truncated"] = py::bool_(cut || static_cast<Py_ssize_t>(kept.size()) < total);
  return out;
}

// The saved files as content a client shows: images as images, others as embedded resources. A
// file is read without following a link, and only a regular file with no other name (no way to
// send a file from outside the media folder).
void add_files(py::list& content, py::list& listed, py::handle files) {
  py::object os = import("os");
  py::object base64 = import("base64");
  for (py::handle file : files) {
    py::dict entry;
    entry["path"] = file.attr("path");
    entry["size"] = file.attr("size");
    entry["type"] = file.attr("type");
    listed.append(entry);
    if (file.attr("size").cast<long long>() > kMaxFileBytes) continue;
    py::object data = py::none();
    frame::try_except(
        PyExc_OSError,
        [&] {
          py::object fd = os.attr("open")(file.attr("path"), os.attr("O_RDONLY").attr("__or__")(os.attr("O_NOFOLLOW")));
          frame::try_finally(
              [&] {
                py::object info = os.attr("fstat")(fd);
                if (!truthy(import("stat").attr("S_ISREG")(info.attr("st_mode"))) || info.attr("st_nlink").cast<long>() != 1)
                  return;
                data = os.attr("read")(fd, py::int_(kMaxFileBytes + 1));
              },
              [&] { os.attr("close")(fd); });
        },
        [](py::handle) {});
    if (data.is_none()) continue;
    py::object encoded = base64.attr("b64encode")(data).attr("decode")("ascii");
    py::object type = file.attr("type");
    if (PyUnicode_Check(type.ptr()) && type.attr("startswith")("image/").cast<bool>()) {
      content.append(types().attr("ImageContent")(py::arg("type") = "image", py::arg("data") = encoded,
                                                  py::arg("mimeType") = type));
    } else {
      py::object blob = types().attr("BlobResourceContents")(
          py::arg("uri") = import("pathlib").attr("Path")(file.attr("path")).attr("as_uri")(),
          py::arg("mimeType") = type.is_none() ? py::object(py::str("application/octet-stream")) : type,
          py::arg("blob") = encoded);
      content.append(types().attr("EmbeddedResource")(py::arg("type") = "resource", py::arg("resource") = blob));
    }
  }
}

// One call of a bound tool, on a worker thread: closure (server capsule, tool, arguments, token).
py::object tool_work(frame::Call& call) {
  const Server& server = Server::of(call.closure(0));
  py::handle tool = call.closure(1), arguments = call.closure(2);
  py::list steps;
  py::dict scope;
  scope["cancel"] = call.closure(3);
  scope["on_step"] = steps.attr("append");
  py::object result;
  py::object failure;
  {
    frame::scope::Enter entered(scope);
    frame::try_except(
        frame::Exception(), [&] { result = tool.attr("invoke")(arguments); },
        [&](py::handle e) { failure = py::reinterpret_borrow<py::object>(e); });
  }
  if (failure) return error_result(server, frame::text(failure));
  py::object step = steps.size() ? py::object(steps[steps.size() - 1]) : py::object(py::none());
  py::object text = PyUnicode_Check(result.ptr())
                        ? result
                        : import("json").attr("dumps")(result, py::arg("default") = call.builtin("str"),
                                                       py::arg("ensure_ascii") = false);
  // No step: the tool's function never ran, its arguments were refused (the text says why).
  bool failed = step.is_none() || step.attr("failed").cast<bool>();
  const bool cut = PyUnicode_Check(text.ptr()) && text.attr("startswith")(kCutNote).cast<bool>();
  py::dict structured = step.is_none() ? py::dict() : rows_within_budget(step, cut);
  structured["failed"] = py::bool_(failed);
  structured["why"] = step.is_none() ? py::object(text) : py::object(step.attr("why"));
  py::list content;
  content.append(text_content(text));
  if (!step.is_none() && py::hasattr(step, "files")) {
    py::list listed;
    add_files(content, listed, step.attr("files"));
    if (frame::equals(tool.attr("name"), py::str(kCodeTool))) structured["files"] = listed;
  }
  return tool_result(content, structured, failed);
}

// A whole question through the agent: closure (server capsule, question, token).
py::object ask_work(frame::Call& call) {
  const Server& server = Server::of(call.closure(0));
  py::handle question = call.closure(1);
  if (!PyUnicode_Check(question.ptr()) || !truthy(question.attr("strip")()))
    return error_result(server, py::str("ask needs a question (a text)"));
  py::object record = py::none();
  py::object failure;
  frame::try_except(
      frame::Exception(),
      [&] {
        record = import("brisova_ai_sdk.agent").attr("ask")(server.agent, server.api_key, question,
                                                             py::arg("cancel") = call.closure(2));
      },
      [&](py::handle e) { failure = py::reinterpret_borrow<py::object>(e); });
  if (failure) return error_result(server, frame::text(failure));
  py::dict structured = record.attr("to_dict")();
  py::list steps;  // each step's rows within the budget, as the SQL tool's
  for (py::handle step : record.attr("steps")) {
    py::dict form = step.attr("to_dict")();
    py::dict rows = rows_within_budget(step, false);
    form["rows"] = rows.contains("rows") ? py::object(rows["rows"]) : py::object(py::none());
    steps.append(form);
  }
  structured["steps"] = steps;
  py::list content;
  content.append(text_content(record.attr("text")));
  py::list listed;
  add_files(content, listed, record.attr("files"));
  return tool_result(content, structured, record.attr("failed").cast<bool>());
}

const frame::FunctionDef kToolWork{"tool_call", "brisova_mcp.tool_call", nullptr, {}, 0, nullptr, tool_work};
const frame::FunctionDef kAskWork{"ask_call", "brisova_mcp.ask_call", nullptr, {}, 0, nullptr, ask_work};

// A future already holding `value`: what a handler returns when it has nothing to wait for.
py::object done_future(py::handle value) {
  py::object future = import("asyncio").attr("get_running_loop")().attr("create_future")();
  future.attr("set_result")(value);
  return future;
}

// When the request's task is cancelled (a client's cancel, a closed session), the future is too:
// the token then stops the worker's statement or program. Closure (server capsule, token).
py::object on_done(frame::Call& call) {
  const Server& server = Server::of(call.closure(0));
  if (call[0].attr("cancelled")().cast<bool>()) {
    call.closure(1).attr("cancel")();
    log(py::str("a tool call was cancelled by its client"));
  }
  server.live.attr("discard")(call.closure(1));
  return py::none();
}
const frame::FunctionDef kOnDone{"on_done", "brisova_mcp.on_done", nullptr, {"future"}, 1, nullptr, on_done};

py::object list_tools(frame::Call& call) {
  const Server& server = Server::of(call.closure(0));
  return done_future(types().attr("ListToolsResult")(py::arg("tools") = server.listed));
}

py::object call_tool(frame::Call& call) {
  const Server& server = Server::of(call.closure(0));
  py::handle params = call[1];
  py::object name = params.attr("name");
  py::object arguments = params.attr("arguments");
  if (arguments.is_none()) arguments = py::dict();
  py::object token = import("brisova_ai_sdk.agent").attr("CancelToken")();
  py::object work;
  if (frame::equals(name, py::str("ask")) && !server.agent.is_none()) {
    work = call.function(kAskWork, py::tuple(),
                         py::make_tuple(call.closure(0), arguments.attr("get")("question"), token));
  } else {
    py::object tool = server.tools.attr("get")(name);
    if (tool.is_none())
      return done_future(error_result(server, frame::concat({py::str("no such tool: "), py::repr(name)})));
    work = call.function(kToolWork, py::tuple(), py::make_tuple(call.closure(0), tool, arguments, token));
  }
  py::object future = import("asyncio").attr("get_running_loop")().attr("run_in_executor")(py::none(), work);
  server.live.attr("add")(token);
  future.attr("add_done_callback")(call.function(kOnDone, py::tuple(), py::make_tuple(call.closure(0), token)));
  return future;
}

const frame::FunctionDef kListTools{"list_tools", "brisova_mcp.list_tools", nullptr, {"ctx", "params"}, 2, nullptr,
                                    list_tools};
const frame::FunctionDef kCallTool{"call_tool", "brisova_mcp.call_tool", nullptr, {"ctx", "params"}, 2, nullptr,
                                   call_tool};

}  // namespace

void Server::describe(const frame::Call&) {
  py::object convert = import("langchain_core.utils.function_calling").attr("convert_to_openai_tool");
  py::object tool_type = types().attr("Tool");
  py::object annotations = types().attr("ToolAnnotations");
  const bool read_only = truthy(import("brisova_ai_sdk.settings").attr("read_only"));
  for (auto item : tools) {
    py::object tool = py::reinterpret_borrow<py::object>(item.second);
    py::object schema = convert(tool)[py::str("function")][py::str("parameters")];
    const bool code = frame::equals(item.first, py::str(kCodeTool));
    listed.append(tool_type(py::arg("name") = item.first,
                            py::arg("description") = frame::text(tool.attr("description")) + py::str(enforced(code)),
                            py::arg("input_schema") = schema,
                            py::arg("annotations") = annotations(py::arg("readOnlyHint") = py::bool_(read_only && !code),
                                                                 py::arg("openWorldHint") = py::bool_(false))));
  }
  if (agent.is_none()) return;
  py::dict schema, properties, question;
  question["type"] = "string";
  question["description"] = "the question, in plain language";
  properties["question"] = question;
  schema["type"] = "object";
  schema["properties"] = properties;
  py::list required;
  required.append(py::str("question"));
  schema["required"] = required;
  listed.append(tool_type(
      py::arg("name") = "ask",
      py::arg("description") =
          py::str("Puts a whole question about the database to this server's own agent (its model calls the tools "
                  "above) and returns the answer with the record of its steps, tokens and cost." +
                  enforced(false)),
      py::arg("input_schema") = schema));
}

py::dict Server::handlers(const frame::Call& call, py::handle capsule) {
  py::dict handlers;
  handlers["on_list_tools"] = call.function(kListTools, py::tuple(), py::make_tuple(capsule));
  handlers["on_call_tool"] = call.function(kCallTool, py::tuple(), py::make_tuple(capsule));
  return handlers;
}

py::str Server::masked(py::handle text) const { return frame::masked(text, secrets); }

void Server::cancel_all() const {
  for (py::handle token : py::list(live)) token.attr("cancel")();
}

void log(py::handle text) {
  import("logging").attr("getLogger")("brisova_ai_sdk").attr("info")("%s", text);
}

}  // namespace cli::mcp
