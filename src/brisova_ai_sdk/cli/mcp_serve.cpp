// mcp_serve.cpp - the brisova-mcp command: one database's tools served over the Model Context
// Protocol, on standard input/output or on streamable HTTP behind a bearer token. Standard output
// is the protocol's on stdio: every line of the command goes to standard error.
#include "mcp.h"
#include "names.h"

#include <string>
#include <unistd.h>

namespace cli {
namespace {

// Runs a server from its arguments to its exit status. mcp_main_body loads the settings file,
// parses the options, applies the settings, sets up logging and has prepare connect and fill an
// mcp::Server; the settings come first because the tools read them when they are built. The Server
// then passes to a capsule that the protocol handlers close over, and serve_stdio or serve_http
// runs until the session ends. On every way out of serving, the calls still running are cancelled.
const char* const kEpilog =
    "The database settings are those of brisova-ask (options, environment, settings file). The\n"
    "recommended real-data settings are on (brisova_ai_sdk.settings.use_recommended()); --off NAME\n"
    "turns one of them off, and the command says so. With a model configured (OPENAI_API_KEY, or\n"
    "BRISOVA_API_URL and BRISOVA_API_KEY) the tool `ask` puts a whole question to the agent.\n"
    "HTTP: every request needs the header 'Authorization: Bearer TOKEN', TOKEN from\n"
    "BRISOVA_MCP_TOKEN or, when that is not set, generated and printed once on standard error.\n"
    "Exit status: 0 the client ended the session, 1 the server could not start, 2 bad arguments.";

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

void say(const frame::Call& call, py::handle prog, py::handle text) {
  print_error(call, frame::concat({frame::text(prog), py::str(": "), frame::text(text)}));
}

py::object build_mcp_parser(const frame::Call& call, py::handle prog) {
  py::object argparse = call.global(names::argparse);
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = prog, py::arg("description") = "Serve one database's tools to MCP clients.",
      py::arg("epilog") = kEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  // This adds --env-file too. load_env_file has already acted on it by then, but this parser must
  // still accept it.
  add_settings(call, parser);
  py::list transports;
  transports.append(py::str("stdio"));
  transports.append(py::str("http"));
  // The choices allow just these two values, so mcp_main_body can take whatever is not "http" as
  // stdio.
  parser.attr("add_argument")("--transport", py::arg("choices") = transports, py::arg("default") = "stdio",
                              py::arg("help") = "stdio (default; what desktop clients start) or http (streamable HTTP)");
  parser.attr("add_argument")("--listen", py::arg("default") = "127.0.0.1",
                              py::arg("help") = "address the HTTP transport binds, default 127.0.0.1");
  // argparse converts only defaults that are strings, so the number 8765 is used as it stands.
  parser.attr("add_argument")("--listen-port", py::arg("type") = call.global(names::port_number),
                              py::arg("default") = 8765, py::arg("help") = "its port, default 8765");
  // With no --off given the value is an empty list, not None. argparse copies the default before
  // it appends, so that list is not changed.
  parser.attr("add_argument")("--off", py::arg("action") = "append", py::arg("default") = py::list(),
                              py::arg("metavar") = "NAME",
                              py::arg("help") = "turn one recommended setting off (repeatable), e.g. read_only");
  parser.attr("add_argument")("--no-ask", py::arg("action") = "store_true",
                              py::arg("help") = "offer no `ask` tool even when a model is configured");
  return parser;
}

// The recommended settings, less those turned off (each said on standard error): a setting off
// takes its value of a fresh installation.
void apply_settings(const frame::Call& call, py::handle prog, py::handle parser, py::handle args) {
  py::object settings = import("brisova_ai_sdk.settings");
  py::object recommended = settings.attr("RECOMMENDED");
  py::object defaults = settings.attr("_DEFAULTS");
  // A copy, so that the name added below does not show up in the parsed arguments.
  py::list off = py::list(args.attr("off"));
  py::object unconfined = call.global(names::os).attr("environ").attr("get")("BRISOVA_SANDBOX_CODE", "");
  // Exactly "0" in the environment acts like --off sandbox_code; any other value changes nothing
  // here.
  if (frame::equals(unconfined, py::str("0"))) off.append(py::str("sandbox_code"));
  // Keyed by name, so a setting turned off twice, by option and by environment, is applied and
  // announced once.
  py::dict overrides;
  for (py::handle name : off) {
    // Names are checked before use_recommended runs, so a misspelt one exits while no setting has
    // been changed yet.
    if (!recommended.contains(name))
      parser_error(parser, frame::concat({py::str("--off: "), py::repr(name), py::str(" is none of the recommended settings ("),
                                          py::str(", ").attr("join")(recommended), py::str(")")}));
    overrides[name] = defaults[name];
  }
  settings.attr("use_recommended")(**overrides);
  for (auto item : overrides)
    say(call, prog, frame::concat({py::str("the recommended setting "), frame::text(item.first), py::str(" is OFF ("),
                                   py::repr(item.second), py::str(")")}));
}

// The package's log on standard error; the protocol library's warnings too.
void configure_logging(const frame::Call& call, py::handle prog) {
  py::object logging = import("logging");
  py::object handler = logging.attr("StreamHandler")(call.global(names::sys).attr("stderr"));
  handler.attr("setFormatter")(logging.attr("Formatter")(frame::text(prog) + py::str(": %(message)s")));
  py::object logger = logging.attr("getLogger")("brisova_ai_sdk");
  logger.attr("addHandler")(handler);
  logger.attr("setLevel")(logging.attr("INFO"));
  // Without this each record would also climb to the root logger, which basicConfig gives a
  // handler below, and would be printed twice.
  logger.attr("propagate") = false;
  // Has no effect when the root logger has handlers already.
  logging.attr("basicConfig")(py::arg("level") = logging.attr("WARNING"),
                              py::arg("stream") = call.global(names::sys).attr("stderr"));
}

// Standard output pointed at standard error while `body` runs: nothing the set-up prints (nor a
// child it starts) reaches the protocol's stream.
template <class Body>
void output_to_stderr(const frame::Call& call, Body&& body) {
  py::object sys = call.global(names::sys);
  // Text buffered before the switch belongs to the real standard output, so it is flushed while
  // that is still in place. sys.stdout can be None, in a process without one.
  if (!sys.attr("stdout").is_none()) sys.attr("stdout").attr("flush")();
  // The switch is made on the descriptor, not on sys.stdout, so that it also covers child
  // processes and C code. When dup fails, nothing is redirected and there is nothing to restore.
  int saved = ::dup(STDOUT_FILENO);
  if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  frame::try_finally(body, [&] {
    // Must come before the descriptor is restored: what `body` printed may still be in Python's
    // buffer and would otherwise come out on the protocol's stream.
    if (!sys.attr("stdout").is_none()) sys.attr("stdout").attr("flush")();
    if (saved >= 0) {
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
    }
  });
}

// The server for `args`; a null pointer (its reason said) when it cannot start.
std::unique_ptr<mcp::Server> prepare(const frame::Call& call, py::handle prog, py::handle args) {
  auto server = std::make_unique<mcp::Server>();
  py::object environ = call.global(names::os).attr("environ");
  // As in printed lines, a password too short to guard anything is not masked: it would garble
  // every text around it.
  py::object password = args.attr("password");
  if (PyUnicode_Check(password.ptr()) && PyUnicode_GetLength(password.ptr()) >= frame::kShortestPrinted)
    server->secrets.append(password);
  // The secrets are collected before the first text is printed, since the connection status below
  // already goes through masked. Unset and empty variables are left out.
  for (const char* name : {"OPENAI_API_KEY", "BRISOVA_API_KEY", "BRISOVA_MCP_TOKEN"}) {
    py::object value = environ.attr("get")(name, "");
    if (truthy(value)) server->secrets.append(value);
  }
  if (truthy(args.attr("api_key"))) server->secrets.append(args.attr("api_key"));
  py::object querydesk = import("brisova_ai_sdk.querydesk");
  py::object agent = import("brisova_ai_sdk.agent");
  py::object status = querydesk.attr("get_db_connection")(args.attr("engine"), args.attr("user"), args.attr("password"),
                                                          args.attr("host"), args.attr("port"), args.attr("database"));
  say(call, prog, server->masked(frame::text(status)));
  // Success is told only by how the status text begins. The reason has been printed by then, and
  // the null pointer becomes exit status 1.
  if (!truthy(frame::text(status).attr("startswith")("Success"))) return nullptr;
  py::object database = querydesk.attr("Database")(args.attr("engine"), args.attr("database"), args.attr("user"),
                                                   args.attr("password"), args.attr("host"), args.attr("port"));
  // The code tool needs its environment; creating one takes minutes, which no client waits for.
  py::object path = call.global(names::os).attr("path");
  // The test is for the interpreter itself, so a folder without bin/python counts as no
  // environment and initialize_env is not called for it.
  bool code = truthy(path.attr("exists")(path.attr("join")(args.attr("env_path"), "bin", "python")));
  if (code)
    import("brisova_ai_sdk.master").attr("initialize_env")(args.attr("env_path"));
  else
    say(call, prog, frame::concat({py::str("no code environment at "), frame::text(args.attr("env_path")),
                                   py::str(": the Python code tool is not offered (brisova-ask creates one on its "
                                           "first run; or give --env-path)")}));
  if (code && truthy(import("brisova_ai_sdk.settings").attr("sandbox_code"))) {
    // None means that the sandbox works. A problem is only announced: the code tool stays on
    // offer, and its programs fail when they are run.
    py::object problem = import("brisova_ai_sdk.codedesk").attr("_sandbox_problem")();
    if (!problem.is_none())
      say(call, prog, frame::concat({py::str("the code tool's sandbox is not available here ("), frame::text(problem),
                                     py::str("): its programs will not run (--off sandbox_code runs them unconfined)")}));
  }
  std::string engine = py::str(args.attr("engine"));
  // Whatever is neither MySQL nor PostgreSQL is taken as MsSQL, here and in the next line.
  const char* sql = engine == "MySQL" ? "ExecuteSQLQuery" : engine == "PostgreSQL" ? "ExecutePostgresSQLQuery" : "ExecuteMsSQLQuery";
  const char* schema = engine == "MySQL" ? "GetDatabaseSchema" : engine == "PostgreSQL" ? "GetPostgresDatabaseSchema" : "GetMsSQLDatabaseSchema";
  // tools_for returns the tools of all engines, and the loop keeps those that fit. For PostgreSQL
  // without a code environment these are GetPostgresDatabaseSchema and ExecutePostgresSQLQuery.
  // The names must equal those given in build_tools: after a rename there, the tool would drop out
  // here without an error.
  for (py::handle tool : agent.attr("tools_for")(database, args.attr("media"))) {
    py::object name = tool.attr("name");
    if (frame::equals(name, py::str(schema)) || frame::equals(name, py::str(sql)) ||
        (code && frame::equals(name, py::str("ExecutePythonCode"))))
      server->tools[name] = tool;
  }
  py::object url = environ.attr("get")("BRISOVA_API_URL", "").attr("strip")();
  // With an API URL set, the key among the arguments decides whether there is a model; without
  // one, OPENAI_API_KEY in the environment does. Values are stripped, so a variable holding only
  // blanks counts as unset.
  bool model = truthy(url) ? truthy(args.attr("api_key")) : truthy(environ.attr("get")("OPENAI_API_KEY", "").attr("strip")());
  if (model && !truthy(args.attr("no_ask"))) {
    // When the arguments carry no key, the text "local" stands in, so create_agent_for gets a
    // string in either case.
    server->api_key = truthy(args.attr("api_key")) ? py::reinterpret_borrow<py::object>(args.attr("api_key")) : py::object(py::str("local"));
    // A failure here costs only the `ask` tool: the agent stays None and the other tools are still
    // served. The message is masked because the exception's text may quote a key.
    frame::try_except(
        frame::Exception(),
        [&] {
          server->agent = agent.attr("create_agent_for")(database, server->api_key, args.attr("media"),
                                                         args.attr("instructions"));
        },
        [&](py::handle e) {
          say(call, prog, server->masked(frame::concat({py::str("no `ask` tool: "), frame::text(e)})));
        });
  }
  // Comes last because it builds the listing from the tools and the agent set above.
  server->describe(call);
  return server;
}

// The ASGI application behind the token: a request without "Authorization: Bearer <token>" gets
// 401. Closure (application, the expected header value as bytes).
py::object guarded_app(frame::Call& call) {
  // The closure order is that of the tuple made in serve_http: the application, then the expected
  // header value.
  py::handle app = call.closure(0), expected = call.closure(1), scope = call[0];
  // Startup and shutdown messages of the server have another type and carry no headers. The
  // application must receive them to open and close its session handling.
  if (!frame::equals(scope[py::str("type")], py::str("http"))) return app(call[0], call[1], call[2]);
  // Stays empty when the header is missing, which cannot equal an expected value that starts with
  // "Bearer ". The loop does not stop at a match, so of several such headers the last one counts.
  py::object given = py::bytes("");
  for (py::handle header : scope[py::str("headers")])
    if (frame::equals(header[py::int_(0)].attr("lower")(), py::bytes("authorization"))) given = header[py::int_(1)];
  // compare_digest takes a time that does not show where the two values differ, as == could. The
  // whole value is compared, so "bearer" in lower case is refused too.
  if (truthy(import("hmac").attr("compare_digest")(given, expected))) return app(call[0], call[1], call[2]);
  py::dict body, headers;
  body["error"] = "unauthorized: this server needs 'Authorization: Bearer <token>'";
  headers["WWW-Authenticate"] = "Bearer";
  py::object response = import("starlette.responses").attr("JSONResponse")(body, py::arg("status_code") = 401,
                                                                           py::arg("headers") = headers);
  // Like the calls of `app` above, this returns an awaitable without awaiting it; the HTTP server
  // awaits it.
  return response(call[0], call[1], call[2]);
}
const frame::FunctionDef kGuardedApp{"guarded_app", "brisova_mcp.guarded_app", nullptr, {"scope", "receive", "send"},
                                     3, nullptr, guarded_app};

// The calls running are stopped as soon as the session ends, however it ends (a SIGTERM too): before
// the transport's own ending, which may wait for a read of standard input that never returns.
void serve_stdio(py::handle low, const mcp::Server& server) {
  py::object stdio_server = import("mcp.server.stdio").attr("stdio_server");
  // The portal runs the event loop on a thread of its own. This thread only waits for it, so an
  // interrupt arrives here and the cleanup below can run while the loop is busy.
  frame::with(import("anyio.from_thread").attr("start_blocking_portal")(), [&](py::handle portal) {
    frame::with(portal.attr("wrap_async_context_manager")(stdio_server()), [&](py::handle streams) {
      frame::try_finally(
          [&] {
            // Runs the server's coroutine on the portal's loop with the read and the write stream,
            // and blocks until the session is over.
            portal.attr("call")(low.attr("run"), streams[py::int_(0)], streams[py::int_(1)],
                                low.attr("create_initialization_options")());
          },
          [&] { server.cancel_all(); });
    });
  });
}

void serve_http(const frame::Call& call, py::handle prog, py::handle low, py::handle args) {
  py::object environ = call.global(names::os).attr("environ");
  py::object token = environ.attr("get")("BRISOVA_MCP_TOKEN", "");
  if (!truthy(token)) {
    // 32 random bytes are 256 bits; at 6 bits a character this makes a token of 43 characters.
    token = import("secrets").attr("token_urlsafe")(32);
    // Once, written as it is: this is the one line that shows it.
    py::object err = call.global(names::sys).attr("stderr");
    err.attr("write")(frame::concat({frame::text(prog), py::str(": bearer token (shown once): "), frame::text(token),
                                     py::str("\n")}));
    err.attr("flush")();
  }
  // Header values arrive as bytes and compare_digest needs both sides of one kind, so the expected
  // value is encoded once here.
  py::object expected = (py::str("Bearer ") + frame::text(token)).attr("encode")("utf-8");
  py::object app = low.attr("streamable_http_app")(py::arg("host") = args.attr("listen"));
  py::object guarded = call.function(kGuardedApp, py::tuple(), py::make_tuple(app, expected));
  py::object socket = import("socket");
  py::object host = args.attr("listen");
  // A host name or an IPv4 address has no colon. "::1" has, so it gets an AF_INET6 socket and is
  // shown as [::1] in the address below.
  const bool six = truthy(host.attr("__contains__")(":"));  // an IPv6 address
  // Binding here, ahead of the HTTP server, makes a port already in use fail before the "serving"
  // line is printed.
  py::object sock = socket.attr("create_server")(py::make_tuple(host, args.attr("listen_port")),
                                                 py::arg("family") = socket.attr(six ? "AF_INET6" : "AF_INET"));
  py::object shown = six ? frame::concat({py::str("["), frame::text(host), py::str("]")}) : frame::text(host);
  py::object uvicorn = import("uvicorn");
  // "asgi3" has to be stated: guarded_app is not a coroutine function, and uvicorn's own detection
  // would take it for the older two-step interface. A log_config of None keeps the logging set up
  // by configure_logging.
  py::object config = uvicorn.attr("Config")(guarded, py::arg("interface") = "asgi3", py::arg("log_config") = py::none(),
                                             py::arg("log_level") = "warning", py::arg("timeout_graceful_shutdown") = 5);
  py::object bound = sock.attr("getsockname")();
  // The port is read from the bound socket; it is the second item of the address for IPv4 and IPv6
  // alike.
  say(call, prog, frame::concat({py::str("serving MCP on http://"), shown, py::str(":"),
                                 frame::text(bound[py::int_(1)]), py::str("/mcp")}));
  py::list sockets;
  sockets.append(sock);
  // The socket is listening already, so a client that connects right after the line above waits in
  // its queue until the loop accepts it.
  uvicorn.attr("Server")(config).attr("run")(py::arg("sockets") = sockets);
}

py::object mcp_main_body(frame::Call& call) {
  py::object sys = call.global(names::sys);
  py::object argv = call[0].is_none() ? py::object(sys.attr("argv")[py::slice(1, py::len(sys.attr("argv")), 1)])
                                      : py::reinterpret_borrow<py::object>(call[0]);
  py::object prog = call[1].is_none() ? py::object(py::str("brisova-mcp")) : py::reinterpret_borrow<py::object>(call[1]);
  bool missing = false;
  // Tested before the options are parsed, so without the package even --help ends with the hint
  // and status 1. Errors other than ImportError pass through.
  frame::try_except(
      PyExc_ImportError, [&] { import("mcp.server.lowlevel"); }, [&](py::handle) { missing = true; });
  if (missing) {
    say(call, prog, py::str("the MCP server needs the optional package mcp: pip install 'brisova_ai_sdk[mcp]'"));
    return py::int_(1);
  }
  py::object status = py::int_(0);
  // An interrupt, from Ctrl-C or from a SIGTERM turned into one, is a normal end with status 0.
  // SystemExit from the parser is not caught here and keeps its own status.
  frame::try_except(
      PyExc_KeyboardInterrupt,
      [&] {
        std::unique_ptr<mcp::Server> server;
        // Has to run before read_settings, which looks in the environment that this call fills
        // from the file.
        call.global(names::load_env_file)(argv, prog);
        py::object parser = build_mcp_parser(call, prog);  // --help is shown on standard output
        py::object args = read_settings(call, parser, argv, call.global(names::os).attr("environ"));
        output_to_stderr(call, [&] {
          apply_settings(call, prog, parser, args);
          configure_logging(call, prog);
          server = prepare(call, prog, args);
        });
        if (!server) {
          status = py::int_(1);
          return;
        }
        // Taken before release empties the pointer. It stays valid while the capsule lives, and
        // the capsule is a local of this block, so it outlasts the serving below.
        mcp::Server* state = server.get();
        // Ownership passes over in this call: make_capsule deletes the server itself when it
        // fails, so it must not be deleted here as well.
        py::object capsule = mcp::make_capsule(server.release());
        py::object low = import("mcp.server.lowlevel").attr("Server")(
            "brisova-mcp", py::arg("version") = import("importlib.metadata").attr("version")("brisova_ai_sdk"),
            **mcp::Server::handlers(call, capsule));
        // SIGTERM ends the server as Ctrl-C does: the calls running are stopped first; a server
        // that has not ended 5 s later ends with "<prog>: terminated", status 143.
        with_sigterm_as_interrupt(call, prog, [&] {
          // For HTTP this is the only cancelling. On stdio serve_stdio has done it already, so
          // cancel_all runs a second time, and this one also covers a failure before its streams
          // were open.
          frame::try_finally(
              [&] {
                if (frame::equals(args.attr("transport"), py::str("http")))
                  serve_http(call, prog, low, args);
                else
                  serve_stdio(low, *state);
              },
              [&] { state->cancel_all(); });
        });
      },
      [&](py::handle) { status = py::int_(0); });
  return status;
}

}  // namespace

namespace mcp {

const Server& Server::of(py::handle capsule) {
  // The name must be the one given in make_capsule. For another name or another kind of object the
  // result is null with a Python exception set, which frame::error passes on.
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), "brisova_mcp.server");
  if (!pointer) throw frame::error{};
  return *static_cast<const Server*>(pointer);
}

py::object make_capsule(Server* server) {
  // The deleter runs when the last reference to the capsule goes, so handlers that close over it
  // keep the Server alive. It captures nothing, since the C interface takes a plain function
  // pointer.
  PyObject* capsule = PyCapsule_New(server, "brisova_mcp.server", [](PyObject* self) {
    delete static_cast<Server*>(PyCapsule_GetPointer(self, "brisova_mcp.server"));
  });
  if (!capsule) {
    // The caller gave up its pointer before the call, so nobody else would free the server on this
    // path.
    delete server;
    throw frame::error{};
  }
  return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace mcp

// No argument is required: with both left at None, mcp_main_body uses the program's own arguments
// and the name brisova-mcp.
const frame::FunctionDef mcp_main{"mcp_main", nullptr,
                                  "Runs brisova-mcp with `argv` (default: the program's arguments); the exit status.",
                                  {"argv", "prog"}, 0, nullptr, mcp_main_body};

}  // namespace cli
