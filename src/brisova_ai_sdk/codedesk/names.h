// names.h - module-level names that codedesk's functions read at call time.
#pragma once

#include "frame.h"

namespace codedesk::names {

// Each constant holds the exact text of a name in the module's namespace: four imported modules,
// three variables that start as None, None and 300, and four of its functions. A rename in
// module.cpp has to be repeated here.
inline const frame::Name subprocess{"subprocess"};
inline const frame::Name venv{"venv"};
inline const frame::Name tempfile{"tempfile"};
inline const frame::Name os{"os"};

inline const frame::Name env_path{"env_path"};
inline const frame::Name python_executable{"python_executable"};
inline const frame::Name execution_timeout{"execution_timeout"};

inline const frame::Name ensure_virtual_environment{"ensure_virtual_environment"};
inline const frame::Name install_defaults{"install_defaults"};
inline const frame::Name safe_install_modules{"safe_install_modules"};
inline const frame::Name install_dependencies{"install_dependencies"};

}  // namespace codedesk::names
