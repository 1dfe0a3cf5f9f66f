// functions.h - the agent module's functions and the pieces create_agent is built from.
#pragma once

#include "frame.h"

namespace agent {

extern const frame::FunctionDef plan;
extern const frame::FunctionDef create_chat_openai_instance;
extern const frame::FunctionDef create_agent;
extern const frame::FunctionDef run_agent;

/// The seven tools, in the order they are offered to the model, for `engine`; the code tool may
/// write in `media_path`.
py::list build_tools(const frame::Call& call, py::handle media_path, py::handle engine);

/// The code tool's function under the sandbox setting: `func` run with `media_path` writable;
/// warns once when this system cannot confine code.
py::object confined_code_function(const frame::Call& call, py::handle func, py::handle media_path);

/// The system message: fixed directives around the engine, the media path and the caller's
/// instructions.
py::str instructions_text(py::handle engine, py::handle media_path, py::handle instructions);

}  // namespace agent
