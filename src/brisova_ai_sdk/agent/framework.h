// framework.h - where the agent framework keeps each name the module uses, on either of its lines.
#pragma once

#include "frame.h"

namespace agent::framework {

/// Binds the framework's names in the module namespace, in their fixed order, from where the
/// installed line keeps them: `langchain` 0.3 itself, or on `langchain` 1.x the classic agent
/// package `langchain_classic`, `langchain_core` and plain pydantic 2.
void import_names(frame::Module& m);

/// On the 1.x line the stage between the chat model and the output parser, a function made inside
/// create_agent (`call`); on the 0.3 line a null object: the pipeline has no such stage.
py::object model_reply_stage(const frame::Call& call);

/// A field of a tool's argument schema that may be left out, with its annotation: on either
/// line the model is offered `type` alone (no null alternative, no default), and a call without
/// the argument, or with null, validates to None.
py::object optional_annotation(py::handle base_model, py::handle type);
py::object optional_field(py::handle base_model, py::handle field, const char* description);

}  // namespace agent::framework
