#pragma once
// Child processes started from an argument vector with posix_spawn, never through a shell:
// every element reaches the program as one argument, unchanged. Standard streams are each
// connected to /dev/null, a pipe held by the parent, or the parent's own stream. Waits take a
// time limit; output pipes are drained concurrently while waiting so a chatty child never
// blocks on a full pipe. Standard output and error can also go to a file descriptor the
// caller holds (a temporary file that collects a long-running child's messages).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_util.hpp"

namespace quarn::base {

enum class Stdio { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // With Stdio::Fd: the descriptor the child's stream is connected to (it stays the caller's).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Folders searched for a program name without "/", separated by ":" (the PATH form).
  // Absent: the PATH environment variable.
  std::optional<std::string> search_path{};
};

// The program could not be started. `code` is the errno value; the message is in the
// "[Errno N] message: 'program'" form.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int code, const std::string& program);
  int code;
  std::string program;
  bool not_found() const;
};

// What `communicate` collected.
struct ProcessOutput {
  std::string out;
  std::string err;
};

class Process {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts argv[0] (searched on the search path when it holds no "/") with argv.
  // Throws SpawnError when it cannot be started, std::runtime_error for other failures.
  static Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running when its handle goes away is killed and reaped.
  ~Process();

  pid_t pid() const { return _pid; }
  const std::vector<std::string>& args() const { return _args; }
  bool stdin_open() const { return _stdin.valid(); }

  // Writes to the child's standard input pipe. Returns false (and never raises SIGPIPE)
  // when the pipe is closed or the write fails.
  bool write_stdin(std::string_view data);
  void close_stdin();

  // The exit status once the child has ended: the exit code, or minus the signal number.
  std::optional<int> poll();
  // Waits up to `timeout`; the exit status, or nothing when the child is still running.
  // Output pipes, if any, are drained (and discarded) while waiting.
  std::optional<int> wait_for(Duration timeout);
  // Waits up to `timeout` while collecting standard output and error (pipes).
  // Returns the exit status, or nothing when the child is still running at the limit.
  std::optional<int> communicate(Duration timeout, ProcessOutput& output);

  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // Gives the child up: it is left running when this handle goes (a browser the user now
  // works in), and becomes the init process's to reap when this program ends.
  void release();

 private:
  bool _drain(int timeout_ms, ProcessOutput* output);

  pid_t _pid = -1;
  std::optional<int> _status;
  std::vector<std::string> _args;
  UniqueFd _stdin, _stdout, _stderr;
};

// Python-style list text of an argument vector: ['a', 'b'].
std::string args_repr(const std::vector<std::string>& argv);

}  // namespace quarn::base
