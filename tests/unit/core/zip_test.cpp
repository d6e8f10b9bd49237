#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <chrono>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "core/detail/zip_precompressor.hpp"
#include "core/member_reader.hpp"
#include "core/package_archive.hpp"
#include "core/zip_reader.hpp"
#include "core/zip_writer.hpp"

namespace fs = std::filesystem;
using quarn::core::ZipEntry;
using quarn::core::ZipPrecompressor;
using quarn::core::ZipReader;
using quarn::core::PieceCompression;
using quarn::core::write_zip;

namespace {

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarn-zip-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file(const std::string& name, const std::string& data, std::time_t mtime) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << data;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  }
  fs::path dir;
};

// Text with some structure, compressible but not trivially.
std::string wordy_text(std::size_t n) {
  static const char* const WORDS[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                      "hotel", "india", "juliet", "kilo",  "lima",  "mike",    "november"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    s += WORDS[rng() % 14];
    s += std::to_string(rng() % 1000);
    s += (rng() % 9 == 0) ? "\n" : " ";
  }
  return s;
}

std::size_t raw_deflate_size(const std::string& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  std::size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {HEX[digest[i] >> 4], HEX[digest[i] & 15]};
  return out;
}

std::time_t local_1980() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

TEST_F(ZipTest, EntriesInOrderWithTimesContentAndDefaultLevel) {
  const std::string text = wordy_text(400000);
  const std::time_t t2020 = 1588680000;  // an even second
  fs::path a = file("a.txt", text, t2020);
  fs::path b = file("b.bin", std::string("\0\1\2", 3), 0);  // 1970: before the format's epoch
  fs::path c = file("empty", "", t2020 + 2);
  fs::path zip = dir / "out.zip";
  write_zip(zip, {{c, "pkg/z/empty"}, {a, "pkg/a.txt"}, {b, "pkg/evidence/b.bin"}});

  ZipReader r(zip);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"pkg/z/empty", "pkg/a.txt", "pkg/evidence/b.bin"}));
  auto e = r.entries();
  EXPECT_EQ(e[0].mtime, t2020 + 2);
  EXPECT_EQ(e[1].mtime, t2020);
  EXPECT_EQ(e[2].mtime, local_1980());
  for (const auto& x : e) EXPECT_EQ(x.compression_method, 8);  // deflate
  EXPECT_EQ(e[1].size, text.size());
  // A one-piece entry goes through libdeflate at level 6: no larger than zlib's level 6 by
  // more than 1%.
  EXPECT_LE(static_cast<double>(e[1].compressed_size), 1.01 * static_cast<double>(raw_deflate_size(text, 6)));
  EXPECT_LT(e[1].compressed_size, text.size() / 2);
  EXPECT_EQ(r.read("pkg/a.txt"), text);
  EXPECT_EQ(r.read("pkg/evidence/b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(r.read("pkg/z/empty"), "");
  EXPECT_EQ(r.read_first_ending_with(".bin"), std::string("\0\1\2", 3));
  EXPECT_FALSE(r.read_first_ending_with(".html").has_value());
  EXPECT_THROW(r.read("missing"), std::runtime_error);
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tqq '" + zip.string() + "'").c_str()), 0);
  }
}

TEST_F(ZipTest, LargeFilesRoundTripThroughSeveralPieces) {
  // Sizes around the compressor's piece boundaries, including exact multiples.
  const std::size_t MIB = 1u << 20;
  const std::string text = wordy_text(2 * MIB + 12345);
  std::vector<ZipEntry> entries;
  std::vector<std::string> expected;
  for (std::size_t n : {MIB - 1, MIB, MIB + 1, text.size()}) {
    expected.push_back(text.substr(0, n));
    entries.push_back({file("f" + std::to_string(n), expected.back(), 1588680000), "f" + std::to_string(n)});
  }
  // Joined libdeflate pieces, and zlib's pieces primed with the one before, which a failed
  // join falls back on.
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "joined libdeflate pieces" : "zlib pieces");
    fs::path zip = dir / "big.zip";
    write_zip(zip, entries, {.pieces = joined ? PieceCompression::Joined : PieceCompression::Zlib});
    ZipReader r(zip);  // reading checks each entry's CRC
    const auto info = r.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(r.read(entries[i].name), expected[i]) << entries[i].name;
      EXPECT_LT(info[i].compressed_size, expected[i].size() / 2);
      EXPECT_LE(static_cast<double>(info[i].compressed_size), 1.01 * static_cast<double>(raw_deflate_size(expected[i], 6)));
    }
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("unzip -tqq '" + zip.string() + "'").c_str()), 0);
    }
  }
}

std::string random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

TEST_F(ZipTest, WorkerCountDoesNotChangeTheArchive) {
  // Pieces are cut at fixed places and each is primed the same way, so one worker and many
  // must write the same bytes: small entries, large ones, and one of exactly two pieces.
  const std::size_t MIB = 1u << 20;
  const std::string text = wordy_text(3 * MIB + 777);
  std::vector<ZipEntry> entries;
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, 2 * MIB, text.size(), std::size_t{5000}}) {
    const std::string name = "e" + std::to_string(entries.size());
    entries.push_back({file(name, text.substr(0, n), 1588680000), "d/" + name});
  }
  // Stored and compressed pieces in one entry.
  entries.push_back({file("r", random_bytes(MIB, 9) + text.substr(0, MIB) + random_bytes(MIB / 2, 10), 1588680000),
                     "d/r"});
  std::vector<std::string> archives;
  for (unsigned workers : {1u, 2u, 4u}) {
    const fs::path zip = dir / ("w" + std::to_string(workers) + ".zip");
    write_zip(zip, entries, {.workers = workers});
    archives.push_back(quarn::base::read_file(zip));
  }
  EXPECT_EQ(archives[0], archives[1]);
  EXPECT_EQ(archives[0], archives[2]);
  ZipReader r(dir / "w4.zip");
  EXPECT_EQ(r.read("d/e3"), text);
}

TEST_F(ZipTest, IncompressibleDataIsStoredAndEverythingElseStaysAsSmallAsZlibMakesIt) {
  // Pieces that deflate cannot shrink are written as stored blocks; anything it can shrink
  // must come out within 1% of what zlib makes of the whole file at level 6, and every
  // entry must read back whole.
  const std::size_t MIB = 1u << 20;
  const std::string random = random_bytes(3 * MIB + 5, 1);
  std::string repeated;  // random 16 KiB blocks, each twice in a row: only matches shrink it
  for (unsigned i = 0; repeated.size() < 3 * MIB / 2; ++i) {
    const std::string block = random_bytes(16384, 100 + i);
    repeated += block + block;
  }
  std::string skewed;  // every span random over one half of the byte values or the other
  for (unsigned i = 0; skewed.size() < 2 * MIB; ++i) {
    std::string span = random_bytes(16384, 200 + i, 128);
    if (i % 2 == 1)
      for (char& c : span) c = static_cast<char>(static_cast<unsigned char>(c) + 128);
    skewed += span;
  }
  const std::string mixed = random_bytes(MIB, 3) + wordy_text(MIB) + random_bytes(MIB + 99, 4);
  const std::string tail_compressible = random_bytes(MIB + 20000, 5) + std::string(40000, 'a');
  // Files shorter than the entropy test's span: random ones are stored as well, and ones a
  // Huffman code or a repeat shrinks are not.
  const std::string small_random = random_bytes(5000, 6), tiny_random = random_bytes(600, 7);
  const std::string small_skewed = random_bytes(5000, 8, 128);
  const std::string small_repeat = random_bytes(3000, 9) + random_bytes(3000, 9);
  const std::string small_text = wordy_text(3000);
  const struct {
    const char* name;
    const std::string& data;
  } cases[] = {{"random", random},   {"repeated", repeated}, {"skewed", skewed},
               {"mixed", mixed},     {"tail", tail_compressible}, {"small random", small_random},
               {"tiny random", tiny_random}, {"small skewed", small_skewed}, {"small repeat", small_repeat},
               {"small text", small_text}};
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back({file(c.name, c.data, 1588680000), c.name});
  write_zip(dir / "stored.zip", entries);

  ZipReader r(dir / "stored.zip");
  const auto info = r.entries();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r.read(cases[i].name), cases[i].data);
    EXPECT_EQ(info[i].compression_method, 8);
    const double zlib = static_cast<double>(raw_deflate_size(cases[i].data, 6));
    EXPECT_LE(static_cast<double>(info[i].compressed_size), zlib * 1.01);
  }
  EXPECT_LT(info[0].compressed_size, random.size() + random.size() / 1000);
  EXPECT_LT(info[1].compressed_size, repeated.size() * 6 / 10);
  EXPECT_LT(info[2].compressed_size, skewed.size() * 95 / 100);
  EXPECT_EQ(info[5].compressed_size, small_random.size() + 5);  // one stored block
  EXPECT_EQ(info[6].compressed_size, tiny_random.size() + 5);
  EXPECT_LT(info[7].compressed_size, small_skewed.size() * 95 / 100);
  EXPECT_LT(info[8].compressed_size, small_repeat.size() * 6 / 10);
  EXPECT_LT(info[9].compressed_size, small_text.size() / 2);
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tqq '" + (dir / "stored.zip").string() + "'").c_str()), 0);
  }
}

TEST_F(ZipTest, ManySmallFilesWithALargeOneAmongThem) {
  // Small entries are queued ahead of libzip's reads; the order and content must still hold.
  const std::string text = wordy_text(2500000);
  std::vector<ZipEntry> entries;
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    std::size_t n = i == 70 ? text.size() : static_cast<std::size_t>(i * 137 % 20000);
    expected.push_back(text.substr(static_cast<std::size_t>(i), n));
    entries.push_back({file("s" + std::to_string(i), expected.back(), 1588680000), "d/s" + std::to_string(i)});
  }
  fs::path zip = dir / "many.zip";
  write_zip(zip, entries);
  ZipReader r(zip);
  const auto names = r.names();
  ASSERT_EQ(names.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(names[i], entries[i].name);
    EXPECT_EQ(r.read(entries[i].name), expected[i]) << entries[i].name;
  }

  // A small file that vanishes while queued ahead still fails the whole archive.
  fs::remove(entries[120].source);
  EXPECT_THROW(write_zip(dir / "broken.zip", entries), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "broken.zip"));
}

TEST_F(ZipTest, ReplacesAnExistingFile) {
  fs::path zip = dir / "out.zip";
  std::ofstream(zip) << "old content";
  write_zip(zip, {{file("a", "x", 1588680000), "a"}});
  EXPECT_EQ(ZipReader(zip).names(), std::vector<std::string>{"a"});
}

TEST_F(ZipTest, FailureOrInterruptLeavesNoFileUnderTheName) {
  fs::path good = file("a", wordy_text(300000), 1588680000);
  fs::path zip = dir / "out.zip";
  // A source that vanishes after being listed.
  fs::path gone = file("gone", "x", 1588680000);
  std::vector<ZipEntry> entries = {{good, "a"}, {gone, "gone"}};
  fs::remove(gone);
  EXPECT_THROW(write_zip(zip, entries), std::runtime_error);
  EXPECT_FALSE(fs::exists(zip));

  quarn::base::install_sigint_handler();
  std::raise(SIGINT);
  EXPECT_THROW(write_zip(zip, {{good, "a"}}), quarn::Interrupted);
  quarn::base::clear_interrupt();
  EXPECT_FALSE(fs::exists(zip));

  // An earlier file of that name stays as it was.
  std::ofstream(zip) << "earlier";
  std::raise(SIGINT);
  EXPECT_THROW(write_zip(zip, {{good, "a"}}), quarn::Interrupted);
  quarn::base::clear_interrupt();
  std::ifstream in(zip);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "earlier");
  // Nothing but the sources and that file: no temporary left behind.
  std::size_t n = 0;
  for ([[maybe_unused]] auto& x : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(ZipTest, NoEntriesGivesAnEmptyArchive) {
  fs::path zip = dir / "empty.zip";
  write_zip(zip, {});
  EXPECT_TRUE(ZipReader(zip).names().empty());
}

TEST(ZipReader, OpenFailureNamesThePath) {
  try {
    ZipReader r("/nonexistent/q.zip");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/q.zip"), std::string::npos);
  }
}

TEST_F(ZipTest, FilesOfManyPiecesCompressedAheadGiveTheSameArchive) {
  // Files over one piece are compressed ahead piece by piece and read back from the spill
  // file a part at a time: one of a whole number of pieces, one with a short last piece, a
  // text after a random start; a random file is given up (the ZIP stores it), and one
  // changed after it was compressed is compressed again by the ZIP.
  const std::size_t MIB = 1u << 20;
  std::vector<ZipEntry> entries;
  std::vector<std::string> contents;
  auto add = [&](const std::string& name, const std::string& data) {
    entries.push_back({file(name, data, 1588680000), "d/" + name});
    contents.push_back(data);
  };
  add("whole", wordy_text(2 * MIB));
  add("short_last", wordy_text(3 * MIB + 777));
  add("random_then_text", random_bytes(MIB + 5000, 3) + wordy_text(4 * MIB));
  add("random", random_bytes(6 * MIB, 4));
  add("changed", wordy_text(MIB + 1));
  add("small", wordy_text(5000));

  ZipPrecompressor ahead(dir);
  for (std::size_t i = 0; i < entries.size(); ++i) ahead.add(entries[i].source, contents[i].size(), sha256_hex(contents[i]));
  ahead.drain_for_tests();
  std::string changed = contents[4];
  changed[MIB + 0] = changed[MIB + 0] == 'x' ? 'y' : 'x';
  file("changed", changed, 1588680000);
  EXPECT_EQ(ahead.finish(), entries.size() - 1);  // all but "random"

  write_zip(dir / "ahead.zip", entries, {.ahead = &ahead});
  write_zip(dir / "plain.zip", entries);
  EXPECT_EQ(ahead.taken_for_tests(), 4u);  // all but "random" and "changed"
  EXPECT_EQ(quarn::base::read_file(dir / "ahead.zip"), quarn::base::read_file(dir / "plain.zip"));
  ZipReader r(dir / "ahead.zip");
  EXPECT_EQ(r.read("d/short_last"), contents[1]);
  EXPECT_EQ(r.read("d/random_then_text"), contents[2]);
  EXPECT_EQ(r.read("d/changed"), changed);

  // A stream is taken only by a ZIP that makes the same pieces.
  write_zip(dir / "zlib_ahead.zip", entries, {.ahead = &ahead, .pieces = PieceCompression::Zlib});
  write_zip(dir / "zlib.zip", entries, {.pieces = PieceCompression::Zlib});
  EXPECT_EQ(quarn::base::read_file(dir / "zlib_ahead.zip"), quarn::base::read_file(dir / "zlib.zip"));
}

TEST_F(ZipTest, StoppingMidFileLeavesItToTheZip) {
  // finish() stops within the file the thread is on; the file is then compressed by the ZIP.
  const std::string big = wordy_text(16u << 20);
  const std::string path = file("big", big, 1588680000);
  ZipPrecompressor ahead(dir);
  ahead.add(path, big.size(), sha256_hex(big));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ahead.finish(), 0u);
  write_zip(dir / "ahead.zip", {{path, "big"}}, {.ahead = &ahead});
  EXPECT_EQ(ZipReader(dir / "ahead.zip").read("big"), big);
}

TEST_F(ZipTest, FilesCompressedAheadGiveTheSameArchiveAndChangedOnesAreReadAgain) {
  // Small text and random files are compressed ahead; one whose content is not the
  // expected one, and one changed after it was compressed are not taken from the
  // precompressor. The archive must be byte for byte the one written without it.
  std::vector<ZipEntry> entries;
  std::vector<std::string> contents, digests;
  auto add = [&](const std::string& name, const std::string& data) {
    entries.push_back({file(name, data, 1588680000), "d/" + name});
    contents.push_back(data);
    digests.push_back(sha256_hex(data));
  };
  for (int i = 0; i < 40; ++i) add("t" + std::to_string(i), wordy_text(static_cast<std::size_t>(1 + i * 3001)));
  add("empty", "");
  add("random", random_bytes(100000, 11));
  add("large", wordy_text(300u << 10));
  add("unexpected", wordy_text(5000));
  digests.back() = sha256_hex("something else");
  add("changed", wordy_text(7000));

  ZipPrecompressor ahead(dir);
  for (std::size_t i = 0; i < entries.size(); ++i) ahead.add(entries[i].source, contents[i].size(), digests[i]);
  ahead.add(entries[0].source, contents[0].size(), "ERROR: [Errno 2] No such file or directory: 'x'");
  ahead.drain_for_tests();
  // Same size, same modification time, new content: only the change time tells.
  std::string changed = contents.back();
  changed[100] = changed[100] == 'x' ? 'y' : 'x';
  file("changed", changed, 1588680000);
  EXPECT_EQ(ahead.finish(), entries.size() - 1);  // all but "unexpected"

  write_zip(dir / "ahead.zip", entries, {.ahead = &ahead});
  write_zip(dir / "plain.zip", entries);
  EXPECT_EQ(ahead.taken_for_tests(), entries.size() - 2);  // and not "changed"
  EXPECT_EQ(quarn::base::read_file(dir / "ahead.zip"), quarn::base::read_file(dir / "plain.zip"));
  ZipReader r(dir / "ahead.zip");
  EXPECT_EQ(r.read("d/changed"), changed);
  EXPECT_EQ(r.read("d/t39"), contents[39]);
  EXPECT_EQ(r.read("d/random"), contents[41]);

  // Without a folder for its file, nothing is compressed ahead and the archive is the same.
  ZipPrecompressor none(dir / "missing");
  none.add(entries[1].source, contents[1].size(), digests[1]);
  EXPECT_EQ(none.finish(), 0u);
  write_zip(dir / "none.zip", entries, {.ahead = &none});
  EXPECT_EQ(quarn::base::read_file(dir / "none.zip"), quarn::base::read_file(dir / "plain.zip"));
}

namespace {

// The member's bytes as the archive stores them.
std::string stored_bytes(const ZipReader& r, const std::string& name) {
  std::string out;
  r.read_stored(name, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

TEST_F(ZipTest, DocumentsWrittenIntoTheArchivesFormBecomeTheMembersTheZipWouldMakeOfThem) {
  // Documents written through the archive are compressed as they come; their members must be
  // the ones the ZIP makes of the same bytes as files, stored byte for byte the same: an empty
  // one, one of one piece, a whole number of pieces, a short last piece, and stored pieces
  // (a random start) before text, each written in chunks that straddle the pieces.
  const std::size_t MIB = 1u << 20;
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"empty.json", ""},
      {"small.txt", wordy_text(5000)},
      {"two_pieces.json", wordy_text(2 * MIB)},
      {"short_last.csv", wordy_text(3 * MIB + 777)},
      {"random_start.txt", random_bytes(MIB + 5, 11) + wordy_text(2 * MIB)}};
  const std::string copy = wordy_text(70000);
  auto package = [&](const std::string& parent) {
    const fs::path pkg = dir / parent / "PKG";
    fs::create_directories(pkg / "documentation");
    fs::create_directories(pkg / "evidence");
    std::ofstream(pkg / "evidence" / "EVD-000001_a.log", std::ios::binary) << copy;
    return pkg;
  };

  const fs::path plain = package("plain");
  for (const auto& [name, data] : docs) std::ofstream(plain / "documentation" / name, std::ios::binary) << data;
  quarn::core::PackageArchive(dir).seal(plain, dir / "plain.zip");

  for (const bool encrypted : {false, true}) {
    const fs::path made = package(encrypted ? "encrypted" : "made");
    quarn::core::PackageArchive archive(dir);
    if (encrypted) archive.encrypt_with("document password");
    const std::size_t chunks[] = {1, 4093, 65536, MIB + MIB / 2, 7};
    std::uint64_t total = 0;
    for (const auto& [name, data] : docs) {
      const std::unique_ptr<quarn::base::DocumentWriter> out = archive.document(made / "documentation" / name);
      for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
        const std::size_t n = std::min(chunks[k % 5], data.size() - at);
        out->write(std::string_view(data).substr(at, n));
        at += n;
      }
      out->close();
      EXPECT_EQ(fs::file_size(made / "documentation" / name), 0u) << name;  // only a stand-in
      total += data.size();
    }
    EXPECT_EQ(archive.document_bytes(), total);
    const std::map<std::string, std::string> hashes = archive.document_hashes(made);
    ASSERT_EQ(hashes.size(), docs.size());
    for (const auto& [name, data] : docs) EXPECT_EQ(hashes.at("documentation/" + name), sha256_hex(data)) << name;

    const fs::path zip = dir / (encrypted ? "encrypted.zip" : "made.zip");
    archive.seal(made, zip);
    EXPECT_FALSE(fs::exists(made / "documentation" / "small.txt"));  // archived, then unlinked
    ZipReader expected(dir / "plain.zip"), got(zip);
    for (const auto& [name, data] : docs) {
      const std::string member = "PKG/documentation/" + name;
      EXPECT_EQ(got.entry(member).size, data.size()) << member;
      if (encrypted) {
        std::string plain_bytes;
        quarn::core::read_member(got, member, "document password",
                                 [&](std::string_view piece) { plain_bytes.append(piece); });
        EXPECT_EQ(plain_bytes, data) << member;
        continue;
      }
      EXPECT_EQ(got.entry(member).crc, expected.entry(member).crc) << member;
      EXPECT_EQ(stored_bytes(got, member), stored_bytes(expected, member)) << member;
      EXPECT_EQ(got.read(member), data) << member;
    }
    if (!encrypted) {
      EXPECT_EQ(got.read("PKG/evidence/EVD-000001_a.log"), copy);
    }
  }
}

TEST_F(ZipTest, ADocumentWhoseStandInWasWrittenToFailsTheSealAndOneThatCannotBeMadeFailsAtOnce) {
  const fs::path pkg = dir / "PKG";
  fs::create_directories(pkg);
  quarn::core::PackageArchive archive(dir);
  const std::unique_ptr<quarn::base::DocumentWriter> out = archive.document(pkg / "report.json");
  out->write(wordy_text(3000));
  out->close();
  std::ofstream(pkg / "report.json", std::ios::app) << "appended";
  try {
    archive.seal(pkg, dir / "p.zip");
    FAIL() << "sealed a package whose document changed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("report.json' changed after it was written"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "p.zip"));

  try {
    archive.document(pkg / "missing" / "x.json");
    FAIL() << "a document in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("x.json"), std::string::npos) << e.what();
  }
}
