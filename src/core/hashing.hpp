#pragma once
// Streaming digests of files: every file is read once, in blocks of BUFFER_SIZE bytes,
// through OpenSSL's EVP interface (large files feed MD5 and SHA-256 on two threads).
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

constexpr std::size_t BUFFER_SIZE = 65536;

struct Hashes {
  std::string md5;
  std::string sha256;
  // Why the file could not be hashed ("[Errno N] message: 'path'"), or "" when it was.
  std::string error = "";

  bool ok() const { return error.empty(); }
};

// MD5 and SHA-256 of a file from one read. Never fails: when the file cannot be opened or
// read, both values are "ERROR: [Errno N] message: 'path'". Throws quarn::Interrupted when
// an interrupt is requested between blocks.
Hashes compute_hashes(const std::filesystem::path& path);

// SHA-256 of a file as 64 lower-case hex digits; throws std::runtime_error on read failure.
std::string compute_package_hash(const std::filesystem::path& path);

// The 32 bytes that 64 hex digits spell, or nothing when `hex` is not such a digest.
std::optional<std::array<unsigned char, 32>> sha256_from_hex(std::string_view hex);

// SHA-256 of bytes in memory; throws std::runtime_error when OpenSSL fails.
std::array<unsigned char, 32> sha256_of(std::string_view data);

}  // namespace quarn::core
