#include "core/hashing.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>

#include "base/interrupt.hpp"

namespace fs = std::filesystem;
using quarn::core::compute_hashes;
using quarn::core::compute_package_hash;

namespace {
fs::path temp_file(const std::string& name, const std::string& data) {
  fs::path p = fs::temp_directory_path() / (name + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << data;
  return p;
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

TEST(Hashing, MissingFileGivesErrorValuesAndPackageHashThrows) {
  auto h = compute_hashes("/nonexistent/quarn/x.bin");
  EXPECT_EQ(h.md5, "ERROR: [Errno 2] No such file or directory: '/nonexistent/quarn/x.bin'");
  EXPECT_EQ(h.sha256, h.md5);
  EXPECT_THROW(compute_package_hash("/nonexistent/quarn/x.bin"), std::runtime_error);
}

TEST(Hashing, InterruptBetweenBlocksThrowsInterrupted) {
  fs::path p = temp_file("quarn-hash-int-", std::string(200000, 'x'));
  quarn::base::install_sigint_handler();
  std::raise(SIGINT);
  EXPECT_THROW(compute_hashes(p), quarn::Interrupted);
  EXPECT_THROW(compute_package_hash(p), quarn::Interrupted);
  quarn::base::clear_interrupt();
  EXPECT_EQ(compute_hashes(p).md5.size(), 32u);
  fs::remove(p);
}
