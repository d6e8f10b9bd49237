/*
 * Starts children with posix_spawn after searching the program path itself, so each candidate file
 * is tried in turn and the most telling errno is kept for SpawnError. Each standard stream is
 * wired through spawn file actions; the child's pipe ends are closed here when spawn returns. A
 * Process owns the pid and the parent's pipe ends: poll caches the decoded status, wait_for and
 * communicate alternate poll with a short _drain of the output pipes, and the destructor kills and
 * reaps a child still running.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace quarn::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single sleep in wait_for, and in communicate once the pipes are closed, so an exit
// is seen within about 10 ms.
constexpr int POLL_STEP_MS = 10;

struct Pipe {
  UniqueFd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of every child; the end a child needs reaches it only through
  // its dup2 file action, whose copy is not close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void check_spawn_call(int rc, const char* what) {
  // The posix_spawn family returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(rc)));
}

class FileActions {
 public:
  FileActions() { check_spawn_call(posix_spawn_file_actions_init(&_fa), "posix_spawn_file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&_fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &_fa; }

 private:
  posix_spawn_file_actions_t _fa;
};

class SpawnAttr {
 public:
  SpawnAttr() { check_spawn_call(posix_spawnattr_init(&_attr), "posix_spawnattr_init"); }
  ~SpawnAttr() { posix_spawnattr_destroy(&_attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &_attr; }

 private:
  posix_spawnattr_t _attr;
};

// Candidate files for a program name, in search order (execvp's rules, empty entries
// meaning the current folder).
std::vector<std::string> candidates(const std::string& name, const std::optional<std::string>& search_path) {
  // A name with a slash is used as given, with no search.
  if (name.find('/') != std::string::npos) return {name};
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path = "/bin:/usr/bin";
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    // Example: path "/usr/bin::/bin" with name "ls" gives /usr/bin/ls, ./ls and /bin/ls; a
    // trailing colon adds ./ls at the end.
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Example: an exit with code 3 gives 3, a child killed by SIGKILL gives -9, and any other status
// gives -1.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

}  // namespace

SpawnError::SpawnError(int code_, const std::string& program_)
    : std::runtime_error(errno_text(code_, program_)), code(code_), program(program_) {}

// ENOTDIR counts too: a path component that is a file means the program is not there.
bool SpawnError::not_found() const { return code == ENOENT || code == ENOTDIR; }

Process Process::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");

  Process proc;
  proc._args = argv;
  FileActions fa;
  // Parent ends kept here; child ends are closed once the child has them.
  std::vector<UniqueFd> child_ends;
  auto setup = [&](int target, Stdio mode, UniqueFd& parent_end, int fd) {
    switch (mode) {
      case Stdio::Inherit:
        return;
      case Stdio::Fd:
        // Only output streams take a descriptor; standard input (target 0) is refused.
        if (fd < 0 || target == 0)
          throw std::invalid_argument("Stdio::Fd needs a descriptor, for output streams");
        check_spawn_call(posix_spawn_file_actions_adddup2(fa.get(), fd, target),
                         "posix_spawn_file_actions_adddup2");
        return;
      case Stdio::Null:
        check_spawn_call(posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null",
                                                          target == 0 ? O_RDONLY : O_WRONLY, 0),
                         "posix_spawn_file_actions_addopen");
        return;
      case Stdio::Pipe: {
        Pipe p = make_pipe();
        // For standard input the child reads and the parent writes; for output streams it is the
        // other way round.
        UniqueFd child = target == 0 ? std::move(p.read_end) : std::move(p.write_end);
        parent_end = target == 0 ? std::move(p.write_end) : std::move(p.read_end);
        check_spawn_call(posix_spawn_file_actions_adddup2(fa.get(), child.get(), target),
                         "posix_spawn_file_actions_adddup2");
        // The dup2 action runs only when posix_spawn runs, so this end must stay open until then.
        child_ends.push_back(std::move(child));
        return;
      }
    }
  };
  setup(0, options.stdin_mode, proc._stdin, -1);
  setup(1, options.stdout_mode, proc._stdout, options.stdout_fd);
  setup(2, options.stderr_mode, proc._stderr, options.stderr_fd);

  // The child starts with default signal dispositions and an empty mask, whatever this
  // process ignores or blocks (an ignored SIGPIPE would otherwise be inherited).
  SpawnAttr attr;
  // defaults lists the signals reset to their default action in the child; empty becomes its
  // signal mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGQUIT);
  sigemptyset(&empty);
  check_spawn_call(posix_spawnattr_setsigdefault(attr.get(), &defaults), "posix_spawnattr_setsigdefault");
  check_spawn_call(posix_spawnattr_setsigmask(attr.get(), &empty), "posix_spawnattr_setsigmask");
  check_spawn_call(posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                   "posix_spawnattr_setflags");

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // Starts as ENOENT so a search that finds nothing reports not found; the first other stat error,
  // such as EACCES on a folder, replaces it.
  int last_error = ENOENT;
  bool started = false;
  for (const std::string& file : candidates(argv[0], options.search_path)) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && last_error == ENOENT) last_error = errno;
      continue;
    }
    // Folders and other non-regular files are skipped without changing the error.
    if (!S_ISREG(st.st_mode)) continue;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, file.c_str(), fa.get(), attr.get(), cargv.data(), environ);
    if (rc == 0) {
      proc._pid = pid;
      started = true;
      break;
    }
    // A candidate that vanished between stat and spawn is treated like a missing one.
    if (rc == ENOENT || rc == ENOTDIR) continue;
    last_error = rc;
    if (rc != EACCES) break;  // execvp goes on past permission errors only
  }
  if (!started) throw SpawnError(last_error, argv[0]);
  return proc;
}

Process::Process(Process&& o) noexcept
    : _pid(o._pid),
      _status(o._status),
      _args(std::move(o._args)),
      _stdin(std::move(o._stdin)),
      _stdout(std::move(o._stdout)),
      _stderr(std::move(o._stderr)) {
  o._pid = -1;
  o._status.reset();
}

Process& Process::operator=(Process&& o) noexcept {
  // Without this check, a self-move would hand this handle's own child to old and kill it.
  if (this != &o) {
    Process old(std::move(*this));  // the handle given up is released (and its child reaped) here
    _pid = o._pid;
    _status = o._status;
    _args = std::move(o._args);
    _stdin = std::move(o._stdin);
    _stdout = std::move(o._stdout);
    _stderr = std::move(o._stderr);
    o._pid = -1;
    o._status.reset();
  }
  return *this;
}

Process::~Process() {
  // Pipes close first, so a child reading its input sees end of file before the checks below.
  _stdin.reset();
  _stdout.reset();
  _stderr.reset();
  if (_pid <= 0 || _status) return;
  // A child that already ended is only reaped; otherwise it gets SIGKILL and is polled every 10 ms
  // for up to about a second.
  if (poll()) return;
  ::kill(_pid, SIGKILL);
  // A killed child is normally gone at once; do not hang on one stuck in the kernel.
  for (int i = 0; i < 100 && !poll(); ++i) ::poll(nullptr, 0, POLL_STEP_MS);
}

// Forgets the pid, so the destructor finds _pid <= 0 and neither kills nor waits.
void Process::release() {
  _stdin.reset();
  _stdout.reset();
  _stderr.reset();
  _pid = -1;
}

bool Process::write_stdin(std::string_view data) {
  if (!_stdin.valid()) return false;
  // A closed pipe must give EPIPE here rather than a process-wide SIGPIPE: block the signal
  // for this thread and discard one raised by our own write.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocking is per thread, so other threads keep their SIGPIPE handling; old_set restores this
  // thread's mask at the end.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE already pending belongs to someone else and is left alone, to be delivered once the
  // mask is restored.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(_stdin.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      if (errno == EPIPE && !was_pending) {
        timespec zero{0, 0};
        // A zero timeout takes the SIGPIPE this write raised, if one is pending, without waiting.
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

void Process::close_stdin() { _stdin.reset(); }

std::optional<int> Process::poll() {
  // The status is cached, so later calls never wait on a pid that may have been reused.
  if (_status) return _status;
  if (_pid <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(_pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == _pid) {
    _status = decode_status(st);
  } else if (r < 0) {
    _status = -1;  // reaped elsewhere: nothing left to wait for
  }
  return _status;
}

bool Process::_drain(int timeout_ms, ProcessOutput* output) {
  // owners and sinks line up with fds by index, so an ended pipe can be closed and its data routed
  // to out or err.
  pollfd fds[2];
  UniqueFd* owners[2];
  std::string* sinks[2];
  nfds_t n = 0;
  if (_stdout.valid()) {
    fds[n] = {_stdout.get(), POLLIN, 0};
    owners[n] = &_stdout;
    sinks[n] = output ? &output->out : nullptr;
    ++n;
  }
  if (_stderr.valid()) {
    fds[n] = {_stderr.get(), POLLIN, 0};
    owners[n] = &_stderr;
    sinks[n] = output ? &output->err : nullptr;
    ++n;
  }
  if (n == 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return false;
  }
  int r = ::poll(fds, n, timeout_ms);
  if (r <= 0) return false;  // time-out, or EINTR: the caller's loop goes on
  char buf[BLOCK_SIZE];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      if (sinks[i]) sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      owners[i]->reset();
    }
  }
  return true;
}

std::optional<int> Process::wait_for(Duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    if (poll()) return _status;
    // Rounded up, so 0.4 ms left counts as 1 ms rather than ending the wait early.
    auto left = std::chrono::ceil<Duration>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    _drain(static_cast<int>(std::min<long long>(left, POLL_STEP_MS)), nullptr);
  }
}

std::optional<int> Process::communicate(Duration timeout, ProcessOutput& output) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    // Returns only once the child has ended and both pipes reached end of file, so output written
    // just before the exit is kept.
    bool exited = poll().has_value();
    bool pipes_done = !_stdout.valid() && !_stderr.valid();
    if (exited && pipes_done) return _status;
    auto left = std::chrono::ceil<Duration>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    // With pipes open, poll wakes on data anyway, so it may wait up to 100 ms.
    int step = static_cast<int>(std::min<long long>(left, pipes_done ? POLL_STEP_MS : 100));
    _drain(step, &output);
  }
}

void Process::terminate() {
  // Once the child is reaped no signal is sent, since its pid may belong to another process by
  // then.
  if (_pid > 0 && !poll()) ::kill(_pid, SIGTERM);
}

void Process::kill() {
  if (_pid > 0 && !poll()) ::kill(_pid, SIGKILL);
}

// Example: a and it's give ['a', "it's"]; a backslash, or the chosen quote inside the text, gets a
// backslash before it.
std::string args_repr(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    const std::string& a = argv[i];
    const bool dq = a.find('\'') != std::string::npos && a.find('"') == std::string::npos;
    const char q = dq ? '"' : '\'';
    out += q;
    for (char c : a) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    out += q;
  }
  out += "]";
  return out;
}

}  // namespace quarn::base
