// reserved_words.h - the words each engine reserves, for when the server does not say: a name
// that is one of them must be quoted in SQL.
#pragma once

#include <string>

namespace frame {

/// True when `upper` (a name in upper case) is reserved on the engine named `engine` ("MySQL"
/// for MariaDB and MySQL together, "PostgreSQL", "MsSQL").
bool reserved_by_default(const std::string& engine, const std::string& upper);

}  // namespace frame
