// env_file.cpp - the settings file loaded into the environment before the options are read.
// A file that is given but cannot be read as UTF-8 text is a bad argument (exit status 2).
#include "functions.h"
#include "names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

const char* const kDefaultFile = ".env";
constexpr off_t kMaxBytes = 1 << 20;  // a settings file is a few lines; this bounds a mistake

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Reads the file into `bytes`; false with `why` set when it cannot be read as a settings file.
// `absent` is set when there is no such file, or it is a folder (which the default name may well
// be: a virtual environment).
bool read_file(const std::string& path, std::string& bytes, std::string& why, bool& absent) {
  if (path.find('\0') != std::string::npos) {
    why = "a name with a null character";
    return false;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    absent = errno == ENOENT;
    why = std::strerror(errno);
    return false;
  }
  absent = S_ISDIR(info.st_mode);
  if (!S_ISREG(info.st_mode)) {
    why = absent ? "a folder, not a file" : "not a regular file";
    return false;
  }
  // Non-blocking: should a FIFO have replaced the file since, the open does not wait for a writer.
  Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (info.st_size > kMaxBytes) {
    why = "larger than 1 MiB";
    return false;
  }
  char chunk[8192];
  for (;;) {
    ssize_t got = read(file.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > static_cast<std::size_t>(kMaxBytes)) {
      why = "larger than 1 MiB";
      return false;
    }
  }
}

[[noreturn]] void bad_file(const frame::Call& call, py::handle prog, py::handle path, const std::string& why) {
  print_error(call, frame::concat({frame::text(prog), py::str(": error: cannot read the settings file "),
                                   py::repr(path), py::str(": "), py::str(why)}));
  PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
  throw frame::error{};
}

// Loads the settings file named by --env-file (default .env, skipped when there is none);
// values already set win.
py::object load_env_file_body(frame::Call& call) {
  py::object prog = call[1].is_none() ? call.global(names::os).attr("path").attr("basename")(
                                            call.global(names::sys).attr("argv")[py::int_(0)])
                                      : py::reinterpret_borrow<py::object>(call[1]);
  py::object pre = call.global(names::argparse).attr("ArgumentParser")(py::arg("prog") = prog,
                                                                       py::arg("add_help") = false);
  pre.attr("add_argument")("--env-file");
  py::object path = pre.attr("parse_known_args")(call[0])[py::int_(0)].attr("env_file");
  const bool given = !path.is_none();
  if (!given) path = py::str(kDefaultFile);
  py::object encoded = call.global(names::os).attr("fsencode")(path);
  std::string bytes, why;
  bool absent = false;
  if (!read_file(std::string(py::bytes(encoded)), bytes, why, absent)) {
    if (absent && !given) return py::none();
    bad_file(call, prog, path, why);
  }
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!decoded) {
    PyErr_Clear();
    bad_file(call, prog, path, "not UTF-8 text");
  }
  py::object text = frame::check(decoded);
  // No environment variable can hold a NUL: such a file is no settings file.
  if (bytes.find('\0') != std::string::npos) bad_file(call, prog, path, "it holds a NUL byte");
  py::object stream = py::module_::import("io").attr("StringIO")(text);
  py::module_::import("dotenv").attr("load_dotenv")(py::arg("stream") = stream, py::arg("override") = false);
  return py::none();
}

}  // namespace

const frame::FunctionDef load_env_file{"load_env_file", nullptr, nullptr, {"argv", "prog"}, 1, nullptr,
                                       load_env_file_body};

}  // namespace cli
