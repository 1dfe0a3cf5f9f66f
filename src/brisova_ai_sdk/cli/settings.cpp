// settings.cpp - the command's settings: each from its option, else its environment variable,
// else its default; the settings file is loaded into the environment first.
#include "functions.h"
#include "names.h"

#include <string>

namespace cli {
namespace {

// Turns the command line and an environment mapping into one argparse result holding the settings
// of a question. The kSettings table drives both halves: add_settings makes an option from each
// row, and read_settings fills what the options left as None from the row's variable, then its
// fallback. parse_args runs both through build_parser, then checks the question and the model
// service. A bad value ends in parser_error, which does not return, so later steps can count on
// earlier checks. run_command calls load_env_file before parse_args, because the mapping is read
// here as it stands.
struct Setting {
  const char* name;                // option --name (underscores as dashes) and attribute of the result
  const char* variable;            // environment variable read when the option is not given
  const frame::Name* convert;      // module function converting a text; null: the text itself
  const char* fallback;            // default; null: None
  const char* help;
};

// A null fallback leaves None, which later steps of read_settings rely on: engine, user and
// database are then reported as missing, and port is chosen by engine.
const Setting kSettings[] = {
    {"engine", "DB_ENGINE", &names::engine_name, nullptr, "MySQL, PostgreSQL or MsSQL"},
    {"host", "DB_HOST", nullptr, "127.0.0.1", "database server, default 127.0.0.1"},
    {"port", "DB_PORT", &names::port_number, nullptr, "a number; default 3306, 5432 or 1433 by engine"},
    {"user", "DB_USER", nullptr, nullptr, "database login"},
    {"password", "DB_PASSWORD", nullptr, "",
     "its password (better in DB_PASSWORD: a command line is visible to other users; write "
     "--password=VALUE for one that begins with '-')"},
    {"database", "DB_NAME", nullptr, nullptr, "database name"},
    {"api_key", "BRISOVA_API_KEY", nullptr, nullptr, "vendor key"},
    {"env_path", "BRISOVA_ENV_PATH", nullptr, ".brisova-env", "code environment, default .brisova-env"},
    {"media", "BRISOVA_MEDIA_PATH", nullptr, "media", "chart directory, default media"},
    {"instructions", "BRISOVA_INSTRUCTIONS", nullptr, nullptr, "extra instructions for the agent"},
};
// Each entry must match a name in kSettings, where read_settings finds the variable to mention.
const char* const kRequired[] = {"engine", "user", "database"};

const char* const kEpilog =
    "Every setting may come from the environment, or from a settings file (.env in the working\n"
    "directory, or --env-file); the command line wins, then the environment, then the file.\n"
    "The model service: BRISOVA_API_URL with BRISOVA_API_KEY (the vendor service), or else\n"
    "OPENAI_API_KEY with the optional OPENAI_MODEL_NAME, OPENAI_TEMPERATURE and OPENAI_API_BASE.\n"
    "The first run creates the code environment, which installs six packages and takes a few\n"
    "minutes. The recommended real-data settings are on (brisova_ai_sdk.settings.use_recommended():\n"
    "read-only sessions, results cut for the model, errors shown to it, time bounds, the agent's\n"
    "code confined by the kernel; BRISOVA_SANDBOX_CODE=0 runs it unconfined).\n"
    "Exit status: 0 answered, 1 failed (no answer, or the agent's failure text), 2 bad arguments.";

// Keys are lower case because engine_name_body lowers the text before comparing. The engine
// spellings must match those in kDefaultPorts, which are compared exactly.
const struct {
  const char* key;
  const char* engine;
} kEngines[] = {{"mysql", "MySQL"}, {"postgresql", "PostgreSQL"}, {"mssql", "MsSQL"}};

const struct {
  const char* engine;
  int port;
} kDefaultPorts[] = {{"MySQL", 3306}, {"PostgreSQL", 5432}, {"MsSQL", 1433}};

// Gives the command-line spelling of a setting: "env_path" becomes "--env-path".
std::string option_of(const char* name) {
  std::string option = std::string("--") + name;
  for (char& c : option) c = c == '_' ? '-' : c;
  return option;
}

// argparse reports this exception type, raised by a converter, as a usage error with the message
// kept; read_settings catches the same type for values from the environment.
[[noreturn]] void raise_type_error(const frame::Call& call, py::str message) {
  py::object type = call.global(names::argparse).attr("ArgumentTypeError");
  PyErr_SetObject(type.ptr(), message.ptr());
  throw frame::error{};
}

// A variable that is present but empty counts as not given, so an empty DB_HOST still yields
// 127.0.0.1. Options do not pass through here: one given as empty text stays empty.
bool is_set(py::handle value) { return !value.is_none() && !frame::equals(value, py::str("")); }

py::object engine_name_body(frame::Call& call) {
  py::handle text = call[0];
  // Case and outer spaces do not matter: " postgresql " gives "PostgreSQL". The error message
  // shows the text as it was typed.
  py::object key = text.attr("strip")().attr("lower")();
  for (const auto& entry : kEngines)
    if (frame::equals(key, py::str(entry.key))) return py::str(entry.engine);
  raise_type_error(call, frame::concat({py::str("invalid engine "), py::repr(text),
                                        py::str(" (choose from MySQL, PostgreSQL, MsSQL)")}));
}

py::object port_number_body(frame::Call& call) {
  py::handle text = call[0];
  long port = 0;
  // Text that int() rejects becomes 0, so it meets the same range check and message as a number
  // out of range, such as 70000.
  frame::try_except(
      PyExc_ValueError,
      [&] {
        int overflow = 0;  // a number beyond a C long is out of range anyway
        port = PyLong_AsLongAndOverflow(call.builtin("int")(text).ptr(), &overflow);
        if (overflow) port = 0;
      },
      [&](py::handle) { port = 0; });
  if (port <= 0 || port >= 65536)
    raise_type_error(call, frame::concat({py::str("invalid port "), py::repr(text),
                                          py::str(" (a number from 1 to 65535)")}));
  return py::int_(port);
}

py::object build_parser_body(frame::Call& call) {
  py::object argparse = call.global(names::argparse);
  // The raw formatter keeps the line breaks written in kEpilog; argparse's default one would
  // refill the text.
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = call[0], py::arg("description") = "Ask the agent one question about a database.",
      py::arg("epilog") = kEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  add_settings(call, parser);
  parser.attr("add_argument")("question", py::arg("help") = "the question, in plain language");
  return parser;
}

// The settings for one question: the command line, then `environ`, then the defaults.
py::object parse_args_body(frame::Call& call) {
  py::object parser = call.global(names::build_parser)(call[2]);
  py::object args = read_settings(call, parser, call[0], call[1]);
  py::handle environ = call[1];
  auto error = [&](py::handle message) { parser_error(parser, message); };
  // Stripping serves the test alone; the question is passed on with its spaces.
  if (!truthy(args.attr("question").attr("strip")())) error(py::str("the question is empty"));
  // A non-blank BRISOVA_API_URL selects the vendor service and makes its key compulsory;
  // OPENAI_API_KEY is looked at only without that address.
  if (truthy(environ.attr("get")("BRISOVA_API_URL", "").attr("strip")())) {
    if (!truthy(args.attr("api_key")))
      error(py::str("BRISOVA_API_URL is set: give the vendor key with --api-key or BRISOVA_API_KEY"));
  } else if (!truthy(environ.attr("get")("OPENAI_API_KEY", "").attr("strip")())) {
    error(py::str("no model service configured: set OPENAI_API_KEY (and OPENAI_API_BASE for another "
                  "OpenAI-compatible service), or BRISOVA_API_URL and BRISOVA_API_KEY"));
  }
  // Reached without a key only when OPENAI_API_KEY is in use, since the branch above has already
  // refused the vendor service without one. The placeholder gives ask a non-empty api_key to pass
  // on.
  if (!truthy(args.attr("api_key"))) args.attr("api_key") = py::str("local");
  return args;
}

}  // namespace

void add_settings(const frame::Call& call, py::handle parser) {
  for (const Setting& setting : kSettings) {
    // No default is given to argparse, so None in the result means that the option was absent; a
    // default here would hide the environment variable.
    py::object convert = setting.convert ? call.global(*setting.convert) : py::reinterpret_borrow<py::object>(call.builtin("str"));
    parser.attr("add_argument")(option_of(setting.name), py::arg("dest") = setting.name, py::arg("type") = convert,
                                py::arg("help") = std::string(setting.help) + "; or set " + setting.variable);
  }
  // Kept out of kSettings, so no environment variable replaces it and read_settings leaves it
  // alone.
  parser.attr("add_argument")("--env-file", py::arg("default") = ".env",
                              py::arg("help") = "settings file to load first (default .env)");
}

// Leaves by an exception either way: argparse's error() prints the usage and raises SystemExit,
// and the lines after it raise the same for a parser that comes back.
void parser_error(py::handle parser, py::handle message) {
  parser.attr("error")(message);  // exits with status 2
  PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());  // a parser whose error() returned
  throw frame::error{};
}

py::object read_settings(const frame::Call& call, py::handle parser, py::handle argv, py::handle environ) {
  py::object args = parser.attr("parse_args")(argv);
  auto error = [&](py::handle message) { parser_error(parser, message); };
  for (const Setting& setting : kSettings) {
    // A given option wins and was already converted by argparse; its variable is not even read, so
    // a bad DB_PORT does no harm beside --port.
    if (!args.attr(setting.name).is_none()) continue;
    py::object value = environ.attr("get")(setting.variable);
    if (!is_set(value)) {
      args.attr(setting.name) = setting.fallback ? py::object(py::str(setting.fallback)) : py::object(py::none());
      continue;
    }
    if (!setting.convert) {
      args.attr(setting.name) = value;
      continue;
    }
    // argparse never sees environment values, so the converter's error is caught here and prefixed
    // with the variable: DB_PORT=abc reports "DB_PORT: invalid port 'abc' (a number from 1 to
    // 65535)".
    py::object type_error = call.global(names::argparse).attr("ArgumentTypeError");
    py::object converted;
    frame::try_except(
        type_error, [&] { converted = call.global(*setting.convert)(value); },
        [&](py::handle e) { error(frame::concat({py::str(setting.variable), py::str(": "), frame::text(e)})); });
    args.attr(setting.name) = converted;
  }
  // Collected first so that one message lists all the gaps, each in the form "--user (or
  // DB_USER)".
  py::list missing;
  for (const char* name : kRequired) {
    if (!args.attr(name).is_none()) continue;
    for (const Setting& setting : kSettings)
      if (std::string(setting.name) == name) missing.append(option_of(name) + " (or " + setting.variable + ")");
  }
  if (py::len(missing)) error(py::str("missing settings: ") + py::str(", ").attr("join")(missing));
  // Has to follow the check above, which guarantees an engine; engine_name has already brought it
  // to the table's spelling, so PostgreSQL without a port gets 5432.
  if (args.attr("port").is_none()) {
    for (const auto& entry : kDefaultPorts)
      if (frame::equals(args.attr("engine"), py::str(entry.engine))) args.attr("port") = py::int_(entry.port);
  }
  return args;
}

// PyObject_IsTrue returns -1 with a Python error set when the test itself fails, so the result
// goes through frame::check before it is compared with 1.
bool truthy(py::handle value) { return frame::check(PyObject_IsTrue(value.ptr())) == 1; }

const frame::FunctionDef engine_name{"engine_name", nullptr, nullptr, {"text"}, 1, nullptr, engine_name_body};
const frame::FunctionDef port_number{"port_number", nullptr, nullptr, {"text"}, 1, nullptr, port_number_body};
const frame::FunctionDef build_parser{"build_parser", nullptr, nullptr, {"prog"}, 0, nullptr, build_parser_body};
const frame::FunctionDef parse_args{"parse_args", nullptr, "The settings for one question: the command line, then "
                                    "`environ`, then the defaults; a bad setting exits with status 2.",
                                    {"argv", "environ", "prog"}, 2, nullptr, parse_args_body};

}  // namespace cli
