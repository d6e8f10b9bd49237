#pragma once
// Line input from a file descriptor (standard input for the guided mode). Reads with read(2)
// so that a keyboard interrupt during a blocking read ends it (quarn::Interrupted) instead of
// being retried.
#include <optional>
#include <string>

namespace quarn::cli {

class LineReader {
 public:
  explicit LineReader(int fd) : _fd(fd) {}
  // The next line without its line break; a last line without one is returned as it is;
  // absent at end of input.
  std::optional<std::string> read_line();

 private:
  int _fd;
  std::string _buf;
  bool _eof = false;
};

// The reader over standard input shared by every prompt of the process.
LineReader& stdin_reader();

// Writes "  > {label} [{default}]: " and reads one answer, stripped. An empty answer gives
// the default when there is one; a required field is asked again until answered. End of
// input is a failure (std::runtime_error).
std::string prompt(LineReader& in, const std::string& label, const std::string& default_value = "",
                   bool required = true);
std::string prompt(const std::string& label, const std::string& default_value = "", bool required = true);

// "yes" or "y" in any case.
bool is_yes(const std::string& answer);

}  // namespace quarn::cli
