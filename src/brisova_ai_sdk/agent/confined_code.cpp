// confined_code.cpp - the code tool under the sandbox setting: the run may write the agent's
// media folder, and an agent created where the kernel cannot confine code says so once.
#include "functions.h"

namespace agent {
namespace {

// `execute_code(code)` with this agent's media folder made writable for the run.
py::object confined_code_body(frame::Call& call) {
  py::handle func = call.closure(0), media_path = call.closure(1);
  py::object local = frame::sdk_settings().attr("_sandbox_media");
  py::object previous = py::getattr(local, "folder", py::none());
  local.attr("folder") = media_path;
  py::object result;
  frame::try_finally([&] { result = func(call[0]); }, [&] { local.attr("folder") = previous; });
  return result;
}

const frame::FunctionDef kConfinedCode{"execute_python_code", "create_agent.<locals>.execute_python_code", nullptr,
                                       {"code"}, 1, nullptr, confined_code_body};

void warn_when_unconfinable() {
  py::object problem = py::module_::import("brisova_ai_sdk.codedesk").attr("_sandbox_problem")();
  if (problem.is_none()) return;
  std::string message =
      "settings.sandbox_code is on, but this system cannot confine the agent's code (" +
      std::string(py::str(problem)) +
      "): the code tool will refuse to run code. Set settings.sandbox_code = False to run it unconfined.";
  frame::check(PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1));
}

}  // namespace

py::object confined_code_function(const frame::Call& call, py::handle func, py::handle media_path) {
  warn_when_unconfinable();
  return call.function(kConfinedCode, py::tuple(), py::make_tuple(func, media_path));
}

}  // namespace agent
