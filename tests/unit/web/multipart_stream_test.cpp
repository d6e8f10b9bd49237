// MultipartStream must read every body exactly as MultipartParser::parse reads it whole,
// wherever the bytes happen to be split as they arrive.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "web/multipart_parser.hpp"

using quarn::web::MultipartParser;
using quarn::web::MultipartReceiver;
using quarn::web::MultipartResult;
using quarn::web::MultipartStream;
using namespace std::string_literals;

namespace {

// Holds one file as the stream delivered it; ended is set only when end_file arrives.
struct Received {
  std::optional<std::string> name;
  std::string filename, content_type, data;
  bool ended = false;
};

// Rebuilds the files from the stream's callbacks so they can be compared with what parse returns.
class Collector : public MultipartReceiver {
 public:
  void begin_file(const std::optional<std::string>& name, const std::string& filename,
                  const std::string& content_type) override {
    files.push_back({name, filename, content_type, "", false});
  }
  // Data must come after begin_file and never in an empty piece; largest_piece records the biggest
  // piece for the large-content test.
  void file_data(std::string_view bytes) override {
    ASSERT_FALSE(files.empty());
    ASSERT_FALSE(bytes.empty());
    largest_piece = std::max(largest_piece, bytes.size());
    files.back().data.append(bytes);
  }
  void end_file() override { files.back().ended = true; }
  std::vector<Received> files;
  std::size_t largest_piece = 0;
};

struct StreamOutcome {
  std::string error;
  std::map<std::string, std::string> fields;
  std::vector<Received> files;
  std::size_t largest_piece = 0;
};

// Feeds `body` in pieces of `chunk` bytes the way the request reader does: what the stream
// leaves is kept at the front of a bounded buffer and offered again with the next bytes.
StreamOutcome stream(const std::string& body, const std::string& content_type, std::size_t chunk,
                     std::size_t capacity) {
  Collector collector;
  MultipartStream s(content_type, collector);
  // Raising the capacity to hold_bytes makes a capacity of 0 mean the smallest buffer the stream
  // can work with.
  capacity = std::max(capacity, s.hold_bytes());
  std::string buffer;
  std::size_t offered = 0;
  while (offered < body.size()) {
    // At most chunk bytes are taken, and never more than the room left in the buffer, as with a
    // bounded socket read.
    const std::size_t n = std::min({chunk, body.size() - offered, capacity - buffer.size()});
    // If the buffer is full and the stream took none of it, n is 0; without the break the loop
    // would never end.
    EXPECT_GT(n, 0u) << "the stream holds a full buffer without taking any of it";
    if (n == 0) break;
    buffer.append(body, offered, n);
    offered += n;
    const bool at_end = offered == body.size();
    // feed returns how many bytes it consumed from the front; the rest stays in front and is
    // offered again with the next bytes. at_end tells the stream that no more bytes follow.
    buffer.erase(0, s.feed(buffer, at_end));
    if (at_end) {
      EXPECT_TRUE(buffer.empty());
    }
  }
  // An empty body never enters the loop, so one final empty feed lets the stream report that the
  // body is empty.
  if (body.empty()) s.feed("", true);
  StreamOutcome out{s.error(), s.fields(), collector.files, collector.largest_piece};
  // Exactly one of the two must hold: a finished stream with no error, or an error without
  // finishing.
  EXPECT_TRUE(s.finished() != !out.error.empty()) << "finished and refused at once, or neither";
  return out;
}

void expect_same_as_parse(const std::string& body, const std::string& content_type,
                          const std::string& label) {
  const MultipartResult whole = MultipartParser::parse(body, content_type);
  // A size of 1 splits the body at every byte, and body.size() + 1 offers it in one piece.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                            std::size_t{70000}, body.size() + 1}) {
    // Byte-sized pieces of a large body cost a rescan of the held bytes each; a few sizes do.
    if (chunk < 64 && body.size() > 4096) continue;
    // A capacity of 0 forces the smallest hold, and 1 MiB leaves plenty of room.
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1} << 20}) {
      const StreamOutcome got = stream(body, content_type, chunk, capacity);
      const std::string where = label + " (pieces of " + std::to_string(chunk) + ")";
      // The error text must match parse word for word; on an error nothing else is compared.
      ASSERT_EQ(got.error, whole.error) << where;
      if (!whole.error.empty()) continue;
      EXPECT_EQ(got.fields, whole.fields) << where;
      ASSERT_EQ(got.files.size(), whole.files.size()) << where;
      for (std::size_t i = 0; i < got.files.size(); ++i) {
        EXPECT_EQ(got.files[i].name, whole.files[i].name) << where;
        EXPECT_EQ(got.files[i].filename, whole.files[i].filename) << where;
        EXPECT_EQ(got.files[i].content_type, whole.files[i].content_type) << where;
        EXPECT_EQ(got.files[i].data, std::string(whole.files[i].data)) << where;
        // Each file must have been closed by end_file, not just filled.
        EXPECT_TRUE(got.files[i].ended) << where;
      }
    }
  }
}

const std::string CT = "multipart/form-data; boundary=b";
const std::string FILE_HEAD = "Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"";

}  // namespace

TEST(MultipartStream, ReadsEveryBodyAsTheWholeBodyParserDoes) {
  const std::string big_name(MultipartParser::MAX_PART_HEADER_BYTES, 'n');
  // Leaves room for the Content-Disposition text, so the header stays just under the limit.
  const std::string fits(MultipartParser::MAX_PART_HEADER_BYTES - 60, 'n');
  struct Case {
    const char* label;
    std::string content_type, body;
  } cases[] = {
      {"two files and a field", "multipart/form-data; boundary=XyZ",
       "preamble\r\n--XyZ\r\n" + FILE_HEAD +
           "\r\nContent-Type: text/plain\r\n\r\nalpha\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"category\"\r\n\r\nlogs\r\n--XyZ\r\n"
           "content-disposition: form-data; name=\"file\"; "
           "filename=\"dir/b.bin\"\r\n\r\nbe\x00ta\n\n\r\n--XyZ--\r\n"
           "epilogue --XyZ\r\n"s},
      {"lf line ends", CT, "--b\n" + FILE_HEAD + "\n\nline\n\n\n--b--\n"},
      {"content that ends in CR", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\nx\r--b--"},
      {"empty content", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\n\r\n--b--"},
      {"content of a lone line end", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\n\n--b--"},
      {"boundary-like text in content", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\n-b -\r\n--c\r\n--b--"},
      {"padding after a delimiter", CT, "--b \t \r\n" + FILE_HEAD + "\r\n\r\nq\r\n--b--"},
      {"padding longer than a header", CT,
       "--b" + std::string(40000, ' ') + "\r\n" + FILE_HEAD + "\r\n\r\nq\r\n--b--"},
      {"padding longer than a header, then text", CT, "--b" + std::string(40000, '\t') + "x\r\n--b--"},
      {"padding longer than a header, cut", CT, "--b" + std::string(40000, ' ')},
      {"part without headers", CT, "--b\r\n\r\nx\r\n--b--"},
      {"part without any name", CT, "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"field repeated", CT,
       "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"k\"\r\n\r\n2\r\n--b--"},
      {"closing right after the first delimiter", CT, "--b--b--"},
      {"closing delimiter only", CT, "--b--\r\n"},
      {"dash then text", CT, "--b-x\r\n--b--"},
      {"dash at the end", CT, "--b-"},
      {"delimiter at the end", CT, "--b"},
      {"delimiter and CR at the end", CT, "--b\r"},
      {"CR then text", CT, "--b\rx"},
      {"text after a delimiter", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\nx--by\r\n--b--"},
      {"no closing delimiter", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\nabc\r\n--b\r\n"},
      {"cut in the content", CT, "--b\r\n" + FILE_HEAD + "\r\n\r\nabcdef"},
      {"cut in a part header", CT, "--b\r\nContent-Disposition: form-data; name=\"file\"; filen"},
      {"part header without its blank line", CT,
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n--b--\r\n"},
      {"part header too large", CT,
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + big_name +
           "\"\r\n\r\nx\r\n--b--\r\n"},
      {"part header too large, cut", CT, "--b\r\nX: " + big_name + big_name},
      {"part header just under the limit", CT,
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + fits + "\"\r\n\r\nx\r\n--b--"},
      {"blank line beyond the header limit", CT, "--b\r\nX: " + big_name + "\r\n\r\nx\r\n--b--"},
      {"field too large for a header", CT, "--b\r\nX-Long: " + std::string(1 << 17, 'h') + "\r\n--b--\r\n"},
      {"empty body", CT, ""},
      {"boundary never appears", CT, "no delimiter here at all"},
      {"no boundary parameter", "multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
  };
  // The cases aim at split points: a delimiter, dash or CR at the very end, and 40000 bytes of
  // padding, more than the header limit, which must not be counted as a header. Headers on either
  // side of the limit are included as well.
  for (const Case& c : cases) expect_same_as_parse(c.body, c.content_type, c.label);
}

// Bodies made of the pieces that matter to the grammar, in random order (a fixed seed, so a
// failure can be replayed).
TEST(MultipartStream, RandomBodiesReadAsTheWholeBodyParserReadsThem) {
  const std::vector<std::string> pieces = {
      "--b",      "--b--", "\r\n",   "\n", "\r",      "-",
      " ",        "x",     "--",     "b",  FILE_HEAD, "Content-Disposition: form-data; name=\"k\"",
      "\r\n\r\n", "\n\n",  "payload"};
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds start inside a file part, so content-level pieces are exercised too; even rounds
    // start from an empty body.
    std::string body = round % 2 ? "--b\r\n" + FILE_HEAD + "\r\n\r\n" : "";
    // Each round appends 1 to 14 pieces.
    const int count = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < count; ++i) body += pieces[rng() % pieces.size()];
    expect_same_as_parse(body, CT, "random body " + std::to_string(round));
    // The first fatal mismatch stops the test instead of repeating it over the remaining rounds.
    if (HasFatalFailure()) return;
  }
}

// A large file arrives in pieces as large as the buffer allows, not byte by byte, and the
// stream never needs more than its hold to make progress.
TEST(MultipartStream, LargeContentFlowsInLargePieces) {
  const std::string payload(5u << 20, 'a');
  const std::string body = "--bnd\r\n" + FILE_HEAD + "\r\n\r\n" + payload + "\r\n--bnd--\r\n";
  // Pieces and buffer are both 1 MiB, so each feed can pass on nearly a full buffer.
  const StreamOutcome got = stream(body, "multipart/form-data; boundary=bnd", 1u << 20, 1u << 20);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].data.size(), payload.size());
  // One piece over 1 MiB less 64 bytes shows that a full buffer was passed on with at most 64
  // bytes held back.
  EXPECT_GT(got.largest_piece, (1u << 20) - 64);
}

TEST(MultipartStream, OversizedFieldIsRefused) {
  // One byte over MAX_FIELD_BYTES must be refused as a whole, with no field returned.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n" +
                           std::string(MultipartStream::MAX_FIELD_BYTES + 1, 'v') + "\r\n--b--";
  const StreamOutcome got = stream(body, CT, 1u << 16, 1u << 20);
  EXPECT_NE(got.error.find("form field is larger"), std::string::npos) << got.error;
  EXPECT_TRUE(got.fields.empty());
}
