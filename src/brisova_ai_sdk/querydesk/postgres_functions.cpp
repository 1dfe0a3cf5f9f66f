// postgres_functions.cpp - which functions a PostgreSQL text reaches, by the server's catalogue.
//
// A function is built in when its object id is below FirstNormalObjectId (16384): initdb made it,
// no CREATE FUNCTION or CREATE EXTENSION did. Every other function may run SQL given as text or
// reach outside the transaction (an extension's crosstab or dblink_exec, a function of the
// database's owner), so it runs only when the application names it. A built-in function that a
// read-only transaction still runs (set_config, advisory locks) is refused also where the body of
// a view or a domain's check that the text reaches calls it: the server records no dependency on
// built-in objects, so those bodies are read as text.
#include "postgres_functions.h"

#include "read_only_texts.h"

#include <string>

namespace querydesk {
namespace {

// Whether the names or operators of the text could reach anything not built in: one cheap
// question (its plan is simple), so that the full one below is asked only then.
const char* const kAnyNotBuiltIn = R"SQL(
SELECT EXISTS (SELECT FROM pg_catalog.pg_proc WHERE proname = ANY(%(names)s) AND oid >= 16384)
    OR EXISTS (SELECT FROM pg_catalog.pg_operator WHERE oid >= 16384 AND pg_catalog.strpos(%(text)s, oprname) > 0)
    OR EXISTS (SELECT FROM pg_catalog.pg_type WHERE typname = ANY(%(names)s) AND oid >= 16384 AND typrelid = 0)
    OR EXISTS (SELECT FROM pg_catalog.pg_cast c JOIN pg_catalog.pg_type t ON t.oid IN (c.castsource, c.casttarget)
               WHERE c.castfunc >= 16384 AND t.typname = ANY(%(names)s))
    OR EXISTS (SELECT FROM pg_catalog.pg_class WHERE relname = ANY(%(names)s) AND relkind = 'v' AND oid >= 16384)
)SQL";

// The views that the names (%(names)s) reach, nested ones too: how both questions below begin.
const std::string kViewsReached = R"SQL(
WITH RECURSIVE views(oid) AS (
    SELECT c.oid FROM pg_catalog.pg_class c WHERE c.relname = ANY(%(names)s) AND c.relkind = 'v'
  UNION
    SELECT d.refobjid FROM views v
    JOIN pg_catalog.pg_rewrite r ON r.ev_class = v.oid
    JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = r.oid
    JOIN pg_catalog.pg_class c ON c.oid = d.refobjid AND c.relkind = 'v'
    WHERE d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
)
)SQL";

// Non-built-in functions reached by the names (%(names)s) or operators written in the text
// (%(text)s): by name, an operator's function, a cast's function, a type's input and output
// functions, the functions of a domain's checks, and the functions and operators in the bodies
// of views (nested ones too).
const std::string kReachedFunctions = kViewsReached + R"SQL(, view_refs AS (
  SELECT d.refclassid, d.refobjid FROM views v
  JOIN pg_catalog.pg_rewrite r ON r.ev_class = v.oid
  JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = r.oid
), types AS (
  SELECT t.* FROM pg_catalog.pg_type t WHERE t.typname = ANY(%(names)s)
), reached(oid) AS (
  SELECT p.oid FROM pg_catalog.pg_proc p WHERE p.proname = ANY(%(names)s)
  UNION SELECT o.oprcode FROM pg_catalog.pg_operator o WHERE o.oid >= 16384 AND pg_catalog.strpos(%(text)s, o.oprname) > 0
  UNION SELECT c.castfunc FROM pg_catalog.pg_cast c JOIN types t ON t.oid IN (c.castsource, c.casttarget)
  UNION SELECT f FROM types t, pg_catalog.unnest(ARRAY[t.typinput, t.typoutput, t.typreceive, t.typsend,
                                                       t.typmodin, t.typmodout]::pg_catalog.oid[]) f
  UNION SELECT d.refobjid FROM types t
        JOIN pg_catalog.pg_constraint k ON k.contypid = t.oid
        JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass AND d.objid = k.oid
        WHERE d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass
  UNION SELECT refobjid FROM view_refs WHERE refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass
  UNION SELECT o.oprcode FROM view_refs v JOIN pg_catalog.pg_operator o ON o.oid = v.refobjid
        WHERE v.refclassid = 'pg_catalog.pg_operator'::pg_catalog.regclass
)
SELECT n.nspname, p.proname, COALESCE(e.extname, ''), p.provolatile, p.prosecdef, l.lanname
FROM reached
JOIN pg_catalog.pg_proc p ON p.oid = reached.oid
JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
JOIN pg_catalog.pg_language l ON l.oid = p.prolang
LEFT JOIN pg_catalog.pg_depend x ON x.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND x.objid = p.oid
                                 AND x.deptype = 'e'
LEFT JOIN pg_catalog.pg_extension e ON e.oid = x.refobjid
WHERE p.oid >= 16384
ORDER BY 1, 2
)SQL";

// The definitions of the views the names reach (nested ones too) and the checks of the domains
// they reach (named, cast to in those views, or under another domain).
const std::string kReachedBodies = kViewsReached + R"SQL(, domains(oid) AS (
    SELECT t.oid FROM pg_catalog.pg_type t WHERE t.typname = ANY(%(names)s) AND t.typtype = 'd'
  UNION
    SELECT d.refobjid FROM views v
    JOIN pg_catalog.pg_rewrite r ON r.ev_class = v.oid
    JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = r.oid
    WHERE d.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass
  UNION
    SELECT t.typbasetype FROM domains s JOIN pg_catalog.pg_type t ON t.oid = s.oid WHERE t.typtype = 'd'
)
SELECT pg_catalog.pg_get_viewdef(oid) FROM views
UNION ALL
SELECT pg_catalog.pg_get_constraintdef(k.oid) FROM domains JOIN pg_catalog.pg_constraint k ON k.contypid = domains.oid
)SQL";

// Whether settings.read_only_functions names the function ("schema.function") or its extension
// ("extension:name").
bool allowed(py::handle allowances, const std::string& qualified, const std::string& extension) {
  for (py::handle entry : allowances) {
    if (!PyUnicode_Check(entry.ptr())) continue;
    std::string name = py::reinterpret_borrow<py::str>(entry);
    if (name == qualified || (!extension.empty() && name == "extension:" + extension)) return true;
  }
  return false;
}

std::string describe(const std::string& extension, const std::string& volatility, bool definer,
                     const std::string& language) {
  std::string what = extension.empty() ? "not built in" : "of extension " + extension;
  what += volatility == "i" ? ", immutable" : volatility == "s" ? ", stable" : ", volatile";
  if (definer) what += ", SECURITY DEFINER";
  return what + ", language " + language;
}

}  // namespace

std::string postgres_functions_refusal(py::handle cursor, py::handle text, const std::set<std::string>& names) {
  py::list name_list;
  for (const std::string& name : names) name_list.append(py::str(name));
  py::dict arguments;
  arguments["names"] = name_list;
  arguments["text"] = text;
  cursor.attr("execute")(kAnyNotBuiltIn, arguments);
  if (!cursor.attr("fetchone")()[py::int_(0)].cast<bool>()) return "";
  cursor.attr("execute")(kReachedBodies, arguments);
  for (py::handle row : cursor.attr("fetchall")()) {
    if (row[py::int_(0)].is_none()) continue;
    std::string name = postgres_refused_name(py::str(row[py::int_(0)]));
    if (!name.empty())
      return "it reaches a view or a domain whose definition calls " + name +
             ", which a read-only transaction does not stop";
  }
  cursor.attr("execute")(kReachedFunctions, arguments);
  py::object rows = cursor.attr("fetchall")();
  py::object allowances = frame::sdk_setting("read_only_functions");
  if (allowances.is_none()) allowances = py::tuple();
  for (py::handle row : rows) {
    std::string schema = py::str(row[py::int_(0)]), function = py::str(row[py::int_(1)]);
    std::string extension = py::str(row[py::int_(2)]), volatility = py::str(row[py::int_(3)]);
    std::string language = py::str(row[py::int_(5)]);
    std::string qualified = schema + "." + function;
    if (allowed(allowances, qualified, extension)) continue;
    return "it reaches the function " + qualified + " (" +
           describe(extension, volatility, row[py::int_(4)].cast<bool>(), language) +
           "), which a read-only session runs only when settings.read_only_functions names it";
  }
  return "";
}

}  // namespace querydesk
