// functions.h - the definitions of querydesk's functions, bound in order by the module body.
#pragma once

#include "frame.h"

namespace querydesk {

extern const frame::FunctionDef get_mysql_db_connection;
extern const frame::FunctionDef get_pgdb_connection;
extern const frame::FunctionDef get_mssql_db_connection;
extern const frame::FunctionDef get_db_connection;

extern const frame::FunctionDef set_database_config;
extern const frame::FunctionDef check_db_config_variables;

extern const frame::FunctionDef execute_mysql_query;
extern const frame::FunctionDef execute_pgdb_query;
extern const frame::FunctionDef execute_mssql_query;

extern const frame::FunctionDef get_mysql_database_schema;
extern const frame::FunctionDef get_pgdb_schema;
extern const frame::FunctionDef get_mssql_db_schema;

/// The five database settings read now from the module namespace, in the order the
/// connection functions take them: user, password, host, port, name.
py::tuple current_settings(const frame::Call& call);

/// The ODBC connection string for the settings given.
py::str odbc_connection_string(py::handle user, py::handle password, py::handle host, py::handle port,
                               py::handle name);

}  // namespace querydesk
