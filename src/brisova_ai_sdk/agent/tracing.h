// tracing.h - OpenTelemetry spans of a question (ask, ask_async): one per question, a child per
// model call and per tool step. Only where opentelemetry.trace is loaded and the application
// has set a tracer provider: the SDK never imports it, so without the package nothing is
// imported and each question costs one dictionary lookup (a call more where the package is
// loaded but no provider is set).
#pragma once

#include "frame.h"

namespace agent::tracing {

/// The application's tracing context now (opentelemetry.context.get_current()), for a question
/// that runs on another thread; a null object without tracing.
py::object current_context();

/// The span of one question, current on this thread while it lives; `run["span"]` holds it for
/// the children. Without tracing, nothing.
class Question {
 public:
  /// `parent`: the context to start in (a null handle: this thread's current one).
  Question(py::handle run, py::handle agent, py::handle parent);
  ~Question();
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;
  /// Ends it with the record's fields (`error_type`: the type of what the run raised, or None).
  void finish(py::handle record, py::handle error_type);

 private:
  py::object span_, token_;
};

/// Whether the run has a question span (its children are traced).
bool traced(py::handle run);

/// A child span of the run's question (none when the run has no span), current on this thread
/// while it lives; it ends with the guard.
class Step {
 public:
  Step(py::handle run, py::str name, py::dict attributes);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  explicit operator bool() const { return static_cast<bool>(span_); }
  void set(const char* key, py::handle value);
  /// Status error, with `error.type` and `description` (masked by the caller).
  void fail(py::handle error_type, py::handle description);

 private:
  py::object span_, token_;
};

/// The attributes of a model call's span.
py::dict chat_attributes(py::handle run);
/// The attributes of a tool step's span before it runs: the tool, and for a schema or SQL tool
/// the database's system, name, address and port.
py::dict tool_attributes(py::handle name, const char* kind, py::handle database);
/// The outcome of a tool step on its span: the statement as the record holds it, its operation,
/// the rows returned, and on failure error.type and the reason.
void end_tool_step(Step& span, const char* kind, py::handle shown_input, py::handle rows, py::handle why,
                   bool connection_failed, py::handle exception, py::handle stopped);
/// The qualified name of `exception`'s type ("openai.APITimeoutError").
py::str type_name(py::handle exception);

}  // namespace agent::tracing
