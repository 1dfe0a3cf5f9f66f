// cost_gate.cpp - reading the server's estimates from its JSON plan and refusing a statement
// whose estimate exceeds settings.max_estimated_rows, before it runs.
//
// The estimate is the largest number of rows any part of the plan handles in all:
// - PostgreSQL: every plan node's Plan Rows, times the times it runs (the inner side of a nested
//   loop once per outer row, a SubPlan once per row of its parent, the workers of a Gather),
//   and under a Limit only the share of its rows the Limit reads (an OFFSET's included), except below a node that reads
//   all of its input first (Sort, Hash, a hashed or plain Aggregate, SetOp, WindowAgg).
// - MySQL/MariaDB: per query block, the rows each table reads (its rows per scan times the rows
//   of the tables joined before it) and the rows the join produces; a dependent subquery's
//   block once per row of its outer block. The LIMIT that ends the text counts where the outer
//   block sorts, groups and aggregates nothing (the plan does not show a LIMIT).
// The total cost (PostgreSQL's Total Cost, MySQL's query_cost) is named in the refusal, not
// bounded: its units differ between engines and servers. A recursive query is refused: its
// plan's rows are a guess of the server's, not an estimate.
#include "cost_gate.h"

#include "read_only_texts.h"
#include "sql_lexing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace querydesk {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  frame::raise(PyExc_PermissionError, ("the statement was refused before it ran: " + why).c_str());
}

// The value of `key` in `mapping` (borrowed by the mapping), or a null handle.
py::handle member(py::handle mapping, const char* key) {
  if (!PyDict_Check(mapping.ptr())) return py::handle();
  return PyDict_GetItemString(mapping.ptr(), key);
}

// A plan's number (int, float, Decimal or text such as "100.00"); `fallback` where it is none.
double number(py::handle value, double fallback) {
  if (!value || value.is_none()) return fallback;
  PyObject* as_float = PyUnicode_Check(value.ptr()) ? PyFloat_FromString(value.ptr()) : PyNumber_Float(value.ptr());
  if (!as_float) {
    PyErr_Clear();
    return fallback;
  }
  double result = PyFloat_AS_DOUBLE(as_float);
  Py_DECREF(as_float);
  return std::isfinite(result) && result >= 0 ? result : fallback;
}

std::string text_of(py::handle value) { return value && PyUnicode_Check(value.ptr()) ? utf8(value) : ""; }

struct Estimate {
  double rows = 0;
  std::string where;  // the plan node or table that handles them
  double cost = -1;   // the total cost, where the server gives one
  bool recursive = false;  // a recursive query, whose rows the server cannot estimate
  void see(double handled, const std::string& part) {
    if (handled > rows) {
      rows = handled;
      where = part;
    }
  }
};

// PostgreSQL ------------------------------------------------------------------------------

bool reads_input_first(const std::string& type, const std::string& strategy) {
  if (type == "Aggregate") return strategy != "Sorted";
  return type == "Sort" || type == "Incremental Sort" || type == "Hash" || type == "SetOp" || type == "WindowAgg";
}

// `node` runs `loops` times; under a Limit only `share` of its rows are asked for.
void walk_postgres(py::handle node, double loops, double share, Estimate& estimate, int depth = 0) {
  if (!PyDict_Check(node.ptr()) || depth > 200) return;
  std::string type = text_of(member(node, "Node Type"));
  double rows = number(member(node, "Plan Rows"), 0);
  bool whole = reads_input_first(type, text_of(member(node, "Strategy")));
  std::string relation = text_of(member(node, "Relation Name"));
  if (type == "Recursive Union") estimate.recursive = true;
  estimate.see(rows * loops * (whole ? 1.0 : share), relation.empty() ? type : type + " on " + relation);
  py::handle plans = member(node, "Plans");
  if (!plans || !PyList_Check(plans.ptr())) return;
  double child_share = whole ? 1.0 : share;
  double child_loops = loops;
  if (type == "Limit" && PyList_GET_SIZE(plans.ptr()) > 0) {
    // The share of its input a Limit reads: its rows, or more where an OFFSET skips rows first
    // (the plan shows no OFFSET, but the Limit's cost counts the rows it skips).
    py::handle input = PyList_GET_ITEM(plans.ptr(), 0);
    double below = number(member(input, "Plan Rows"), 0);
    double start = number(member(input, "Startup Cost"), 0), span = number(member(input, "Total Cost"), 0) - start;
    double read = below > 0 ? rows / below : 1.0;
    if (span > 0) read = std::max(read, (number(member(node, "Total Cost"), 0) - start) / span);
    child_share = share * std::min(1.0, read);
  }
  if (type == "Gather" || type == "Gather Merge") child_loops = loops * (1 + number(member(node, "Workers Planned"), 0));
  double outer_rows = 0;  // the rows the outer side of a nested loop produces, per run
  for (py::handle child : py::reinterpret_borrow<py::list>(plans)) {
    std::string relationship = text_of(member(child, "Parent Relationship"));
    double child_rows = number(member(child, "Plan Rows"), 0);
    if (relationship == "InitPlan") {
      walk_postgres(child, 1, 1, estimate, depth + 1);
    } else if (relationship == "SubPlan") {
      walk_postgres(child, std::max(1.0, loops * rows * (whole ? 1.0 : share)), 1, estimate, depth + 1);
    } else if (type == "Nested Loop" && relationship == "Inner") {
      walk_postgres(child, child_loops * std::max(1.0, outer_rows * child_share), 1, estimate, depth + 1);
    } else {
      if (relationship == "Outer") outer_rows = child_rows;
      walk_postgres(child, child_loops, child_share, estimate, depth + 1);
    }
  }
}

Estimate postgres_estimate(py::handle document) {
  Estimate estimate;
  py::handle top = PyList_Check(document.ptr()) && PyList_GET_SIZE(document.ptr()) > 0
                       ? py::handle(PyList_GET_ITEM(document.ptr(), 0))
                       : document;
  py::handle plan = member(top, "Plan");
  if (!plan) refuse("the server's plan gives no estimates");
  estimate.cost = number(member(plan, "Total Cost"), -1);
  walk_postgres(plan, 1, 1, estimate);
  return estimate;
}

// MySQL and MariaDB -----------------------------------------------------------------------

// Keys of a block that read every row before the first one is returned.
const char* const kWholeInput[] = {"filesort", "read_sorted_file", "temporary_table", "union_result",
                                   "grouping_operation", "ordering_operation", "duplicates_removal",
                                   "window_functions_computation", "having_condition", "using_filesort",
                                   "using_temporary_table"};

struct Block {
  std::vector<py::handle> tables;                  // in join order
  std::vector<std::pair<py::handle, bool>> inner;  // nested blocks, and whether they depend on this one
  bool whole = false;                              // it reads all its rows before returning one
  bool recursive = false;                          // it holds a recursive union
};

// The tables, nested blocks and blocking steps of one block (not of the blocks within it).
void collect(py::handle value, Block& block, bool dependent, int depth) {
  if (depth > 200) return;
  if (PyList_Check(value.ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::list>(value)) collect(item, block, dependent, depth + 1);
    return;
  }
  if (!PyDict_Check(value.ptr())) return;
  PyObject *key, *item;
  Py_ssize_t position = 0;
  bool table = member(value, "table_name") && (member(value, "rows") || member(value, "rows_examined_per_scan"));
  if (table) block.tables.push_back(value);
  while (PyDict_Next(value.ptr(), &position, &key, &item)) {
    if (!PyUnicode_Check(key)) continue;
    std::string name = utf8(key);
    if (lexing::listed(name, kWholeInput)) block.whole = true;
    if (name == "recursive_union") block.recursive = true;
    if (name == "query_block") {
      block.inner.emplace_back(item, dependent || number(member(item, "dependent"), 0) > 0);
    } else {
      collect(item, block, dependent || name == "expression_cache", depth + 1);
    }
  }
}

void walk_mysql(py::handle query_block, double loops, long long limit, Estimate& estimate, int depth = 0) {
  if (depth > 100) return;
  Block block;
  PyObject *key, *item;
  Py_ssize_t position = 0;
  while (PyDict_Next(query_block.ptr(), &position, &key, &item)) {
    std::string name = PyUnicode_Check(key) ? utf8(key) : "";
    if (lexing::listed(name, kWholeInput)) block.whole = true;
    if (name == "recursive_union") block.recursive = true;
    collect(item, block, name == "expression_cache", depth + 1);
  }
  if (block.recursive) estimate.recursive = true;
  if (estimate.cost < 0) {
    py::handle cost_info = member(query_block, "cost_info");
    estimate.cost = number(cost_info ? member(cost_info, "query_cost") : member(query_block, "cost"), -1);
  }
  double fanout = 1, worst = 0;
  std::string where;
  for (py::handle table : block.tables) {
    py::handle per_scan = member(table, "rows_examined_per_scan");
    double rows = number(per_scan ? per_scan : member(table, "rows"), 0);
    double read = fanout * rows;
    if (read > worst) {
      worst = read;
      where = "table " + text_of(member(table, "table_name"));
    }
    fanout *= rows * number(member(table, "filtered"), 100) / 100;
  }
  if (fanout > worst && !block.tables.empty()) {
    worst = fanout;
    where = "the join of its tables";
  }
  double produced = fanout;
  if (limit >= 0 && !block.whole && produced > static_cast<double>(limit) && produced > 0) {
    double share = static_cast<double>(limit) / produced;
    worst *= share;
    produced = static_cast<double>(limit);
  }
  estimate.see(worst * loops, where);
  for (auto& [inner, dependent] : block.inner)
    walk_mysql(inner, dependent ? loops * std::max(1.0, produced) : loops, -1, estimate, depth + 1);
}

Estimate mysql_estimate(py::handle document, long long limit) {
  Estimate estimate;
  py::handle top = member(document, "query_block");
  if (!top) refuse("the server's plan gives no estimates");
  walk_mysql(top, 1, limit, estimate);
  return estimate;
}

// The plan document of the EXPLAIN's rows: the first column of the first row, as JSON.
py::object plan_document(py::handle rows) {
  py::object first = py::reinterpret_borrow<py::object>(rows);
  for (int level = 0; level < 2 && (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr())); ++level) {
    if (py::len(first) == 0) refuse("the server's EXPLAIN returned no plan");
    first = first[py::int_(0)];
  }
  if (PyDict_Check(first.ptr()) && !member(first, "query_block") && !member(first, "Plan") && py::len(first) == 1)
    first = py::reinterpret_borrow<py::dict>(first).attr("popitem")()[py::int_(1)];  // a dict cursor's row
  if (PyUnicode_Check(first.ptr()) || PyBytes_Check(first.ptr()))
    first = frame::check(PyImport_ImportModule("json")).attr("loads")(first);
  return first;
}

std::string whole_rows(double rows) {
  char text[40];
  std::snprintf(text, sizeof text, "%.0f", std::ceil(rows));
  return text;
}

}  // namespace

bool cost_gate_on() { return frame::sdk_count("max_estimated_rows") >= 0; }

const char* gate_explain(Engine engine) {
  // PostgreSQL: the model's text on a line of its own, as the read-only check sends it.
  return engine == Engine::postgres ? "EXPLAIN (FORMAT JSON)\n" : "EXPLAIN FORMAT=JSON ";
}

void judge_plan(Engine engine, py::handle connection, py::handle plan, py::handle sql_query) {
  Py_ssize_t bound = frame::sdk_count("max_estimated_rows");
  if (bound < 0) return;
  py::object document = plan_document(plan);
  Estimate estimate;
  if (engine == Engine::postgres) {
    estimate = postgres_estimate(document);
  } else {
    MysqlServer server = mysql_server_of(utf8(frame::text(connection.attr("get_server_info")())));
    estimate = mysql_estimate(document, mysql_stopping_limit(utf8(sql_query), server));
  }
  if (estimate.recursive)
    refuse("the server cannot estimate how many rows a recursive query (WITH RECURSIVE) handles, so the cost gate "
           "(settings.max_estimated_rows) does not run one");
  if (estimate.rows <= static_cast<double>(bound)) return;
  std::string why = "the server estimates that it handles " + whole_rows(estimate.rows) + " rows";
  if (!estimate.where.empty()) why += " (" + estimate.where + ")";
  if (estimate.cost >= 0) {
    char cost[64];
    std::snprintf(cost, sizeof cost, ", at a total cost of %.2f", estimate.cost);
    why += cost;
  }
  why += ", above settings.max_estimated_rows = " + std::to_string(bound) +
         ": add a WHERE, a LIMIT or an aggregate that makes it handle fewer rows";
  refuse(why);
}

void gate_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query) {
  if (!cost_gate_on()) return;
  if (engine == Engine::mssql)
    refuse("settings.max_estimated_rows is not supported on SQL Server (set it to None for this database)");
  if (!PyUnicode_Check(sql_query.ptr())) refuse("the cost gate estimates only a text (str)");
  std::string text = utf8(sql_query);
  std::string why = engine == Engine::postgres
                        ? postgres_one_statement(text)
                        : mysql_one_statement(text, mysql_server_of(utf8(frame::text(connection.attr("get_server_info")()))));
  if (!why.empty()) refuse("the cost gate estimates one statement per call: " + why);
  py::object rows;
  frame::try_except(
      frame::Exception(),
      [&] {
        cursor.attr("execute")(frame::concat({py::str(gate_explain(engine)), sql_query}));
        rows = cursor.attr("fetchall")();
      },
      [&](py::handle e) {
        bool unparsed = engine == Engine::postgres
                            ? frame::equals(py::getattr(e, "pgcode", py::none()), py::str("42601"))
                            : py::len(py::getattr(e, "args", py::tuple())) > 0 &&
                                  frame::equals(py::getattr(e, "args", py::tuple())[py::int_(0)], py::int_(1064));
        if (unparsed)
          refuse("the server cannot estimate this kind of statement (the cost gate runs only those its EXPLAIN takes)");
        if (engine == Engine::postgres) restore_own_lines(e);
        frame::restore(e);
        throw frame::error{};
      });
  judge_plan(engine, connection, rows, sql_query);
}

}  // namespace querydesk
