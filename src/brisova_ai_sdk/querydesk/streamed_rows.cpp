// streamed_rows.cpp - rows read as a stream, as far as the running tool can show them.
#include "streamed_rows.h"

#include <algorithm>

namespace querydesk {
namespace {

const Py_ssize_t kLargestBatch = 1000;

py::object tool_notes() {
  py::object local = frame::sdk_settings().attr("_tool_call");
  return py::getattr(local, "outcome", py::none());
}

Py_ssize_t count_in(py::handle notes, const char* key) {
  py::object value = notes.attr("get")(key);
  return value.is_none() ? -1 : value.cast<Py_ssize_t>();
}

// Ends what the server still has to send, without reading it.
void end_statement(Engine engine, py::handle connection, py::handle cursor) {
  if (engine == Engine::mysql) {
    end_mysql_query(connection, connection.attr("thread_id")());
    // The server now ends the result with an error packet; what it sent before is read and
    // dropped here, so that the connection can roll back or commit.
    py::object result = py::getattr(cursor, "_result", py::none());
    frame::try_except(
        frame::Exception(), [&] { cursor.attr("close")(); },
        [&](py::handle) {
          if (!result.is_none()) result.attr("unbuffered_active") = false;
        });
  } else if (engine == Engine::mssql) {
    cursor.attr("cancel")();
  } else {
    cursor.attr("close")();  // CLOSE: the server stops producing the cursor's rows
  }
}

}  // namespace

ReadLimits read_limits() {
  ReadLimits limits;
  py::object notes = tool_notes();
  if (notes.is_none()) return limits;
  limits.rows = count_in(notes, "row_cap");
  limits.chars = count_in(notes, "row_room");
  limits.cost = notes.attr("get")("row_cost");
  return limits;
}

py::object streaming_cursor(Engine engine, py::handle connection) {
  if (engine == Engine::mysql) {
    py::object cursors = frame::check(PyImport_ImportModule("pymysql.cursors"));
    if (!py::isinstance(connection, frame::check(PyImport_ImportModule("pymysql.connections")).attr("Connection")))
      return py::none();
    bool mappings = !frame::sdk_setting_on("compact_rows") &&
                    frame::check(PyObject_IsSubclass(connection.attr("cursorclass").ptr(),
                                                     cursors.attr("DictCursorMixin").ptr())) == 1;
    return connection.attr("cursor")(cursors.attr(mappings ? "SSDictCursor" : "SSCursor"));
  }
  if (engine == Engine::postgres) {
    if (!frame::sdk_setting_on("read_only") || !py::hasattr(connection, "cursor")) return py::none();
    return connection.attr("cursor")(py::str("brisova_rows"));
  }
  return connection.attr("cursor")();
}

bool execute_on_named_cursor(py::handle cursor, py::handle plain, py::handle sql_query) {
  py::object psycopg2 = frame::check(PyImport_ImportModule("psycopg2"));
  plain.attr("execute")("SAVEPOINT brisova_rows");
  bool declared = false;
  frame::try_except(
      psycopg2.attr("Error"),
      [&] {
        cursor.attr("execute")(sql_query);  // DECLARE: an error of the text shows here
        declared = true;
      },
      [&](py::handle) { plain.attr("execute")("ROLLBACK TO SAVEPOINT brisova_rows"); });
  if (!declared) plain.attr("execute")(sql_query);
  return declared;
}

py::list read_streamed(Engine engine, py::handle connection, py::handle cursor, const ReadLimits& limits) {
  py::list rows;
  Py_ssize_t used = 0;
  bool more = false;
  auto enough = [&] {
    Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
    return (limits.rows >= 0 && n >= std::max<Py_ssize_t>(limits.rows, 1)) || (limits.chars >= 0 && used > limits.chars);
  };
  while (true) {
    // As many rows as may still be shown, and one to tell whether there are more.
    Py_ssize_t n = static_cast<Py_ssize_t>(rows.size()), batch = kLargestBatch;
    if (limits.rows >= 0) batch = std::min(batch, std::max<Py_ssize_t>(limits.rows, 1) - n + 1);
    if (limits.chars >= 0 && n > 0) {
      Py_ssize_t average = std::max<Py_ssize_t>(used / n, 1);
      batch = std::min(batch, (limits.chars - used) / average + 1);
    }
    if (enough()) batch = 1;
    batch = std::max<Py_ssize_t>(batch, 1);
    py::list got(cursor.attr("fetchmany")(batch));
    if (n == 0) note_statement(cursor);  // a named cursor knows its columns from the first fetch on
    if (got.size() == 0) break;
    for (py::handle row : got) {
      if (enough()) {
        more = true;
        break;
      }
      rows.append(row);
      if (limits.chars >= 0 && limits.cost) used += limits.cost(row).cast<Py_ssize_t>();
    }
    if (more) break;
  }
  if (more) {
    end_statement(engine, connection, cursor);
    py::object notes = tool_notes();
    if (!notes.is_none()) notes["rows_left_out"] = true;
  }
  return rows;
}

}  // namespace querydesk
