#include "core/package_archive.hpp"

#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "base/worker_pool.hpp"
#include "core/detail/zip_precompressor.hpp"
#include "core/zip_writer.hpp"

namespace quarn::core {

namespace fs = std::filesystem;

namespace {

void collect_entries(const fs::path& dir, const fs::path& base_dir, std::vector<ZipEntry>& out) {
  std::vector<fs::path> subdirs;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) subdirs.push_back(e.path());
    else if (e.is_regular_file()) out.push_back({e.path().string(), e.path().lexically_relative(base_dir).generic_string()});
  }
  for (const fs::path& d : subdirs) collect_entries(d, base_dir, out);
}

// The archived files are unlinked by two threads, each taking one half of the list (whose
// files lie together by folder).
void unlink_entries(const std::vector<ZipEntry>& entries) {
  const std::size_t half = entries.size() / 2;
  auto unlink_range = [&entries](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) ::unlink(entries[k].source.c_str());
  };
  std::optional<base::WorkerPool> other;
  std::future<void> second_half;
  try {
    other.emplace(1);
    second_half = other->submit([&] { unlink_range(half, entries.size()); });
  } catch (const std::system_error&) {  // no thread to be had: one does it all
    unlink_range(half, entries.size());
  }
  unlink_range(0, half);
  if (second_half.valid()) second_half.get();
}

}  // namespace

struct PackageArchive::State {
  State(const fs::path& spill_dir, unsigned workers) : ahead(spill_dir), workers(workers) {}
  ~State() { forget_password(); }
  void forget_password() {
    if (password) OPENSSL_cleanse(password->data(), password->size());
    password.reset();
  }
  ZipPrecompressor ahead;
  unsigned workers;
  std::optional<std::string> password;
};

PackageArchive::PackageArchive(const fs::path& spill_dir, unsigned workers)
    : _state(std::make_unique<State>(spill_dir, workers)) {}

PackageArchive::~PackageArchive() = default;

void PackageArchive::offer(const std::string& copy, std::uint64_t size, const std::string& sha256) {
  _state->ahead.add(copy, size, sha256);
}

void PackageArchive::encrypt_with(std::string password) {
  _state->forget_password();
  _state->password = std::move(password);
}

void PackageArchive::seal(const fs::path& package_dir, const fs::path& zip_path) {
  // What is compressed ahead by now is what the ZIP gets; the thread stops here so that its
  // memory is given back with the rest.
  _state->ahead.finish();
  // The stages before have freed far more than they keep, much of it in the worker threads'
  // allocation arenas, which do not give freed pages back on their own; the ZIP's buffers
  // would otherwise come on top of them.
  ::malloc_trim(0);
  std::vector<ZipEntry> entries;
  collect_entries(package_dir, package_dir.parent_path(), entries);
  ZipOptions options{.workers = _state->workers, .ahead = &_state->ahead};
  if (_state->password) options.password = *_state->password;
  write_zip(zip_path, entries, options);
  _state->forget_password();
  unlink_entries(entries);
}

}  // namespace quarn::core
