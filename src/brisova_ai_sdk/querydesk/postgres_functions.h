// postgres_functions.h - asking a PostgreSQL server which functions a text reaches, for a
// read-only session to run only those it knows to be harmless.
#pragma once

#include "frame.h"

#include <set>
#include <string>

namespace querydesk {

/// The reason to refuse `text`, or "": every function that the names of `text` reach (called by
/// name, through an operator written in the text, a cast to or from a type it names, that
/// type's own functions and checks, or the body of a view it names) must be built into the
/// server, or be allowed by `settings.read_only_functions`. Runs one small catalogue query on
/// `cursor`, and, when the database holds such objects under the text's names, up to two more
/// (the definitions of the views and domains reached, and the functions reached).
std::string postgres_functions_refusal(py::handle cursor, py::handle text, const std::set<std::string>& names);

}  // namespace querydesk
