#pragma once
// The package's ZIP as the packager sees it: each copy is offered as it is made, so that
// it can be compressed ahead while the stages before the ZIP leave a core idle, and
// seal() writes the archive of the package folder and then removes the archived files.
// How entries are compressed, what is compressed ahead and how memory is given back before
// the ZIP stage are this unit's own business.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/fs_util.hpp"

namespace quarn::core {

class PackageArchive {
 public:
  // Streams compressed ahead are kept in an unnamed temporary file in `spill_dir` (beside
  // the package, where the examiner has made room). `workers` is the number of compression
  // threads; 0 chooses from the cores. The archive's bytes depend on neither.
  explicit PackageArchive(const std::filesystem::path& spill_dir, unsigned workers = 0);
  ~PackageArchive();
  PackageArchive(const PackageArchive&) = delete;
  PackageArchive& operator=(const PackageArchive&) = delete;

  // A copy just made, of `size` bytes, whose content should have the SHA-256 `sha256` (64
  // hex digits). It is compressed ahead only if its content has that hash, and its stream is
  // used only while the file is still the one that was read.
  void offer(const std::string& copy, std::uint64_t size, const std::string& sha256);

  // A document of the package, to be written at `path` in the package folder. Its bytes are
  // compressed as they come, the way the ZIP would compress the file, into an unnamed
  // temporary file beside the package; the folder holds an empty file under its name, which
  // seal() archives with that stream. A large document is so written once, compressed,
  // instead of in full and then read back twice (for its hash, for the ZIP). Thread-safe;
  // the writer throws std::runtime_error when the document cannot be written or kept.
  std::unique_ptr<base::DocumentWriter> document(const std::filesystem::path& path);
  // The SHA-256 (lower-case hex) of every document written through document() and closed,
  // by path relative to `package_dir` with "/" separators, as the member checklist keys them.
  std::map<std::string, std::string> document_hashes(const std::filesystem::path& package_dir) const;
  // Their bytes together, before compression.
  std::uint64_t document_bytes() const;

  // seal() encrypts every member with `password` (WinZip AES-256, AE-2; core/zip_aes.hpp).
  // The password is wiped from memory once the archive is written.
  void encrypt_with(std::string password);

  // Creates `zip_path` holding every regular file under `package_dir`, named relative to the
  // folder that holds `package_dir` ("/" separators), top-down: each folder's files in listing
  // order, then its subfolders in listing order. Links are left out. Once the archive is
  // complete, the archived files are unlinked (folders are left to the caller). A document
  // whose file is no longer the empty one document() left fails the seal. Throws
  // std::runtime_error on failure and quarn::Interrupted when an interrupt is requested; in
  // both cases no file is left under `zip_path` and the folder's files are all still there.
  void seal(const std::filesystem::path& package_dir, const std::filesystem::path& zip_path);

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace quarn::core
