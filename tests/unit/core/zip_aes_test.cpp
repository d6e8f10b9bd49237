// Encrypted archives: members written with a password read back to their sources through
// core::read_member, whatever their size and however many workers wrote them; the headers
// leak no CRC; a wrong password and an altered byte fail clearly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <zlib.h>

#include "base/fs_util.hpp"
#include "core/detail/zip_precompressor.hpp"
#include "base/hex.hpp"
#include "core/hashing.hpp"
#include "core/member_reader.hpp"
#include "core/zip_aes.hpp"
#include "core/zip_reader.hpp"
#include "core/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace quarn::core;

namespace {

constexpr std::string_view PASSWORD = "correct horse battery staple";

class ZipAesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarn-aes-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& data) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  fs::path dir;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the log\n";
  s.resize(n);
  return s;
}

std::string plain(const ZipReader& zip, const std::string& name, std::optional<std::string_view> pw = PASSWORD) {
  std::string out;
  read_member(zip, name, pw, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

TEST_F(ZipAesTest, EveryShapeOfMemberReadsBackToItsSource) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one_byte", "x"},
      {"short_text", text(100)},
      {"block_edge", text(4096 + 15)},
      {"several_pieces", text((3u << 20) + 12345)},        // more than one deflate piece
      {"incompressible", random_bytes((1u << 20) + 7, 3)},  // stored deflate blocks
  };
  std::vector<ZipEntry> entries;
  for (const auto& [name, data] : cases) entries.push_back({file(name, data), "pkg/" + name});
  write_zip(dir / "enc.zip", entries, {.password = PASSWORD});

  const ZipReader zip(dir / "enc.zip");
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const ZipEntryInfo info = zip.entry("pkg/" + name);
    EXPECT_TRUE(info.encrypted);
    EXPECT_EQ(info.crc, 0u);  // AE-2: no CRC of the plain data
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(plain(zip, "pkg/" + name), data);
  }
}

TEST_F(ZipAesTest, HeadersSayWinZipAesAndNoPlainCrcIsInTheFile) {
  const std::string data = text(50000);
  write_zip(dir / "enc.zip", {{file("a.txt", data), "a.txt"}}, {.password = PASSWORD});
  const std::string zip = quarn::base::read_file(dir / "enc.zip");
  // Local header: compression method 99, then (after the name) the AES extra field 0x9901
  // giving AE-2, "AE", strength 3 (256 bits) and the real method, deflate.
  ASSERT_GE(zip.size(), 30u);
  EXPECT_EQ(static_cast<unsigned char>(zip[8]), 99);
  const std::string extra = std::string("\x01\x99\x07\x00\x02\x00" "AE" "\x03\x08\x00", 11);
  EXPECT_NE(zip.find(extra), std::string::npos);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                          static_cast<uInt>(data.size()));
  char le[4];
  for (int k = 0; k < 4; ++k) le[k] = static_cast<char>(crc >> (8 * k));
  EXPECT_EQ(zip.find(std::string_view(le, 4)), std::string::npos);
  EXPECT_EQ(zip.find("line 0 of the log"), std::string::npos);
}

TEST_F(ZipAesTest, OneWorkerAndSeveralGiveMembersThatDecryptAlike) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({file("f" + std::to_string(i), text(1000u * i * i)), "p/" + std::to_string(i)});
  entries.push_back({file("big", text(5u << 20)), "p/big"});
  write_zip(dir / "one.zip", entries, {.workers = 1, .password = PASSWORD});
  write_zip(dir / "four.zip", entries, {.workers = 4, .password = PASSWORD});
  const ZipReader one(dir / "one.zip"), four(dir / "four.zip");
  ASSERT_EQ(one.names(), four.names());
  for (const std::string& name : one.names()) EXPECT_EQ(plain(one, name), plain(four, name)) << name;
  // Salts are drawn afresh, so the encrypted bytes differ.
  EXPECT_NE(quarn::base::read_file(dir / "one.zip"), quarn::base::read_file(dir / "four.zip"));
}

TEST_F(ZipAesTest, StreamsMadeAheadAreEncryptedAsTheZipsOwn) {
  // A small file's piece and a large file's stream made ahead go through the same cipher.
  const std::vector<std::string> data = {text(3000), text((3u << 20) + 99)};
  std::vector<ZipEntry> entries;
  ZipPrecompressor ahead(dir);
  for (std::size_t i = 0; i < data.size(); ++i) {
    entries.push_back({file("f" + std::to_string(i), data[i]), "p/" + std::to_string(i)});
    const auto digest = sha256_of(data[i]);
    ahead.add(entries.back().source, data[i].size(), quarn::base::to_hex(digest.data(), digest.size()));
  }
  ahead.drain_for_tests();
  ASSERT_EQ(ahead.finish(), data.size());
  write_zip(dir / "enc.zip", entries, {.ahead = &ahead, .password = PASSWORD});
  const ZipReader zip(dir / "enc.zip");
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(plain(zip, "p/" + std::to_string(i)), data[i]);
}

TEST_F(ZipAesTest, WrongOrMissingPasswordIsRefusedBeforeAnyByte) {
  write_zip(dir / "enc.zip", {{file("a", text(20000)), "a"}}, {.password = PASSWORD});
  const ZipReader zip(dir / "enc.zip");
  // The 2-byte verifier lets about one wrong password in 65536 through; these are fixed.
  for (std::optional<std::string_view> pw : {std::optional<std::string_view>("correct horse battery stapl"),
                                             std::optional<std::string_view>("Correct horse battery staple"),
                                             std::optional<std::string_view>()}) {
    std::size_t handed = 0;
    EXPECT_THROW(read_member(zip, "a", pw, [&](std::string_view p) { handed += p.size(); }), WrongPassword);
    EXPECT_EQ(handed, 0u);
  }
}

TEST_F(ZipAesTest, AnAlteredByteFailsTheAuthenticationCode) {
  const std::string data = random_bytes(10000, 9);  // stored blocks: a flipped byte still inflates
  write_zip(dir / "enc.zip", {{file("a", data), "a"}}, {.password = PASSWORD});
  std::string zip = quarn::base::read_file(dir / "enc.zip");
  const std::size_t data_start = 30 + 1 + 11 + AES_SALT_SIZE + AES_VERIFIER_SIZE;  // header, name, extra
  for (std::size_t at : {data_start + 100, data_start + 9990}) {
    std::string altered = zip;
    altered[at] = static_cast<char>(altered[at] ^ 1);
    std::ofstream(dir / "bad.zip", std::ios::binary) << altered;
    const ZipReader bad(dir / "bad.zip");
    try {
      plain(bad, "a");
      ADD_FAILURE() << "no failure for a byte altered at " << at;
    } catch (const WrongPassword&) {
      ADD_FAILURE() << "taken for a wrong password";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'a' is damaged"), std::string::npos) << e.what();
    }
  }
}

std::string hex(std::span<const unsigned char> bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) s += {HEX[b >> 4], HEX[b & 15]};
  return s;
}

// Known answers made outside this code: the keys with Python's hashlib.pbkdf2_hmac("sha1",
// password, salt 00..0f, 1000, 66), the encrypted text with `openssl enc -aes-256-ecb` of
// the little-endian counter blocks 1, 2, 3, the code with Python's hmac.
TEST(ZipAes, KeysKeyStreamAndCodeMatchKnownAnswers) {
  AesSalt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i);
  const AesEntryKeys keys = derive_aes_keys(PASSWORD, salt);
  EXPECT_EQ(hex(keys.aes_key), "00e9bf90e6fff98019dd9c12a2062036ef5f3b583df3ad7a5144f6c7727371ec");
  EXPECT_EQ(hex(keys.mac_key), "dcebbe1607aadfd4f985bbb2944c9fe404ca57cce278ee01d0da2f28b2a6821d");
  EXPECT_EQ(hex(keys.verifier), "790e");
  // A password longer than SHA-1's block is hashed into the HMAC key first.
  const AesEntryKeys long_keys = derive_aes_keys(std::string(70, 'p'), salt);
  EXPECT_EQ(hex(long_keys.aes_key) + hex(long_keys.mac_key) + hex(long_keys.verifier),
            "79a26172d3e3c301cd572bcad1610586930c46fe123ea1e5e1316867c403756b76ce6840239e9fc0fb2fa189493046782d54c3ab2"
            "cec92b989313483708409b607e9");

  const std::string pt = "The quick brown fox jumps over the lazy dog";
  const std::string ct_hex = "46f9e58d6dc7a2ad36b58d789e1e91691cdfd8084b24b81c046b5e3b6cfba9c4a8a2bdf5bcccbf5738ac4d";
  // Whole, and in uneven pieces that cross block boundaries.
  for (std::size_t cut : {pt.size(), std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17}}) {
    SCOPED_TRACE(cut);
    AesEntryCipher enc(keys);
    std::string ct = pt;
    for (std::size_t at = 0; at < ct.size(); at += cut) enc.encrypt(ct.data() + at, std::min(cut, ct.size() - at));
    EXPECT_EQ(hex(std::span(reinterpret_cast<const unsigned char*>(ct.data()), ct.size())), ct_hex);
    EXPECT_EQ(hex(enc.finish()), "900c4976c44c6a97986e");
    AesEntryCipher dec(keys);
    dec.decrypt(ct.data(), ct.size());
    EXPECT_EQ(ct, pt);
    EXPECT_EQ(hex(dec.finish()), "900c4976c44c6a97986e");
  }
}
