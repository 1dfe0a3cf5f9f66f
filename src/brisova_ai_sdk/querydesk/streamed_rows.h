// streamed_rows.h - rows read as a stream for an agent tool whose model reads only some of them:
// the driver hands rows over in batches, the reading stops once the tool's limits can show no
// more, and the rest of the statement is ended on the server instead of being read.
#pragma once

#include "session_options.h"

namespace querydesk {

/// What the running tool can show: at most `rows` rows (-1: any number) and rows whose costs
/// (the tool's `cost(row)`) add up to at most `chars` (-1: no bound). Off outside such a tool.
struct ReadLimits {
  Py_ssize_t rows = -1, chars = -1;
  py::object cost;
  bool on() const { return rows >= 0 || chars >= 0; }
};
ReadLimits read_limits();

/// A cursor that hands rows over as the server sends them, for `engine`, or None where the
/// driver reads every row before the first one is handed over (PostgreSQL outside read-only
/// sessions, whose texts may hold several statements).
py::object streaming_cursor(Engine engine, py::handle connection);

/// The rows the limits can show, read in batches from `cursor` after its statement ran; one row
/// more is read to learn whether there are more. When there are, the statement
/// is ended on the server (the cursor closed, the query cancelled or killed) and the tool is told
/// that rows were left out.
py::list read_streamed(Engine engine, py::handle connection, py::handle cursor, const ReadLimits& limits);

/// PostgreSQL: runs `sql_query` on the named `cursor`; a text that cannot be a cursor's query
/// (SHOW, several statements) is run on `plain` instead, and then false is returned.
bool execute_on_named_cursor(py::handle cursor, py::handle plain, py::handle sql_query);

}  // namespace querydesk
