/*
 * package_password takes the password from the first source present, in this order: a password
 * file's first line, the environment variable, or the terminal read with echo off through
 * HiddenInput. The environment variable is removed once read. With confirmation on, the password
 * must pass core::password_problem, and a typed one must be entered twice the same. Intermediate
 * strings such as the file's whole text and the second typed entry are overwritten with
 * OPENSSL_cleanse before being dropped. ask_hidden reads one unconfirmed answer from the terminal
 * the same way.
 */
#include "cli/package_password.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "core/zip_aes.hpp"

namespace quarn::cli {

namespace {

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string first_line_of(const std::string& path) {
  std::string text;
  try {
    text = base::read_file(path);
  } catch (const std::exception& e) {
    throw PasswordError(fmt::format("Cannot read the password file: {}", e.what()));
  }
  // Only the text up to the first newline is kept, and a trailing CR is dropped. For example,
  // "secret\r\nmore" gives "secret", and a file without a newline is taken whole.
  std::string line = text.substr(0, text.find('\n'));
  wipe(text);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Echo is turned back on however the read ends.
class HiddenInput {
 public:
  // The controlling terminal is opened rather than standard input, so the password can be typed
  // even when answers are piped in.
  HiddenInput() : _fd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {
    if (_fd < 0)
      throw PasswordError(fmt::format("No password given and no terminal to ask on: use --password-file FILE or "
                                      "set {}",
                                      PASSWORD_VARIABLE));
    // If the attributes cannot be read or changed, _restore stays false and input is read as the
    // terminal stands. The destructor restores only what it changed.
    if (::tcgetattr(_fd, &_saved) == 0) {
      termios quiet = _saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      _restore = ::tcsetattr(_fd, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~HiddenInput() {
    if (_restore) ::tcsetattr(_fd, TCSAFLUSH, &_saved);
    ::close(_fd);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  std::string ask(const std::string& prompt) {
    say(prompt);
    std::string line;
    char c = 0;
    while (true) {
      // Bytes are read one at a time, so nothing after the newline is consumed. An EINTR read is
      // retried unless an interrupt was requested, and then Interrupted is thrown. Any other error
      // or end of input ends the line.
      const ssize_t r = ::read(_fd, &c, 1);
      if (r < 0 && errno == EINTR && !base::interrupt_requested()) continue;
      if (r < 0 && errno == EINTR) throw Interrupted();
      if (r <= 0 || c == '\n') break;
      line += c;
    }
    // Echo is off, so the examiner's Enter shows no line break; one is written here.
    say("\n");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  void say(const std::string& text) const {
    if (::write(_fd, text.data(), text.size()) < 0) return;  // nothing to tell the user on
  }
  int _fd;
  termios _saved{};
  bool _restore = false;
};

std::string typed_password(bool confirm) {
  HiddenInput tty;
  std::string first = tty.ask("  > Package password: ");
  if (!confirm) return first;
  // The first entry is checked before the second prompt, so a password that password_problem
  // rejects is refused without asking again.
  if (const auto problem = core::password_problem(first)) {
    wipe(first);
    throw PasswordError(*problem);
  }
  std::string again = tty.ask("  > Package password (again): ");
  const bool same = again == first;
  wipe(again);
  if (!same) {
    wipe(first);
    throw PasswordError("The two passwords typed differ");
  }
  return first;
}

}  // namespace

std::string ask_hidden(const std::string& prompt) {
  HiddenInput tty;
  return tty.ask(prompt);
}

std::string package_password(const std::optional<std::string>& password_file, bool confirm) {
  std::string password;
  if (password_file) {
    password = first_line_of(base::expand_user(*password_file));
  } else if (const char* env = std::getenv(PASSWORD_VARIABLE)) {
    password = env;
    ::unsetenv(PASSWORD_VARIABLE);
  } else {
    return typed_password(confirm);
  }
  if (confirm) {
    if (const auto problem = core::password_problem(password)) {
      wipe(password);
      throw PasswordError(*problem);
    }
  }
  // This empty check covers file and environment passwords only; a typed password has already
  // returned.
  if (password.empty()) throw PasswordError("The password given is empty");
  return password;
}

}  // namespace quarn::cli
