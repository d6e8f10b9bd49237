#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "core/hashing.hpp"

namespace quarn::core {
namespace {

// Default deflate level (zlib's Z_DEFAULT_COMPRESSION); libzip's own default is level 9.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

// The earliest moment a ZIP entry can carry: 1980-01-01 00:00:00 local time.
std::time_t clamp_dos_time(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) && tm.tm_year >= 80) return t;
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  return std::mktime(&epoch);
}

// A libzip source that streams one file through a descriptor, checking for an interrupt
// at every block. libzip pulls data only inside zip_close, from C code, so an interrupt is
// reported as a read error and turned back into quarn::Interrupted afterwards.
struct FileSource {
  std::filesystem::path path;
  base::UniqueFd fd;
  zip_error_t error{};
  bool interrupted = false;
  std::string failure;

  explicit FileSource(std::filesystem::path p) : path(std::move(p)) { zip_error_init(&error); }
  ~FileSource() { zip_error_fini(&error); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  zip_int64_t fail(int zip_code, int sys_err) {
    zip_error_set(&error, zip_code, sys_err);
    if (failure.empty()) failure = base::errno_text(sys_err, path);
    return -1;
  }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) return fail(ZIP_ER_OPEN, errno);
        fd.reset(f);
        return 0;
      }
      case ZIP_SOURCE_READ: {
        if (base::interrupt_requested()) {
          interrupted = true;
          return fail(ZIP_ER_READ, EINTR);
        }
        std::size_t want = len < BUFFER_SIZE ? static_cast<std::size_t>(len) : BUFFER_SIZE;
        while (true) {
          ssize_t r = ::read(fd.get(), data, want);
          if (r >= 0) return r;
          if (errno != EINTR) return fail(ZIP_ER_READ, errno);
          if (base::interrupt_requested()) {
            interrupted = true;
            return fail(ZIP_ER_READ, EINTR);
          }
        }
      }
      case ZIP_SOURCE_CLOSE:
        fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        struct stat st {};
        int rc = fd.valid() ? ::fstat(fd.get(), &st) : ::stat(path.c_str(), &st);
        if (rc != 0) return fail(ZIP_ER_READ, errno);
        auto* zst = static_cast<zip_stat_t*>(data);
        zip_stat_init(zst);
        zst->size = static_cast<zip_uint64_t>(st.st_size);
        zst->mtime = clamp_dos_time(st.st_mtime);
        zst->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FileSource*>(self)->call(data, len, cmd);
  }
};

struct ZipDiscard {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// An archive with no entries: libzip removes such a file on close instead of writing it.
void write_empty_zip(const std::filesystem::path& zip_path) {
  static constexpr char EOCD[22] = {'P', 'K', 5, 6};
  base::write_file_atomic(zip_path, std::string_view(EOCD, sizeof EOCD));
}

}  // namespace

void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    write_empty_zip(zip_path);
    return;
  }
  int err = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("Cannot create ZIP '{}': {}", zip_path.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw std::runtime_error(msg);
  }

  // The sources must outlive zip_close, which is where libzip reads them.
  std::vector<std::unique_ptr<FileSource>> sources;
  sources.reserve(entries.size());
  for (const ZipEntry& e : entries) {
    sources.push_back(std::make_unique<FileSource>(e.source));
    FileSource* fs = sources.back().get();
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("Cannot add to ZIP: {}", base::errno_text(errno, e.source)));

    std::unique_ptr<zip_source_t, SourceFree> src(zip_source_function(za.get(), &FileSource::callback, fs));
    if (!src) throw std::runtime_error("zip_source_function failed: " + zip_error_text(za.get()));
    zip_int64_t idx = zip_file_add(za.get(), e.name.c_str(), src.get(), ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0)
      throw std::runtime_error(fmt::format("Cannot add '{}' to ZIP: {}", e.name, zip_error_text(za.get())));
    src.release();  // owned by the archive now
    auto index = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
      throw std::runtime_error("zip_set_file_compression failed: " + zip_error_text(za.get()));
    if (zip_file_set_mtime(za.get(), index, clamp_dos_time(st.st_mtime), 0) != 0)
      throw std::runtime_error("zip_file_set_mtime failed: " + zip_error_text(za.get()));
  }

  if (zip_close(za.get()) != 0) {
    std::string msg = zip_error_text(za.get());
    for (const auto& s : sources) {
      if (s->interrupted) throw Interrupted();  // za's deleter discards the archive
    }
    for (const auto& s : sources) {
      if (!s->failure.empty()) msg += " (" + s->failure + ")";
    }
    throw std::runtime_error(fmt::format("Cannot write ZIP '{}': {}", zip_path.string(), msg));
  }
  za.release();  // closed successfully, nothing left to free
}

}  // namespace quarn::core
