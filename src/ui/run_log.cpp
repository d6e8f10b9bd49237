#include "ui/run_log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/time_util.hpp"
#include "ui/console.hpp"

namespace quarn::ui {

namespace {

// The console's colour codes are the only escape sequences its texts hold: everything that
// comes from outside is shown escaped (escape_control_chars).
std::string without_colors(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      if (j < line.size() && line[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

}  // namespace

std::string RunLog::stamped_lines(std::string_view text, std::string_view utc_time) {
  std::string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out += utc_time;
    out += "  ";
    out += without_colors(line);
    out += base::LINE_END;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

RunLog::RunLog() {
  set_console_tee([this](std::string_view text) { _take(text); });
}

RunLog::~RunLog() {
  set_console_tee({});
  flush();
}

void RunLog::_take(std::string_view text) {
  std::lock_guard lock(_mutex);
  _pending += stamped_lines(text, base::utc_timestamp(base::now_us()));
  // A run of many small files prints lines by the ten thousand: they go out together, at
  // most half a second late, instead of one write each.
  constexpr std::size_t FLUSH_BYTES = 64 * 1024;
  constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(500);
  const auto now = std::chrono::steady_clock::now();
  if (_pending.size() < FLUSH_BYTES && now - _last_flush < FLUSH_INTERVAL) return;
  _last_flush = now;
  _flush();
}

void RunLog::flush() {
  std::lock_guard lock(_mutex);
  _flush();
}

void RunLog::_flush() {
  if (!_fd.valid()) return;
  try {
    base::write_all(_fd.get(), _pending.data(), _pending.size(), _path);
  } catch (const std::exception& e) {
    if (_error.empty()) _error = base::failure_text(e);
    _fd.reset();  // a log that cannot be written must not take the run down
  }
  _pending.clear();
}

std::optional<std::string> RunLog::open(const std::filesystem::path& path) {
  std::lock_guard lock(_mutex);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::errno_text(errno, path);
  _fd.reset(fd);
  _path = path;
  try {
    base::write_all(_fd.get(), _pending.data(), _pending.size(), _path);
  } catch (const std::exception& e) {
    _fd.reset();
    return base::failure_text(e);
  }
  _pending.clear();
  return std::nullopt;
}

bool RunLog::rename_to(const std::filesystem::path& path) {
  std::lock_guard lock(_mutex);
  if (_path.empty() || path == _path) return path == _path;
  if (::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return false;
  _path = path;
  return true;
}

void RunLog::detail(std::string_view text) {
  print_to_tee(text);
}

std::filesystem::path RunLog::path() const {
  std::lock_guard lock(_mutex);
  return _path;
}

std::string RunLog::write_error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

}  // namespace quarn::ui
