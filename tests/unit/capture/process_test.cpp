/*
 * Tests `base::Process`, which starts a program from an argument vector without a shell,
 * optionally pipes its stdin, stdout and stderr, and waits on it with a time limit. `communicate`
 * collects the piped output into a `ProcessOutput` and returns the exit status. `wait_for` returns
 * an empty optional when the limit passes, and both report a signal death as the negated signal
 * number. A handle kills and reaps its child when it goes unless `release` was called first, and a
 * spawn that fails throws `SpawnError` carrying the errno.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include "test_support.hpp"

namespace quarn::base {
namespace {

using namespace std::chrono_literals;
using capture::test::TempDir;
using capture::test::write_script;

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  // printf repeats its format for each remaining argument, so each value prints in brackets;
  // quotes, `$HOME`, `;` and `|` survive and the empty argument prints `[]`, which shows that no
  // shell rewrites the arguments.
  std::vector<std::string> args{"printf", "[%s]\\n", "a b", "'q'", "$HOME", "x;y|z", ""};
  Process p = Process::spawn(args, {.stdout_mode = Stdio::Pipe});
  ProcessOutput out;
  // The 5-second limit bounds the test; the return value is the child's exit code.
  ASSERT_EQ(p.communicate(5s, out), 0);
  EXPECT_EQ(out.out, "[a b]\n['q']\n[$HOME]\n[x;y|z]\n[]\n");
}

TEST(Process, CollectsBothStreamsAndExitStatus) {
  Process p = Process::spawn({"sh", "-c", "echo out; echo err >&2; exit 3"},
                             {.stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
  ProcessOutput out;
  // The exit status 3 comes back as the return value, with each stream collected separately.
  EXPECT_EQ(p.communicate(5s, out), 3);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
}

TEST(Process, LargeOutputDoesNotStallTheChild) {
  // Far more than a pipe holds, on both streams; the waits drain them.
  const char* script = "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2";
  Process a = Process::spawn({"sh", "-c", script}, {.stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
  // `wait_for` also has to drain both pipes; a child blocked on a full pipe would never exit, and
  // the wait would run out its 10 seconds.
  EXPECT_EQ(a.wait_for(10s), 0);
  Process b = Process::spawn({"sh", "-c", script}, {.stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
  ProcessOutput out;
  EXPECT_EQ(b.communicate(10s, out), 0);
  // `communicate` keeps all 3,000,000 bytes of each stream.
  EXPECT_EQ(out.out.size(), 3000000u);
  EXPECT_EQ(out.err.size(), 3000000u);
}

TEST(Process, StdinPipeAndClosedPipeWrites) {
  // `head -c 1` reads one byte and exits, which closes the read end of the stdin pipe.
  Process p = Process::spawn({"head", "-c", "1"}, {.stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe});
  // `write_stdin` returns true when the bytes were written.
  EXPECT_TRUE(p.write_stdin("q"));
  ProcessOutput out;
  EXPECT_EQ(p.communicate(5s, out), 0);
  EXPECT_EQ(out.out, "q");
  // The reader is gone: the write fails quietly instead of raising SIGPIPE here.
  EXPECT_FALSE(p.write_stdin(std::string(200000, 'x')));
}

TEST(Process, WaitLimitTerminateAndKill) {
  Process p = Process::spawn({"sleep", "30"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for(200ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  p.terminate();
  // -15 is SIGTERM as a negated signal number.
  EXPECT_EQ(p.wait_for(5s), -15);

  TempDir dir;
  // The script ignores TERM and then execs sleep, which inherits the ignored disposition, so only
  // `kill` can end it.
  write_script(dir.path(), "stubborn", "trap '' TERM\nexec sleep 30");
  // `search_path` is where the program name is looked up.
  Process q = Process::spawn({"stubborn"}, {.search_path = dir.str()});
  // The empty result after the 300 ms shows the child is still running.
  EXPECT_FALSE(q.wait_for(300ms).has_value());
  q.terminate();
  EXPECT_FALSE(q.wait_for(300ms).has_value());
  q.kill();
  // -9 is SIGKILL, negated.
  EXPECT_EQ(q.wait_for(5s), -9);
}

TEST(Process, SpawnErrors) {
  TempDir dir;
  try {
    Process::spawn({"no-such-program"}, {.search_path = dir.str()});
    FAIL();
  } catch (const SpawnError& e) {
    // A missing program gives errno 2, shown in the message as `[Errno 2] …` followed by the
    // quoted name.
    EXPECT_TRUE(e.not_found());
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'no-such-program'");
  }
  // Present but not executable, so the spawn fails with EACCES and `not_found()` is false.
  write_script(dir.path(), "noexec", "exit 0", 0644);
  try {
    Process::spawn({"noexec"}, {.search_path = dir.str()});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_FALSE(e.not_found());
    EXPECT_EQ(e.code, EACCES);
  }
  // A later folder on the path still serves, as with execvp.
  TempDir other;
  write_script(other.path(), "noexec", "exit 7");
  // `dir`'s 0644 copy is skipped and the search goes on to `other`; the exit status 7 proves the
  // second script ran.
  Process p = Process::spawn({"noexec"}, {.search_path = dir.str() + ":" + other.str()});
  EXPECT_EQ(p.wait_for(5s), 7);
}

TEST(Process, ArgsRepr) {
  // Items are quoted in single quotes, and an item that holds a single quote is wrapped in double
  // quotes instead.
  EXPECT_EQ(args_repr({}), "[]");
  EXPECT_EQ(args_repr({"ffmpeg", "-y"}), "['ffmpeg', '-y']");
  EXPECT_EQ(args_repr({"it's"}), "[\"it's\"]");
}

}  // namespace
// A handle kills its child when it goes, unless the child was given up: a released child
// (the browser the web server opened) outlives its handle.
TEST(Process, ReleasedChildOutlivesItsHandle) {
  // Holds the pid after the handle's scope ends.
  pid_t pid = -1;
  {
    Process p = Process::spawn({"sleep", "30"});
    pid = p.pid();
    // After `release` the handle no longer owns the child, and `pid()` reports -1.
    p.release();
    EXPECT_EQ(p.pid(), -1);
  }
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the released child was killed with its handle";
  ::kill(pid, SIGKILL);
  int status = 0;
  // The test reaps the released child itself, since no handle will.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  {
    Process kept = Process::spawn({"sleep", "30"});
    pid = kept.pid();
  }
  // -1 (no such child) means the handle's destructor already killed and reaped it.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "a handle that goes reaps its killed child";
}

}  // namespace quarn::base
