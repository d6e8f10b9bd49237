/*
 * Checks the signing and timestamp options and loads the signer for a packaging run. load_sealing
 * hands Signer::load a lambda that gives the passphrase from file, then the environment variable,
 * then a terminal prompt; a key that fails to load prints an error and throws ExitStatus 1, while
 * an interrupt passes through.
 */
#include "cli/sealing.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "cli/exit_status.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace {

// Asks on the controlling terminal (not standard input, which may carry guided answers).
std::string prompt_on_terminal(const std::string& key_file) {
  // Read and write so the question and the answer both go through the terminal; failure means
  // there is no controlling terminal.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(std::string("the signing key is encrypted and there is no terminal to ask for its "
                                         "passphrase; give --sign-pass-file or set ") +
                             PASSPHRASE_VARIABLE);
  // Echo goes off before the question is shown, so that nothing typed after it is echoed or
  // discarded.
  termios old {};
  // When the descriptor is not a terminal, echo is left alone and the line is still read.
  const bool is_tty = ::tcgetattr(fd, &old) == 0;
  if (is_tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const std::string question = "  Passphrase for " + key_file + ": ";
  (void)!::write(fd, question.data(), question.size());
  std::string pass;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') pass += c;
  // Echo comes back on first; the newline stands in for the Enter that was typed unseen.
  if (is_tty) ::tcsetattr(fd, TCSANOW, &old);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  // An interrupt while waiting is acted on only once the terminal is restored and closed.
  base::check_interrupt();
  return pass;
}

}  // namespace

// The first problem found is returned, e.g. --sign-chain alone gives "--sign-chain needs
// --sign-key and --sign-cert".
std::optional<std::string> seal_options_problem(const CliOptions& o) {
  if (o.sign_key.has_value() != o.sign_cert.has_value())
    return std::string("--sign-key and --sign-cert go together");
  if (!o.sign_key && o.sign_chain) return std::string("--sign-chain needs --sign-key and --sign-cert");
  if (!o.sign_key && o.sign_pass_file) return std::string("--sign-pass-file needs --sign-key and --sign-cert");
  if (o.tsa_url && !base::starts_with(*o.tsa_url, "http://") && !base::starts_with(*o.tsa_url, "https://"))
    return "--tsa-url must be an http:// or https:// URL: " + *o.tsa_url;
  return std::nullopt;
}

std::string passphrase_from_file(const std::string& path) {
  std::string text = base::read_file(path);
  // "secret\r\nmore" gives "secret"; a file with no line end is taken whole.
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

packager::SealSettings load_sealing(const CliOptions& o) {
  packager::SealSettings out;
  out.tsa_url = o.tsa_url.value_or("");
  if (!o.sign_key) return out;
  const std::string key = base::expand_user(*o.sign_key);
  // Called only if Signer::load calls it, so nothing is read or asked for before then.
  auto passphrase = [&]() -> std::string {
    if (o.sign_pass_file) return passphrase_from_file(base::expand_user(*o.sign_pass_file));
    if (const char* env = std::getenv(PASSPHRASE_VARIABLE)) return env;
    return prompt_on_terminal(key);
  };
  try {
    out.signer = seal::Signer::load(key, base::expand_user(*o.sign_cert),
                                    o.sign_chain ? std::optional(base::expand_user(*o.sign_chain)) : std::nullopt,
                                    passphrase);
  } catch (const Interrupted&) {
    // Rethrown so an interrupt is not reported as a key that cannot be used.
    throw;
  } catch (const std::exception& e) {
    ui::print_status("Cannot sign with this key: " + base::failure_text(e), "error");
    throw ExitStatus{1};
  }
  return out;
}

}  // namespace quarn::cli
