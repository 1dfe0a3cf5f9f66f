// functions.h - the definitions of cli's functions, bound in order by the module body.
#pragma once

#include "frame.h"

#include <functional>

namespace cli {

// settings.cpp
extern const frame::FunctionDef engine_name;
extern const frame::FunctionDef port_number;
extern const frame::FunctionDef build_parser;
extern const frame::FunctionDef parse_args;

/// Adds the database and agent settings' options, and --env-file, to an argparse parser.
void add_settings(const frame::Call& call, py::handle parser);
/// The settings of `argv`, then `environ`, then the defaults, the required ones checked and the
/// engine's default port filled in; a bad one exits with status 2 through the parser.
py::object read_settings(const frame::Call& call, py::handle parser, py::handle argv, py::handle environ);
/// `parser.error(message)`: exits with status 2.
[[noreturn]] void parser_error(py::handle parser, py::handle message);

// env_file.cpp
extern const frame::FunctionDef load_env_file;

// question.cpp
extern const frame::FunctionDef ask;
extern const frame::FunctionDef parse_answer;
extern const frame::FunctionDef chart_paths;
extern const frame::FunctionDef report;
extern const frame::FunctionDef main;

// termination.cpp
extern const frame::FunctionDef on_sigterm;
/// Runs `body` with SIGTERM raising KeyboardInterrupt on this thread (when it is the
/// interpreter's main thread; otherwise signals stay as they are), and the host's handler put
/// back after. A run that has not ended 5 s after the signal ends the process: "<prog>:
/// terminated" on stderr, status 143.
void with_sigterm_as_interrupt(const frame::Call& call, py::handle prog, const std::function<void()>& body);
/// Whether a SIGTERM came during the last with_sigterm_as_interrupt.
bool terminated();

// mcp_serve.cpp
extern const frame::FunctionDef mcp_main;

/// `print(*values, file=sys.stderr)`.
void print_error(const frame::Call& call, py::handle text);
/// `print(text, flush=True)`: shown before the output of a child process that follows.
void print_now(const frame::Call& call, py::handle text);
/// The host's truth test.
bool truthy(py::handle value);

}  // namespace cli
