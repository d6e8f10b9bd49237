/*
 * Opens a ZIP read-only through libzip and reads its members in three ways: whole into a string
 * (read), as uncompressed blocks handed to a callback (stream), or as the raw stored bytes
 * (read_stored). The archive handle in _zip lasts as long as the reader and is released with
 * zip_discard, since nothing is written. Members are found either by libzip's exact-name lookup or
 * by a full stat pass over every entry (entries, names, entry, read_first_ending_with). Each
 * failure becomes std::runtime_error naming the archive path and giving libzip's message.
 */
#include "core/zip_reader.hpp"

#include <zip.h>

#include <fmt/format.h>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/unicode.hpp"

namespace quarn::core {

void ZipReader::Closer::operator()(zip* z) const noexcept { zip_discard(z); }

namespace {
struct FileClose {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path) : _path(path) {
  int err = 0;
  // On failure zip_open returns null and leaves only a numeric code in err. That code is wrapped
  // in a zip_error_t to get its text, and the zip_error_t is finalized before the throw so it does
  // not leak.
  _zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!_zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("Cannot open ZIP '{}': {}", path.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw std::runtime_error(msg);
  }
}

std::vector<ZipEntryInfo> ZipReader::entries() const {
  std::vector<ZipEntryInfo> out;
  zip_int64_t n = zip_get_num_entries(_zip.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A single unreadable entry stops the whole listing instead of being skipped.
    if (zip_stat_index(_zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw std::runtime_error(fmt::format("Cannot read ZIP '{}': {}", _path.string(),
                                           zip_error_strerror(zip_get_error(_zip.get()))));
    ZipEntryInfo e;
    // libzip may leave the name null, and it then becomes an empty string.
    e.name = st.name ? st.name : "";
    e.size = st.size;
    e.compressed_size = st.comp_size;
    e.mtime = st.mtime;
    e.compression_method = st.comp_method;
    e.index = static_cast<std::uint64_t>(i);
    // An entry counts as encrypted only when libzip marks the method field valid and that field
    // names a real method.
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    e.crc = st.crc;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  // Gathering the names costs a full stat pass over every entry.
  for (ZipEntryInfo& e : entries()) out.push_back(std::move(e.name));
  return out;
}

std::string ZipReader::read(const std::string& name) const {
  zip_int64_t idx = zip_name_locate(_zip.get(), name.c_str(), 0);
  if (idx < 0) throw std::runtime_error(fmt::format("No member '{}' in ZIP '{}'", name, _path.string()));
  std::unique_ptr<zip_file_t, FileClose> f(zip_fopen_index(_zip.get(), static_cast<zip_uint64_t>(idx), 0));
  if (!f)
    throw std::runtime_error(fmt::format("Cannot open member '{}' of '{}': {}", name, _path.string(),
                                         zip_error_strerror(zip_get_error(_zip.get()))));
  std::string out;
  // This 64 KiB block is on the stack, but the result grows to the member's full size, unlike
  // stream.
  char buf[65536];
  while (true) {
    zip_int64_t r = zip_fread(f.get(), buf, sizeof buf);
    if (r < 0)
      throw std::runtime_error(fmt::format("Cannot read member '{}' of '{}': {}", name, _path.string(),
                                           zip_error_strerror(zip_file_get_error(f.get()))));
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

ZipEntryInfo ZipReader::entry(const std::string& name) const {
  for (ZipEntryInfo& e : entries()) {
    // The scan is linear, so when names repeat, the first in archive order wins.
    if (e.name == name) return std::move(e);
  }
  throw std::runtime_error(fmt::format("No member '{}' in ZIP '{}'", name, _path.string()));
}

void ZipReader::read_stored(const std::string& name, const std::function<void(std::string_view)>& sink) const {
  zip_int64_t idx = zip_name_locate(_zip.get(), name.c_str(), 0);
  if (idx < 0) throw std::runtime_error(fmt::format("No member '{}' in ZIP '{}'", name, _path.string()));
  std::unique_ptr<zip_file_t, FileClose> f(
      zip_fopen_index(_zip.get(), static_cast<zip_uint64_t>(idx), ZIP_FL_COMPRESSED | ZIP_FL_ENCRYPTED));
  if (!f)
    throw std::runtime_error(fmt::format("Cannot open member '{}' of '{}': {}", name, _path.string(),
                                         zip_error_strerror(zip_get_error(_zip.get()))));
  std::string buf(65536, '\0');
  while (true) {
    zip_int64_t r = zip_fread(f.get(), buf.data(), buf.size());
    if (r < 0)
      throw std::runtime_error(fmt::format("Cannot read member '{}' of '{}': {}", name, _path.string(),
                                           zip_error_strerror(zip_file_get_error(f.get()))));
    if (r == 0) break;
    // The view points into buf, which the next read overwrites, so sink must copy whatever it
    // keeps.
    sink(std::string_view(buf.data(), static_cast<std::size_t>(r)));
  }
}

std::optional<std::string> ZipReader::read_first_ending_with(std::string_view suffix) const {
  for (const std::string& n : names()) {
    if (base::ends_with(n, suffix)) return read(n);
  }
  return std::nullopt;
}

void ZipReader::stream(std::uint64_t index, const std::function<void(const char*, std::size_t)>& sink,
                       const std::string* password) const {
  const char* name = zip_get_name(_zip.get(), index, 0);
  // An entry with no name is labelled by its index in error messages.
  const std::string label = name ? name : std::to_string(index);
  std::unique_ptr<zip_file_t, FileClose> f(
      password ? zip_fopen_index_encrypted(_zip.get(), index, 0, password->c_str())
               : zip_fopen_index(_zip.get(), index, 0));
  if (!f)
    throw std::runtime_error(fmt::format("Cannot open member '{}' of '{}': {}", label, _path.string(),
                                         zip_error_strerror(zip_get_error(_zip.get()))));
  std::string buf(65536, '\0');
  while (true) {
    // The check runs before each block, so a stop lands between blocks, and f's deleter closes the
    // member as the exception leaves.
    base::check_interrupt();
    zip_int64_t r = zip_fread(f.get(), buf.data(), buf.size());
    if (r < 0)
      throw std::runtime_error(fmt::format("Cannot read member '{}' of '{}': {}", label, _path.string(),
                                           zip_error_strerror(zip_file_get_error(f.get()))));
    if (r == 0) break;
    sink(buf.data(), static_cast<std::size_t>(r));
  }
}

}  // namespace quarn::core
