// module.cpp - cli: the brisova-ask command, which asks the agent one question about a
// database given by options, the environment or a settings file, and prints the answer; and
// brisova-mcp, which serves that database's tools to MCP clients.
#include "functions.h"

namespace {

void body(frame::Module& m) {
  m.import("argparse");
  m.import("json");
  m.import("os");
  m.import("sys");
  m.import("time");

  m.def(cli::engine_name);
  m.def(cli::port_number);
  m.def(cli::build_parser, py::make_tuple(py::none()));
  m.def(cli::parse_args, py::make_tuple(py::none()));
  m.def(cli::load_env_file, py::make_tuple(py::none()));
  m.def(cli::ask);
  m.def(cli::parse_answer);
  m.def(cli::chart_paths);
  m.def(cli::report);
  m.def(cli::on_sigterm);
  m.def(cli::main, py::make_tuple(py::none(), py::none()));
  m.def(cli::mcp_main, py::make_tuple(py::none(), py::none()));
}

const frame::ModuleSpec spec{"cli", {"print", "str", "int", "round"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_cli() { return frame::init_module(spec); }
