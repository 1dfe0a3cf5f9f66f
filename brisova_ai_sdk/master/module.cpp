// module.cpp - master.
#include "frame.h"

namespace {

// Builds the master module through frame, with an empty body.
void body(frame::Module&) {}

const frame::ModuleSpec spec{"master", {"print"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_master() { return frame::init_module(spec); }
