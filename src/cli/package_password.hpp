#pragma once
// Where a package password comes from, never the command line (where any user of the
// machine reads it in /proc): `--password-file FILE` (its first line), else the
// QUARN_PACKAGE_PASSWORD environment variable, else the terminal, asked without echo (twice
// when a package is being made). The variable is removed from the environment once read, so
// no program started later inherits it.
#include <optional>
#include <stdexcept>
#include <string>

namespace quarn::cli {

// No password could be had, or the one given cannot be used; the message says why.
class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PASSWORD_VARIABLE = "QUARN_PACKAGE_PASSWORD";

// The password from the first of the sources above that gives one. With `confirm` (a
// package being made) a password shorter than core::MIN_PASSWORD_CHARS is refused and a
// typed one must be typed the same twice. Throws PasswordError.
std::string package_password(const std::optional<std::string>& password_file, bool confirm);

// Asks for a line on the terminal (/dev/tty) with echo off; throws PasswordError when there
// is no terminal.
std::string ask_hidden(const std::string& prompt);

}  // namespace quarn::cli
