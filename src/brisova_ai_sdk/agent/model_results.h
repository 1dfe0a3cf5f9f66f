// model_results.h - what the tools of create_agent hand the model when the opt-in tool settings
// of brisova_ai_sdk.settings are on: limited, compact results and visible outcomes.
#pragma once

#include "frame.h"

namespace agent {

/// True when any setting that shapes tool results is on.
bool tool_settings_on();

/// The engine a tool works on, and the tools the model should use for each engine.
struct ToolEngine {
  const char* engine;        // "MySQL", "PostgreSQL", "MsSQL"
  const char* schema_tool;   // its schema tool's name
  const char* query_tool;    // its SQL tool's name
};
extern const ToolEngine kMySQLTools, kPostgresTools, kMsSQLTools;

/// A function for the SQL tool of `engine` that calls `func` and shapes its result;
/// `configured` is the engine create_agent was given.
py::object sql_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine, py::handle configured);
/// The same for a schema tool.
py::object schema_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine,
                                py::handle configured);
/// The text of an error as the model may read it: the configured password masked.
py::str masked_error_text(py::handle error);
/// The text for a tool that could not connect; it names the configured engine's tools when they differ.
py::str connect_failure_text(py::handle error, const ToolEngine& tool, py::handle configured);
/// The same for the code tool.
py::object code_tool_function(const frame::Call& call, py::handle func);
/// The handler that turns a tool's argument validation error into a result for the model.
py::object argument_error_function(const frame::Call& call);

}  // namespace agent
