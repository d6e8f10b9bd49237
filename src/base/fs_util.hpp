#pragma once
// File-system helpers: RAII descriptors, whole-file reads for small files, atomic writes
// (temporary file in the same folder, then rename), "~" expansion and error texts in the
// "[Errno N] message: 'path'" form.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::base {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK_SIZE = 65536;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : _fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() { int f = _fd; _fd = -1; return f; }
  void reset(int fd = -1);

 private:
  int _fd = -1;
};

// Python-style error description: "[Errno 2] No such file or directory: 'path'".
std::string errno_text(int err, const fs::path& path);

// A failure's message for people: a std::filesystem error as errno_text gives it
// ("[Errno 13] Permission denied: '/out'") instead of the library's own wording, and any
// other exception's own message. Never a type name.
std::string failure_text(const std::exception& e);

// Opens for reading (O_RDONLY | O_CLOEXEC); throws std::runtime_error with errno_text on failure.
UniqueFd open_read(const fs::path& path);
// read() that retries on EINTR unless an interrupt was requested (then throws Interrupted);
// returns 0 at end of file; throws std::runtime_error with errno_text on error.
std::size_t read_some(int fd, void* buf, std::size_t n, const fs::path& path_for_errors);
void write_all(int fd, const void* buf, std::size_t n, const fs::path& path_for_errors);
// pwrite() and pread() of all `n` bytes at `offset`, retried on EINTR and after short
// transfers. They return how many bytes were moved: `n`, or fewer when the file would take
// or give no more, and errno then says why (EIO for a write of nothing, 0 at end of file).
std::size_t pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t offset);
std::size_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset);

// A temporary file in `dir` for reading and writing, mode 0600, that never has a name: an
// O_TMPFILE file where the filesystem has them, otherwise a named one unlinked at once. It
// goes when its descriptor is closed. -1 with errno when neither can be made.
int open_unnamed_temp(const fs::path& dir);

// Whole file as bytes, for the few files that are small or meant to be read whole.
std::string read_file(const fs::path& path);
// Writes through a temporary file in the same folder and renames it over `path`.
void write_file_atomic(const fs::path& path, std::string_view data);
// Plain create-or-replace write.
void write_file(const fs::path& path, std::string_view data);

// A document written in pieces: to a file of its own (FileWriter), or to wherever a caller
// sends it (the package's large documents go straight on their way into the ZIP). close()
// ends it and reports what failed; a writer destroyed without close() leaves it unfinished.
class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  virtual void write(std::string_view data) = 0;
  virtual void close() = 0;
};

// A file created (or truncated) for writing in pieces. Small pieces are gathered into writes
// of about 64 KiB (larger ones go out as they are), so callers may write line by line.
// close() writes what is gathered and reports a failed close; a writer destroyed without
// close() drops what is gathered and just closes the descriptor.
class FileWriter final : public DocumentWriter {
 public:
  explicit FileWriter(const fs::path& path);
  void write(std::string_view data) override;
  void close() override;

 private:
  void write_buffer();

  fs::path _path;
  UniqueFd _fd;
  std::string _buf;
};

std::string home_dir();
// A leading "~" or "~/" replaced by the home folder (as os.path.expanduser does for the current user).
std::string expand_user(std::string_view path);
// Absolute form without resolving symbolic links (os.path.abspath: lexically normalised).
fs::path absolute_path(const fs::path& p);

// The platform's line ending for text files.
inline constexpr std::string_view LINE_END = "\n";

}  // namespace quarn::base
