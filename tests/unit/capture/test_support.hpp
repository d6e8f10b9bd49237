/*
 * Helpers for the capture tests. `TempDir` makes a uniquely named folder under the system temp
 * directory and deletes it, contents and all, when it goes out of scope. `write_text` and
 * `read_text` write and read whole files in binary mode. `write_script` writes a `/bin/sh` script
 * and sets its mode, so a test can choose between an executable program and a present but
 * non-executable file.
 */
#pragma once
// Temporary folders and small stand-in programs for the capture tests.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quarn::capture::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two `random_device` draws are appended to a fixed prefix to keep names from clashing between
    // tests.
    path_ = std::filesystem::temp_directory_path() / ("quarn-capture-" + std::to_string(rd()) + std::to_string(rd()));
    // `create_directories` does not fail if the folder already exists.
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The `error_code` overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so only one object ever removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  // Binary mode keeps the bytes as given; an existing file is truncated.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads to end of file; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell script named `name` in `dir`; `mode` 0755 makes it executable.
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body, mode_t mode = 0755) {
  std::filesystem::path p = dir / name;
  // The trailing newline ends the body's last line.
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), mode);
  // The mode is applied after the text is written, so a 0644 stub exists but cannot be run.
  return p;
}

}  // namespace quarn::capture::test
