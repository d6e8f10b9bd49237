/*
 * Tests compute_hashes, which returns a file's MD5 and SHA-256 as hex, and compute_package_hash,
 * which returns its SHA-256. Results are checked against known digests and against OpenSSL
 * one-shot digests for sizes around the large-file threshold. A SIGINT raised after
 * install_sigint_handler makes both functions throw Interrupted until clear_interrupt is called. A
 * missing file gives error text from compute_hashes but an exception from compute_package_hash.
 */
#include "core/hashing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <random>

#include "base/interrupt.hpp"

namespace fs = std::filesystem;
using quarn::core::compute_hashes;
using quarn::core::compute_package_hash;

namespace {
fs::path temp_file(const std::string& name, const std::string& data) {
  // The process id in the name keeps concurrent test processes from sharing a file.
  fs::path p = fs::temp_directory_path() / (name + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << data;
  return p;
}
std::string fmt_byte(unsigned char b) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Writes the high nibble, then the low one, in lowercase hex.
  return {HEX[b >> 4], HEX[b & 15]};
}
}  // namespace

TEST(Hashing, KnownDigestsAcrossBlockBoundaries) {
  struct Case {
    std::string data, md5, sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 1,000,000 bytes: fifteen whole 64 KiB blocks and a partial one
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    fs::path p = temp_file("quarn-hash-", c.data);
    auto h = compute_hashes(p);
    EXPECT_EQ(h.md5, c.md5);
    EXPECT_EQ(h.sha256, c.sha256);
    EXPECT_EQ(compute_package_hash(p), c.sha256);
    fs::remove(p);
  }
}

// Computes the reference digest in a single EVP_Digest call, for comparison with the file-based
// result.
std::string one_shot_hex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt_byte(out[i]);
  return hex;
}

TEST(Hashing, LargeFilesGiveTheSameDigestsAsOneShotHashing) {
  // Large files are digested on two threads through a ring of 1 MiB slots; sizes at and
  // around the threshold and the slot boundaries, including an exact number of slots.
  const std::size_t MIB = 1u << 20;
  std::mt19937 rng(11);
  std::string data(13 * MIB + 4321, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // 8 MiB minus one, exactly 8 MiB and plus one probe the threshold; 12 MiB fills a whole number
  // of slots, and the full size ends in a partial slot.
  for (std::size_t n : {8 * MIB - 1, 8 * MIB, 8 * MIB + 1, 12 * MIB, data.size()}) {
    SCOPED_TRACE(n);
    const std::string part = data.substr(0, n);
    fs::path p = temp_file("quarn-hash-big-", part);
    auto h = compute_hashes(p);
    EXPECT_EQ(h.md5, one_shot_hex(part, EVP_md5()));
    EXPECT_EQ(h.sha256, one_shot_hex(part, EVP_sha256()));
    fs::remove(p);
  }
  fs::path p = temp_file("quarn-hash-big-int-", data);
  // Raising SIGINT after installing the handler leaves an interrupt pending, so the large-file
  // path must also throw Interrupted.
  quarn::base::install_sigint_handler();
  std::raise(SIGINT);
  EXPECT_THROW(compute_hashes(p), quarn::Interrupted);
  // The interrupt is cleared so later tests do not see it.
  quarn::base::clear_interrupt();
  fs::remove(p);
}

TEST(Hashing, MissingFileGivesErrorValuesAndPackageHashThrows) {
  auto h = compute_hashes("/nonexistent/quarn/x.bin");
  // For a missing file, both digests become the same errno-style text naming the path.
  EXPECT_EQ(h.md5, "ERROR: [Errno 2] No such file or directory: '/nonexistent/quarn/x.bin'");
  EXPECT_EQ(h.sha256, h.md5);
  EXPECT_THROW(compute_package_hash("/nonexistent/quarn/x.bin"), std::runtime_error);
}

TEST(Hashing, InterruptBetweenBlocksThrowsInterrupted) {
  // 200000 bytes span several blocks, so the interrupt check between blocks is reached.
  fs::path p = temp_file("quarn-hash-int-", std::string(200000, 'x'));
  quarn::base::install_sigint_handler();
  std::raise(SIGINT);
  EXPECT_THROW(compute_hashes(p), quarn::Interrupted);
  EXPECT_THROW(compute_package_hash(p), quarn::Interrupted);
  quarn::base::clear_interrupt();
  // After clear_interrupt, the same file hashes normally to 32 hex characters of MD5.
  EXPECT_EQ(compute_hashes(p).md5.size(), 32u);
  fs::remove(p);
}
