// module.cpp - agent.
#include "frame.h"

namespace {

// Builds the agent module through frame, with an empty body.
void body(frame::Module&) {}

const frame::ModuleSpec spec{"agent", {"print"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_agent() { return frame::init_module(spec); }
