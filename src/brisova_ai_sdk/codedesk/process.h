// process.h - a program started from an argument list in a session of its own, with both
// outputs on pipes, collected in full or bounded. Plain POSIX: nothing here touches the interpreter.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

namespace codedesk {

class Sandbox;

/// An owned file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

/// The bytes read from one stream, in one buffer that grows in place: all of them, or with a
/// bound only the first and the last `keep` bytes and a count of those left out between.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { release(); }

  /// Keeps at most `keep` bytes of the beginning and `keep` of the end (0: everything).
  void bound(std::size_t keep) { keep_ = keep; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  /// Bytes dropped between the kept beginning (the first `keep` bytes of data()) and the kept
  /// end (the rest), once `finish` put the end in order.
  std::size_t left_out() const { return left_out_; }
  std::size_t kept_beginning() const { return left_out_ ? keep_ : size_; }
  /// One read from `fd` into the buffer. Returns false at the end of the stream; an error
  /// other than an interruption ends the stream as well.
  bool read_from(int fd);
  /// Puts the kept end after the beginning, oldest byte first (once the stream has ended).
  void finish();
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t keep_ = 0;
  std::size_t left_out_ = 0;
  std::size_t ring_ = 0;  // where the oldest byte of the kept end is, past the beginning
};

/// What starting a program needs, all of it prepared before the child exists.
struct Launch {
  std::vector<std::string> candidates;  // paths tried in order (one, or the PATH search); none:
                                        // the child ends once confined (a probe)
  std::vector<std::string> arguments;   // argv, the program's name first
  std::vector<std::string> environment; // "NAME=value" entries
  const Sandbox* sandbox = nullptr;      // the confinement entered before exec; null: none.
                                         // With one, the program gets its namespaces (without
                                         // them where the kernel refuses), and what it leaves
                                         // running is killed with its group when it exits.
};

/// How a wait for the program ended.
enum class Waited { finished, deadline, interrupted };

/// A running program. It leads a new session and process group (everything it starts stays
/// in that group unless it leaves it), is killed by the kernel when the thread that started
/// it ends (the host dies), and has its standard output and error on two pipes. Standard
/// input is the host's.
class Program {
 public:
  /// Starts the program. Returns with `start_errno()` set (and no process) when no candidate
  /// could be executed, or when the pipes could not be made.
  explicit Program(const Launch& launch);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  /// A program still running is stopped with its whole group and waited for.
  ~Program();

  int start_errno() const { return start_errno_; }
  /// Why a confined program was started without its namespaces (an errno); 0: with them.
  int namespace_error() const { return namespace_error_; }
  /// Whether there is a process not yet waited for.
  bool running() const { return pid_ > 0 && !reaped_; }

  /// Reads both streams until they end and the program has exited, or until `deadline`
  /// (CLOCK_MONOTONIC; null: none), or until a signal interrupts the wait or `wake_fd`
  /// (-1: none) has something to read (it is not read here). Wakes only on output, end of a
  /// stream, the program's exit, the deadline, `wake_fd` or a signal. Leaves the signal mask
  /// alone. Call again after an interruption to go on.
  Waited collect(const timespec* deadline, int wake_fd = -1);
  /// Kills the program's whole process group and waits for the program (which takes as long
  /// as the kernel needs to free its memory).
  void stop();

  /// The program's wait status once `collect` returned `finished`.
  int status() const { return status_; }
  /// The CPU seconds the program and its waited-for children used, once it was reaped.
  double cpu_seconds() const { return cpu_seconds_; }
  Output& out() { return out_; }
  Output& err() { return err_; }

 private:
  void reap();
  void note_exit();

  pid_t pid_ = -1;
  int start_errno_ = 0;
  int namespace_error_ = 0;
  bool end_group_at_exit_ = false;
  FileDescriptor out_pipe_, err_pipe_, pidfd_;
  Output out_, err_;
  bool exited_ = false;  // the program has ended (not yet reaped: it keeps its group's id taken)
  bool reaped_ = false;
  int status_ = 0;
  double cpu_seconds_ = 0;
};

}  // namespace codedesk
