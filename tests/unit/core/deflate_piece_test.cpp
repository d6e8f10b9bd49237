// A file's pieces, deflated one by one and put side by side, must be one ordinary deflate
// stream of the whole file, whichever compressor made them; each piece's CRC is its own.
#include "core/deflate_piece.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/stored_blocks.hpp"

using quarn::core::deflate_piece;
using quarn::core::DICT_SIZE;
using quarn::core::PieceCompression;

namespace {

// The bytes a raw deflate stream holds when it is one whole stream of `expected_size`
// bytes and nothing after it.
std::optional<std::string> inflated(const std::string& stream, std::size_t expected_size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(expected_size + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == expected_size;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(expected_size);
  return out;
}

std::string log_text(std::size_t n) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s += "user" + std::to_string(rng() % 900) + " logged in from 10.0." + std::to_string(rng() % 256) + ".1\n";
  s.resize(n);
  return s;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(5);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string joined(const std::string& data, std::size_t piece, PieceCompression how) {
  std::string stream;
  for (std::size_t off = 0; off == 0 || off < data.size(); off += piece) {
    const std::string in = data.substr(off, piece);
    const std::string dict = data.substr(off < DICT_SIZE ? 0 : off - DICT_SIZE, std::min(off, DICT_SIZE));
    const auto p = deflate_piece(in, dict, off + piece >= data.size(), how);
    EXPECT_EQ(p.crc, crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    stream += p.stream;
  }
  return stream;
}

}  // namespace

TEST(DeflatePiece, PiecesJoinIntoOneStreamOfTheWhole) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"empty", "", 100},
      {"one small piece", log_text(3000), 1u << 20},
      {"text in pieces", log_text(300000), 70000},
      {"random in pieces, stored", random_bytes(200000), 65536},
      {"text and random", log_text(90000) + random_bytes(90000) + log_text(5000), 60000},
  };
  for (const Case& c : cases) {
    for (PieceCompression how : {PieceCompression::Joined, PieceCompression::Zlib}) {
      SCOPED_TRACE(std::string(c.what) + (how == PieceCompression::Zlib ? ", zlib" : ", joined"));
      const std::string stream = joined(c.data, c.piece, how);
      EXPECT_EQ(inflated(stream, c.data.size()), c.data);
    }
  }
}

TEST(DeflatePiece, IncompressibleBytesAreStoredAndTextIsNot) {
  const std::string random = random_bytes(100000);
  EXPECT_TRUE(quarn::core::incompressible(random));
  EXPECT_FALSE(quarn::core::incompressible(log_text(100000)));
  EXPECT_FALSE(quarn::core::incompressible(random.substr(0, 100)));  // too short to ask
  // Stored: the data plus five bytes per block of at most 65,535.
  EXPECT_EQ(deflate_piece(random, {}, true).stream.size(), random.size() + 2 * 5);
  const std::string blocks = quarn::core::stored_blocks(random, true);
  EXPECT_EQ(inflated(blocks, random.size()), random);
  EXPECT_EQ(static_cast<unsigned char>(blocks[0]), 0u);  // the first block is not the final one
}

TEST(DeflatePiece, TheStreamDependsOnlyOnThePiece) {
  // Each thread has its own compressors; what they make must not depend on which one ran
  // or on what it compressed before.
  const std::string text = log_text(200000);
  const std::string expected = deflate_piece(text, {}, false).stream;
  std::string other_thread;
  std::thread t([&] {
    (void)deflate_piece(random_bytes(50000), {}, true);
    (void)deflate_piece(log_text(1000), text.substr(0, DICT_SIZE), false, PieceCompression::Zlib);
    other_thread = deflate_piece(text, {}, false).stream;
  });
  t.join();
  EXPECT_EQ(other_thread, expected);
}
