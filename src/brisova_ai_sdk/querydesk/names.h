// names.h - module-level names that querydesk's functions read at call time.
#pragma once

#include "frame.h"

namespace querydesk::names {

// The module body gives these five their first values: None, except db_port, which starts at 3306.
inline const frame::Name db_name{"db_name"};
inline const frame::Name db_user{"db_user"};
inline const frame::Name db_password{"db_password"};
inline const frame::Name db_host{"db_host"};
inline const frame::Name db_port{"db_port"};

inline const frame::Name pymysql{"pymysql"};
inline const frame::Name psycopg2{"psycopg2"};
inline const frame::Name pyodbc{"pyodbc"};
// Bound from psycopg2 by the module body, so it does not match errors raised by pymysql or pyodbc.
inline const frame::Name OperationalError{"OperationalError"};

inline const frame::Name get_mysql_db_connection{"get_mysql_db_connection"};
inline const frame::Name get_pgdb_connection{"get_pgdb_connection"};
inline const frame::Name get_mssql_db_connection{"get_mssql_db_connection"};

}  // namespace querydesk::names
