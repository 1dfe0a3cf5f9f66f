// saved_files.cpp - the files a run's code wrote in the agent's media folder: the folder is read
// before and after each code tool call, and what is new or changed goes to the record.
#include "embedding.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace agent::embedding {

namespace fs = std::filesystem;

namespace {

// fsdecode accepts a str, bytes or a path object. The path is made absolute and its "." and ".."
// parts are removed by text alone, without resolving links; if that fails, it is used as given.
fs::path folder_of(py::handle media_path) {
  py::object os = frame::check(PyImport_ImportModule("os"));
  std::string text = py::str(os.attr("fsdecode")(media_path)).cast<std::string>();
  std::error_code error;
  fs::path absolute = fs::absolute(text, error);
  return error ? fs::path(text) : absolute.lexically_normal();
}

}  // namespace

// Maps each regular file below the folder to its size and last write time. A folder that does not
// exist gives an empty map, so every file is new once the folder appears.
FolderState folder_state(py::handle media_path) {
  FolderState state;
  std::error_code error;
  fs::recursive_directory_iterator it(folder_of(media_path), fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code stat_error;
    // Does not follow links, so a symbolic link is skipped even when it points to a regular file.
    fs::file_status status = it->symlink_status(stat_error);
    if (stat_error || !fs::is_regular_file(status)) continue;
    std::uintmax_t size = it->file_size(stat_error);
    fs::file_time_type written = it->last_write_time(stat_error);
    // A file that vanishes between listing and reading sets the error and is left out.
    if (!stat_error) state[it->path().string()] = {size, written.time_since_epoch().count()};
  }
  return state;
}

void note_written_files(py::handle run, py::handle saved_file_type, const FolderState& before,
                        const FolderState& after) {
  if (!run || run.is_none()) return;
  py::object mimetypes = frame::check(PyImport_ImportModule("mimetypes"));
  py::list files = run.attr("setdefault")("files", py::list());
  for (const auto& [path, seen] : after) {
    auto earlier = before.find(path);
    // Same size and same write time count as unchanged. Files found only in the earlier state,
    // those deleted, are never looked at.
    if (earlier != before.end() && earlier->second == seen) continue;
    py::str name(path);
    // Keeps one entry per path: the old one is removed and the new one goes to the end.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(files.size()); ++i)
      if (frame::equals(files[i].attr("path"), name)) {
        files.attr("pop")(i);  // written again: the latest size counts
        break;
      }
    files.append(saved_file_type(py::arg("path") = name, py::arg("size") = py::int_(seen.first),
                                 py::arg("type") = mimetypes.attr("guess_type")(name)[py::int_(0)]));
  }
}

// Finds the recorded file an answer's image_url points to. A null object, not None, means no
// match, and also covers a url that is empty or not a text.
py::object file_named(py::handle files, py::handle image_url, py::handle media_path) {
  if (!PyUnicode_Check(image_url.ptr())) return py::object();
  std::string url = py::str(image_url).cast<std::string>();
  if (url.rfind("file://", 0) == 0) url = url.substr(7);
  if (url.empty()) return py::object();
  std::vector<fs::path> candidates{fs::path(url)};
  // A relative name is tried against the working directory first, then against the media folder.
  if (fs::path(url).is_relative() && media_path && !media_path.is_none())
    candidates.push_back(folder_of(media_path) / url);
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // Resolves links and dots on both sides, so two spellings of one path compare equal.
    fs::path wanted = fs::weakly_canonical(fs::absolute(candidate, error), error);
    if (error) continue;
    for (py::handle file : files) {
      fs::path saved = fs::weakly_canonical(fs::path(py::str(file.attr("path")).cast<std::string>()), error);
      if (!error && saved == wanted) return py::reinterpret_borrow<py::object>(file);
    }
  }
  return py::object();
}

}  // namespace agent::embedding
