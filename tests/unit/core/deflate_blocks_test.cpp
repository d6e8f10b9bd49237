/*
 * Tests find_deflate_end, which walks a raw deflate stream and reports, in bits, where its final
 * block header lies and where the stream ends. It also tests make_joinable, which changes a stream
 * so another stream can follow it. Inputs are compressed piece by piece with libdeflate and zlib
 * at several levels and strategies; every piece but the last is made joinable, the pieces are
 * concatenated, and zlib must inflate the result to the joined input. A second test feeds empty,
 * cut, extended and corrupt data, and both calls must refuse it and leave it unchanged.
 */
#include "core/deflate_blocks.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using quarn::core::find_deflate_end;
using quarn::core::make_joinable;

namespace {

// alphabet limits the byte values, so a small alphabet gives skewed, more compressible data.
std::string random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

// Log-like lines: long matches, many literals, and codes of every length in the tables.
std::string log_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += "2026-03-" + std::to_string(10 + rng() % 20) + " sshd[" + std::to_string(rng() % 99999) +
         "]: Failed password for user" + std::to_string(rng() % 500) + " from " + std::to_string(rng() % 256) + "." +
         std::to_string(rng() % 256) + ".7." + std::to_string(rng() % 256) + " port " + std::to_string(rng() % 65536) +
         (rng() % 5 == 0 ? std::string(1 + rng() % 40, static_cast<char>('!' + rng() % 90)) : "") + "\n";
  }
  // The last line is cut partway so the text is exactly n bytes long.
  s.resize(n);
  return s;
}

// Compresses into a buffer sized by libdeflate's bound and trims it to the number of bytes
// written.
std::string with_libdeflate(const std::string& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string with_zlib(const std::string& in, int level, int strategy) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate with no header or trailer, which is the form
  // find_deflate_end reads.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // All the input must be compressed in this single Z_FINISH call; Z_STREAM_END confirms it.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates a raw deflate stream; nothing unless it is one whole stream and nothing more.
std::optional<std::string> inflate_all(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Inflates in 64 KiB chunks while inflate returns Z_OK; any other code, including an error, ends
  // the loop.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Bytes left after the stream end leave avail_in nonzero, so a concatenation that ends too early
  // is rejected rather than cut short.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

TEST(DeflateBlocks, JoinedStreamsOfEveryCompressorInflateToTheWhole) {
  using Compress = std::function<std::string(const std::string&)>;
  const struct {
    const char* name;
    Compress compress;
  } compressors[] = {
      {"libdeflate 1", [](const std::string& s) { return with_libdeflate(s, 1); }},
      {"libdeflate 6", [](const std::string& s) { return with_libdeflate(s, 6); }},
      {"libdeflate 12", [](const std::string& s) { return with_libdeflate(s, 12); }},
      {"libdeflate 0 (stored)", [](const std::string& s) { return with_libdeflate(s, 0); }},
      {"zlib 6", [](const std::string& s) { return with_zlib(s, 6, Z_DEFAULT_STRATEGY); }},
      {"zlib 0 (stored)", [](const std::string& s) { return with_zlib(s, 0, Z_DEFAULT_STRATEGY); }},
      {"zlib fixed codes", [](const std::string& s) { return with_zlib(s, 6, Z_FIXED); }},
      {"zlib Huffman only", [](const std::string& s) { return with_zlib(s, 6, Z_HUFFMAN_ONLY); }},
      {"zlib run lengths", [](const std::string& s) { return with_zlib(s, 9, Z_RLE); }},
  };
  // The text and random inputs are large enough to span many deflate blocks.
  const std::string text = log_text(1200000, 1);
  const std::string random = random_bytes(300000, 2);
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } inputs[] = {
      {"text in uneven pieces", {text.substr(0, 700000), text.substr(700000, 1), text.substr(700001)}},
      {"random, then text", {random, text.substr(0, 5000), random.substr(0, 77)}},
      {"one byte each", {"a", "b", "c"}},
      {"an empty piece between", {text.substr(0, 3000), "", text.substr(3000, 9000)}},
      {"runs and a skewed alphabet", {std::string(400000, 'a'), random_bytes(200000, 3, 7), std::string(3, '\0')}},
  };
  for (const auto& c : compressors) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(c.name) + ", " + in.name);
      std::string joined, whole;
      for (std::size_t i = 0; i < in.pieces.size(); ++i) {
        std::string piece = c.compress(in.pieces[i]);
        const auto end = find_deflate_end(piece);
        ASSERT_TRUE(end.has_value());
        // end_bit rounded up to whole bytes must equal the piece size, so only padding bits follow
        // the stream. For example, end_bit 8001 gives (8001 + 7) / 8 = 1001 bytes.
        EXPECT_EQ((end->end_bit + 7) / 8, piece.size());
        EXPECT_LT(end->final_header_bit, end->end_bit);
        // The bit at final_header_bit, counted from the least significant bit of its byte as
        // deflate packs bits, must be set.
        EXPECT_NE(static_cast<unsigned char>(piece[end->final_header_bit / 8]) & (1u << (end->final_header_bit % 8)), 0u);
        // Only pieces before the last are made joinable; the last piece keeps its final flag so
        // the joined stream ends.
        if (i + 1 < in.pieces.size()) {
          ASSERT_TRUE(make_joinable(piece));
          // Every joinable piece ends in the same four bytes.
          EXPECT_EQ(piece.substr(piece.size() - 4), std::string("\0\0\xff\xff", 4));
        }
        joined += piece;
        whole += in.pieces[i];
      }
      const auto out = inflate_all(joined);
      ASSERT_TRUE(out.has_value());
      // The comparison is done with == inside EXPECT_TRUE, so a mismatch does not print megabytes
      // of data.
      EXPECT_TRUE(*out == whole);
    }
  }
}

TEST(DeflateBlocks, AnythingButOneWholeStreamIsRefusedAndLeftAlone) {
  const std::string good = with_libdeflate(log_text(100000, 4), 6);
  ASSERT_TRUE(find_deflate_end(good).has_value());
  std::string unfinished = with_libdeflate("first", 6);
  ASSERT_TRUE(make_joinable(unfinished));  // its final flag is cleared: it no longer ends
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"cut short by a byte", good.substr(0, good.size() - 1)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"a byte after the end", good + "x"},
      {"two streams", good + good},
      {"reserved block type", std::string("\x07", 1)},
      {"stored length that does not match its complement", std::string("\x01\x05\x00\x00\x00hello", 10)},
      {"stored block longer than the data", std::string("\x01\x05\x00\xfa\xff" "hel", 8)},
      {"a stream without its final block", unfinished},
      {"random bytes", random_bytes(5000, 5)},
      {"more random bytes", random_bytes(64, 6)},
  };
  // Both calls must refuse each case, and on refusal make_joinable must leave the copy unchanged
  // byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_deflate_end(c.data).has_value());
    std::string copy = c.data;
    EXPECT_FALSE(make_joinable(copy));
    EXPECT_EQ(copy, c.data);
  }
}
