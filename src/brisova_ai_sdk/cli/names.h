// names.h - module-level names that cli's functions read at call time.
#pragma once

#include "frame.h"

namespace cli::names {

// Lets cli's functions reach imported modules and one another through call.global() when they run,
// so a string here has to equal the name the module registers, as "_on_sigterm" does for the
// constant on_sigterm.
inline const frame::Name argparse{"argparse"};
inline const frame::Name json{"json"};
inline const frame::Name os{"os"};
inline const frame::Name sys{"sys"};
inline const frame::Name time{"time"};

inline const frame::Name engine_name{"engine_name"};
inline const frame::Name port_number{"port_number"};
inline const frame::Name build_parser{"build_parser"};
inline const frame::Name parse_args{"parse_args"};
inline const frame::Name load_env_file{"load_env_file"};
inline const frame::Name ask{"ask"};
inline const frame::Name parse_answer{"parse_answer"};
inline const frame::Name chart_paths{"chart_paths"};
inline const frame::Name report{"report"};
inline const frame::Name on_sigterm{"_on_sigterm"};

}  // namespace cli::names
