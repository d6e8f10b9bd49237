#pragma once
// The run log: every console line of a run (both streams), without colour codes, each
// prefixed with its UTC time, and the details only the log holds (the failures in full).
// Lines that come before the file can be opened (the banner, the prompts of the guided
// mode) are kept and written first once it is; a log that is never opened holds them only
// in memory. The file is written as the run goes, so it can be followed while it grows.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs_util.hpp"

namespace quarn::ui {

class RunLog {
 public:
  // Takes every console text from now on (it becomes the console's tee).
  RunLog();
  // Stops taking them and closes the file.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Creates `path` (never replacing a file) and writes the lines so far into it. Returns
  // the reason when it cannot, and nothing when it could.
  std::optional<std::string> open(const std::filesystem::path& path);
  // Gives the open file the name `path`, unless that name is taken; false when it kept its
  // name.
  bool rename_to(const std::filesystem::path& path);
  // Lines for the log only, stamped like the console's.
  void detail(std::string_view text);
  // Writes out what is kept back (lines are written in batches, at most half a second late).
  void flush();
  // The open file's path ("" before it is opened), and the first failure to write it.
  std::filesystem::path path() const;
  std::string write_error() const;

  // `text` as log lines: each line (a last one without a line break too: a prompt) prefixed
  // with `utc_time` and two spaces, its colour codes removed.
  static std::string stamped_lines(std::string_view text, std::string_view utc_time);

 private:
  void _take(std::string_view text);
  void _flush();  // with _mutex held

  mutable std::mutex _mutex;
  std::string _pending;  // stamped lines not yet in the file
  base::UniqueFd _fd;
  std::filesystem::path _path;
  std::string _error;
  std::chrono::steady_clock::time_point _last_flush{};
};

}  // namespace quarn::ui
