// module.cpp - master: the guarded set-up entry points over codedesk.
#include "functions.h"

namespace {

void body(frame::Module& m) {
  m.import_star("brisova_ai_sdk.codedesk");

  m.def(master::initialize_env);
  m.def(master::safe_install_modules);
  m.def(master::prepare_env, py::make_tuple(py::none()));
}

const frame::ModuleSpec spec{"master", {"print"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_master() { return frame::init_module(spec); }
