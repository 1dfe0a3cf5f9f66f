// functions.h - the definitions of codedesk's functions, bound in order by the module body.
#pragma once

#include "frame.h"

namespace codedesk {

extern const frame::FunctionDef initialize_environment;
extern const frame::FunctionDef ensure_virtual_environment;
extern const frame::FunctionDef install_defaults;

extern const frame::FunctionDef safe_install_modules;
extern const frame::FunctionDef install_dependencies;

extern const frame::FunctionDef execute_code;
extern const frame::FunctionDef sandbox_problem;
extern const frame::FunctionDef sandbox_shortfall;
extern const frame::FunctionDef sandbox_bounds;

}  // namespace codedesk
