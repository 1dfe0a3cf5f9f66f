// tools.cpp - the seven tools the model can call, with their two argument schemas.
#include "functions.h"
#include "names.h"
#include "model_results.h"
#include "schema_tools.h"

namespace agent {
namespace {

// Makes the seven tools and returns them as one Python list. build_tools reads the tool settings
// into a Shaping, makes the argument classes, and for each tool takes a module function from the
// call's globals. schema_func, sql_func or code_func then wraps that function as the settings ask,
// and tool hands the outcome to the framework's from_function with its name, description and
// argument class.
const char* const kModule = "brisova_ai_sdk.agent";

// `class <name>(BaseModel): <field>: str = Field(description=...)`, local to create_agent.
py::object argument_schema(const frame::Call& call, const char* qualname, const char* field, const char* description) {
  py::object base_model = call.global(names::BaseModel);
  py::dict annotations;
  // The annotation is the `str` type object itself. It is borrowed because the interpreter owns
  // it. The model class finds its fields through the annotations, so the name has to be here as
  // well as among the class attributes.
  annotations[field] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::dict attributes;
  attributes["__annotations__"] = annotations;
  attributes[field] = call.global(names::Field)(py::arg("description") = description);
  return frame::make_class(qualname, py::make_tuple(base_model), attributes, py::str(kModule));
}

// The tool settings read when the tools are built: with all of them off the tools wrap the
// module functions themselves, as always; otherwise functions that shape what the model reads.
struct Shaping {
  bool on = tool_settings_on();
  // Reads `on`, so `on` must stay declared above it: members are initialised in the order of their
  // declaration. With `on` false the setting is not looked up at all.
  bool argument_errors = on && frame::sdk_setting_on("visible_outcomes");
  // Independent of `on`: schema_func tests it first, so the schema tools can take arguments while
  // the other tools keep the plain module functions.
  bool catalogue = schema_catalogue_on();  // the schema tools take arguments
};

// Optional keywords are left out of the call, not passed as None, so that the framework's own
// defaults apply to them.
py::object tool(const frame::Call& call, const Shaping& shaping, py::handle func, const char* name,
                const char* description, py::handle args_schema = py::handle()) {
  py::object from_function = call.global(names::StructuredTool).attr("from_function");
  // An empty SchemaRequest from build_tools arrives here as a null handle. The framework then
  // works out the arguments from the signature of `func`.
  if (!args_schema)
    return from_function(py::arg("func") = func, py::arg("name") = name, py::arg("description") = description);
  // Only a tool with an argument class gets the error function, so a schema tool without the
  // catalogue never has one.
  if (shaping.argument_errors)
    return from_function(py::arg("func") = func, py::arg("name") = name, py::arg("description") = description,
                         py::arg("args_schema") = args_schema,
                         py::arg("handle_validation_error") = argument_error_function(call));
  return from_function(py::arg("func") = func, py::arg("name") = name, py::arg("description") = description,
                       py::arg("args_schema") = args_schema);
}

// `configured`: the engine the tools are made for; `media_path`: where the code tool may write.
struct Target {
  // Borrowed handles: the caller of build_tools must keep both objects alive until it returns.
  py::handle media_path, configured;
};

py::object schema_func(const frame::Call& call, const Shaping& shaping, const Target& target, const frame::Name& name,
                       const ToolEngine& engine) {
  py::object func = call.global(name);
  // The catalogue goes before the plain shaping: with both on, the function that takes arguments
  // is the one wrapped, which matches the SchemaRequest class given to the tool.
  if (shaping.catalogue) return catalogue_tool_function(call, func, engine, target.configured);
  return shaping.on ? schema_tool_function(call, func, engine, target.configured) : func;
}

py::object sql_func(const frame::Call& call, const Shaping& shaping, const Target& target, const frame::Name& name,
                    const ToolEngine& engine) {
  py::object func = call.global(name);
  // With shaping off the tool holds the module function itself, with no layer between it and the
  // framework.
  return shaping.on ? sql_tool_function(call, func, engine, target.configured) : func;
}

py::object code_func(const frame::Call& call, const Shaping& shaping, const Target& target) {
  py::object func = call.global(names::execute_code);
  // Confinement goes on first and shaping around it, so with both on the shaped function wraps the
  // confined one. The sandbox setting is read apart from `on`: with shaping off and the sandbox
  // on, the confined function is returned as it is.
  if (frame::sdk_setting_on("sandbox_code")) func = confined_code_function(call, func, target.media_path);
  return shaping.on ? code_tool_function(call, func) : func;
}

}  // namespace

py::list build_tools(const frame::Call& call, py::handle media_path, py::handle engine) {
  Shaping shaping;
  const Target target{media_path, engine};
  py::object SQLQueryInput =
      argument_schema(call, "create_agent.<locals>.SQLQueryInput", "sql_query", "SQL query string to be executed");
  py::object PythonCodeInput =
      argument_schema(call, "create_agent.<locals>.PythonCodeInput", "code", "Python code to be executed");

  // One class serves all three schema tools. It stays an empty object when the catalogue is off,
  // which tells tool to pass no argument class.
  py::object SchemaRequest = shaping.catalogue ? schema_request_class(call) : py::object();

  py::object get_mysql_database_schema_tool =
      tool(call, shaping, schema_func(call, shaping, target, names::get_mysql_database_schema, kMySQLTools), "GetDatabaseSchema",
           "Used to get mySQL database schema. Use this tool to get MySQL db schema ", SchemaRequest);
  py::object get_pgdb_schema_tool =
      tool(call, shaping, schema_func(call, shaping, target, names::get_pgdb_schema, kPostgresTools), "GetPostgresDatabaseSchema",
           "Used to get postgres database schema. Use this tool when you want to know/get postgres database schema ",
           SchemaRequest);
  py::object get_mssql_database_schema_tool =
      tool(call, shaping, schema_func(call, shaping, target, names::get_mssql_db_schema, kMsSQLTools), "GetMsSQLDatabaseSchema",
           "Used to get MsSQL database schema. Use this tool to get MsSQL db schema ", SchemaRequest);

  py::object execute_mysql_query_tool =
      tool(call, shaping, sql_func(call, shaping, target, names::execute_mysql_query, kMySQLTools), "ExecuteSQLQuery",
           "Takes in a correct mySQL query and executes it to give results.", SQLQueryInput);
  py::object execute_postgresdb_query_tool =
      tool(call, shaping, sql_func(call, shaping, target, names::execute_pgdb_query, kPostgresTools), "ExecutePostgresSQLQuery",
           "Takes in a correct PostgreSQL query and executes it to give results.", SQLQueryInput);
  py::object execute_mssqldb_query_tool =
      tool(call, shaping, sql_func(call, shaping, target, names::execute_mssql_query, kMsSQLTools), "ExecuteMsSQLQuery",
           "Takes in a correct MS SQL Server query and executes it to give results.", SQLQueryInput);
  py::object execute_python_code_tool =
      tool(call, shaping, code_func(call, shaping, target), "ExecutePythonCode",
           "Takes in  correct python code and executes it to give results.", PythonCodeInput);

  // The list has its own order, not that of the construction above: the code tool comes fifth,
  // then the MsSQL query tool, then the PostgreSQL one. Code that picks a tool by position depends
  // on it; picking by name does not.
  py::list tools;
  for (py::handle t : {get_mysql_database_schema_tool, get_pgdb_schema_tool, get_mssql_database_schema_tool,
                       execute_mysql_query_tool, execute_python_code_tool, execute_mssqldb_query_tool,
                       execute_postgresdb_query_tool})
    tools.append(t);
  return tools;
}

}  // namespace agent
