// schema_tools.h - the schema tools of create_agent under the opt-in settings: keys, quoting
// and comments in each table's entry, one character budget for the whole result, and, with
// `schema_catalogue` on, a catalogue of every table when the whole schema does not fit.
#pragma once

#include "frame.h"
#include "model_results.h"

namespace agent {

/// True when the schema tools take their optional arguments (tables, pattern, offset).
bool schema_catalogue_on();

/// The argument schema of a schema tool with `schema_catalogue` on, made anew per call of
/// create_agent like the other two: optional `tables`, `pattern` and `offset`.
py::object schema_request_class(const frame::Call& call);

/// The schema tool's function taking those arguments (see schema_tool_function).
py::object catalogue_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine,
                                   py::handle configured);

}  // namespace agent
