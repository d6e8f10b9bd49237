#pragma once
// The package's ZIP as the packager sees it: each copy is offered as it is made, so that
// it can be compressed ahead while the stages before the ZIP leave a core idle, and
// seal() writes the archive of the package folder and then removes the archived files.
// How entries are compressed, what is compressed ahead and how memory is given back before
// the ZIP stage are this unit's own business.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

  // seal() encrypts every member with `password` (WinZip AES-256, AE-2; core/zip_aes.hpp).
  // The password is wiped from memory once the archive is written.
  void encrypt_with(std::string password);

  // Creates `zip_path` holding every regular file under `package_dir`, named relative to the
  // folder that holds `package_dir` ("/" separators), top-down: each folder's files in listing
  // order, then its subfolders in listing order. Links are left out. Once the archive is
  // complete, the archived files are unlinked (folders are left to the caller). Throws
  // std::runtime_error on failure and quarn::Interrupted when an interrupt is requested; in
  // both cases no file is left under `zip_path` and the folder's files are all still there.
  void seal(const std::filesystem::path& package_dir, const std::filesystem::path& zip_path);

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace quarn::core
