// functions.h - the definitions of master's functions, bound in order by the module body.
#pragma once

#include "frame.h"

namespace master {

extern const frame::FunctionDef initialize_env;
extern const frame::FunctionDef safe_install_modules;
extern const frame::FunctionDef prepare_env;

}  // namespace master
