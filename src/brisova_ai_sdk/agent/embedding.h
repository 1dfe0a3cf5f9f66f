// embedding.h - the API for applications that embed the agent: agents bound to a database
// (create_agent_for), the record of a run (ask, Step, Record), time bounds and stop requests
// (CancelToken), the asyncio entry point (ask_async) and the package's log.
#pragma once

#include "frame.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace agent {

extern const frame::FunctionDef create_agent_for;
extern const frame::FunctionDef ask;
extern const frame::FunctionDef ask_async;
extern const frame::FunctionDef tools_for;

/// `class Step`, `class Record` and `class CancelToken` in the module body.
void define_embedding_classes(frame::Module& m);
/// `class AskCoroutine`, what ask_async returns, in the module body.
void define_ask_coroutine(frame::Module& m);

namespace embedding {

/// `text` with every text of `secrets` (as `secrets()` lists them) replaced by "***" in any mix
/// of upper and lower case, and whatever has the form of a key. For texts a driver, a service or
/// the SDK wrote; never for the model's own text echoed back or for data, where masking would
/// tell the model that a guess was right.
using frame::masked;
/// The secrets no record or log line may hold (masked() adds their encoded forms): the password of
/// `database` (or None), the configured querydesk password, and the texts listed in the run
/// dict `run` (or None) under "secrets" (the vendor key, the model key, the bound databases'
/// passwords).
py::list secrets(py::handle database, py::handle run);
/// Lists `secret` among the run's secrets.
void add_secret(py::handle run, py::handle secret);
/// The chat model of `executor` (the pipeline's model bound to the tools), or None.
py::object chat_model(py::handle executor);
/// The key of the chat model of `executor`, or None where it has none to find.
py::object model_key(py::handle executor);
/// The text the model reads for a tool result, made as the framework makes its tool message.
py::str read_text(py::handle observation);
/// TypeError "<function>: database must be ..." unless `database` is a querydesk.Database.
void check_database(py::handle database, const char* function);
/// Binds each of the seven tools among `tools` to `database` (their functions replaced): each call
/// is recorded as a Step of the run it belongs to and logged. A `standalone` tool called outside
/// a run makes one of its own: `cancel` (a CancelToken or None) stops it, `on_step` (a callable
/// or None) receives its Step; a caller may give both per call in its tool scope instead.
/// `on_sql` and `on_code`: the approval hooks of the SQL tools and of the code tool (None: none).
void bind_tools(const frame::Call& call, py::handle tools, py::handle database, py::handle media_path,
                py::handle on_step, py::handle cancel, bool standalone, py::handle on_sql = py::none(),
                py::handle on_code = py::none());

/// A run nothing has happened in yet: no stop, steps, files or secrets; its lock; not done.
py::dict new_run();
/// Adds `run` to the runs of a CancelToken's state (a stop it was asked for already stops it);
/// leave_token takes it out again.
void join_token(py::handle token_state, py::handle run);
void leave_token(py::handle token_state, py::handle run);

/// Logs `text` on the logger "brisova_ai_sdk" at `level` (logging.INFO, logging.WARNING).
void log(int level, py::handle text);
constexpr int kInfo = 20, kWarning = 30;
/// Seconds on a monotonic clock.
double now();

/// The regular files under a media folder (symbolic links not followed): path -> size, time written.
using FolderState = std::map<std::string, std::pair<std::uintmax_t, long long>>;
FolderState folder_state(py::handle media_path);
/// Adds to `run`'s "files" a `saved_file_type(path, size, type)` for each file new or changed
/// from `before` to `after` (a file written again replaces its entry).
void note_written_files(py::handle run, py::handle saved_file_type, const FolderState& before,
                        const FolderState& after);
/// The entry of `files` that `image_url` (a path, absolute, relative to the working directory
/// or to the media folder, or a file:// URL) names; a null object when none does.
py::object file_named(py::handle files, py::handle image_url, py::handle media_path);

/// `value` as a number of seconds: None, or a finite number above zero (a bool is no number
/// here); TypeError or ValueError naming ask otherwise.
py::object checked_timeout(py::handle value);
/// Asks `run` (a dict) to stop for `reason`, and cancels the statement it waits for, if any,
/// from a thread of its own: the caller (an event loop, the timer) never waits on the cancel.
void stop_run(const frame::Call& call, py::handle run, py::handle reason);
/// ask(agent, brisova_api_key, question, timeout, cancel, identity) with its bound and its record's
/// seconds counted from `start` (on the clock of now()); `identity` as checked_identity gives it,
/// `trace_parent` the tracing context of the caller (a null handle: this thread's). `expired`: the
/// bound passed before the run could start; the record says stopped for "timeout" and nothing runs.
py::object ask_from(const frame::Call& call, py::handle agent, py::handle brisova_api_key, py::handle question,
                    py::handle timeout, py::handle cancel, double start, py::handle identity = py::none(),
                    py::handle trace_parent = py::handle(), bool expired = false);
/// The end user's identity of ask: None, or (role or None, ((setting name, text), ...)) from a
/// mapping with "role" and/or "settings"; TypeError or ValueError naming ask otherwise, and
/// ValueError unless settings.read_only is on.
py::object checked_identity(py::handle identity);
/// Stops `run` for "timeout" at `deadline` (on the clock of now()) unless it is done by then
/// (run["done"] not None); all runs share one timer thread. The run ends its entry by emptying
/// run["timer"][0] when it is done.
void stop_at(const frame::Call& call, py::handle run, double deadline);
/// The timer's state `_ask_timer` in the module body.
void define_timer(frame::Module& m);

}  // namespace embedding
}  // namespace agent
