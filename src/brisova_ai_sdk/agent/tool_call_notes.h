// tool_call_notes.h - the notes that the query and schema functions of querydesk leave for the
// agent tool that is running (errors, column names, row counts, keys, comments).
#pragma once

#include "frame.h"

namespace agent {

// Arms the notes that the query and schema functions leave for this tool call; disarms them on
// every way out, keeping a pending exception.
class ToolCallNotes {
 public:
  ToolCallNotes() : local_(frame::sdk_settings().attr("_tool_call")) { local_.attr("outcome") = notes_; }
  ~ToolCallNotes() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject_SetAttrString(local_.ptr(), "outcome", Py_None) < 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  ToolCallNotes(const ToolCallNotes&) = delete;
  ToolCallNotes& operator=(const ToolCallNotes&) = delete;

  py::object get(const char* key) const { return notes_.attr("get")(key); }
  bool has(const char* key) const { return notes_.contains(key); }
  void set(const char* key, py::handle value) { notes_[key] = value; }
  const py::dict& all() const { return notes_; }

 private:
  py::object local_;
  py::dict notes_;
};

}  // namespace agent
