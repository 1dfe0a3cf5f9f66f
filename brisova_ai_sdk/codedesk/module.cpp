// module.cpp - codedesk.
#include "frame.h"

namespace {

// Builds the codedesk module through frame, with a body doing nothing.
void body(frame::Module&) {}

const frame::ModuleSpec spec{"codedesk", {"print"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_codedesk() { return frame::init_module(spec); }
