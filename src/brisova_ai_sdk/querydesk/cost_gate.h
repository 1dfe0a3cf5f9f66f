// cost_gate.h - settings.max_estimated_rows: a statement whose plan the server estimates above
// the bound is refused before it runs. Off (None), nothing here is called.
#pragma once

#include "session_options.h"

namespace querydesk {

/// Whether settings.max_estimated_rows is set (checked: None or a whole number from 0).
bool cost_gate_on();

/// The EXPLAIN that gives the plan's estimates as JSON, with the text after it.
const char* gate_explain(Engine engine);

/// Refuses (PermissionError) the statement whose EXPLAIN of gate_explain() returned `plan`
/// (the fetched rows) when its estimate exceeds the bound. `sql_query` is the model's text.
void judge_plan(Engine engine, py::handle connection, py::handle plan, py::handle sql_query);

/// Sessions that are not read-only: the gate's own EXPLAIN of `sql_query` on `cursor`, then the
/// judgement. A text of more than one statement, or one the server cannot EXPLAIN, is refused;
/// on SQL Server every text is (its estimates are not read here).
void gate_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query);

}  // namespace querydesk
