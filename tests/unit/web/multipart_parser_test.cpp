/*
 * Tests MultipartParser::parse, which reads a whole multipart/form-data body, given its
 * Content-Type, into fields, files and an error string. A table of well-formed bodies, written
 * with LF and converted to CR LF when asked, is compared field by field and file by file. A second
 * table of malformed bodies must each give an error and nothing else. Further tests show that file
 * data is a view into the body, that a file part without a name has no name, and that a large body
 * reports its scanned ranges through a callback and still finds a late delimiter.
 */
#include "web/multipart_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarn::web::MultipartParser;
using quarn::web::MultipartResult;

namespace {

// Each LF becomes CR LF, so table bodies must contain no CR of their own; a CR LF already present
// would become CR CR LF.
std::string lf_to_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

struct ExpectedFile {
  std::string name, filename, data, content_type;
};

// A single table row is checked against both line ends: crlf converts the body, and it also
// converts the expected field values and file data.
struct Case {
  const char* label;
  std::string content_type;
  std::string body;  // written with LF line ends
  bool crlf;         // convert the body's line ends to CR LF first
  std::map<std::string, std::string> fields;
  std::vector<ExpectedFile> files;
};

using namespace std::string_literals;

// The s suffix keeps the NUL inside "be\x00ta"; a plain literal would end there. The preamble and
// everything after "--XyZ--" are ignored, including the delimiter-like line in the epilogue. The
// third part's lower-case header name must still be recognised.
const std::string TWO_FILES =
    "preamble text\n"
    "--XyZ\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\n"
    "Content-Type: text/plain\n"
    "\n"
    "alpha\n"
    "--XyZ\n"
    "Content-Disposition: form-data; name=\"category\"\n"
    "\n"
    "logs\n"
    "--XyZ\n"
    "content-disposition: form-data; name=\"file\"; filename=\"dir/b.bin\"\n"
    "\n"
    "be\x00ta\n\n"
    "--XyZ--\n"
    "epilogue --XyZ\nContent-Disposition: form-data; name=\"late\"\n\nignored\n"s;

std::vector<Case> cases() {
  const std::string& two_files = TWO_FILES;
  // Only the last line end before a delimiter is removed, so "be\0ta\n\n" keeps one LF. A part
  // without Content-Type gets application/octet-stream.
  std::vector<ExpectedFile> two_expected = {{"file", "a.txt", "alpha", "text/plain"},
                                            {"file", "dir/b.bin", "be\x00ta\n"s, "application/octet-stream"}};
  // Some cases are less obvious than their labels. An empty file name makes the part a field with
  // an empty value. A filename is cut at ";" even inside quotes. A part with only filename* has no
  // plain filename, so it is read as the field "f".
  return {
      {"crlf two files and a field", "multipart/form-data; boundary=XyZ", two_files, true, {{"category", "logs"}}, two_expected},
      {"lf only", "multipart/form-data; boundary=XyZ", two_files, false, {{"category", "logs"}}, two_expected},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", two_files, true, {{"category", "logs"}}, two_expected},
      {"boundary not first parameter", "multipart/form-data ; charset=utf-8 ;  boundary=XyZ ", two_files, true,
       {{"category", "logs"}}, two_expected},
      {"empty file name is a field", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\n\n\n--b--\n", true, {{"file", ""}}, {}},
      {"part without name or file name ignored", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data\n\nx\n--b--\n", true, {}, {}},
      {"later field replaces earlier", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"k\"\n\n1\n--b\nContent-Disposition: form-data; name=\"k\"\n\n2\n--b--\n",
       true, {{"k", "2"}}, {}},
      {"padding after a delimiter", "multipart/form-data; boundary=b",
       "--b \t\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\n\nq\n--b--", true, {},
       {{"f", "x", "q", "application/octet-stream"}}},
      {"closing delimiter only", "multipart/form-data; boundary=b", "--b--\n", true, {}, {}},
      {"part without headers ignored", "multipart/form-data; boundary=b", "--b\n\nx\n--b--", true, {}, {}},
      {"only one line end trimmed", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\n\nline\n\n\n--b--", true, {},
       {{"f", "x", "line\n\n", "application/octet-stream"}}},
      {"filename with semicolon is cut", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"f\"; filename=\"a;b.txt\"\n\nz\n--b--", true, {},
       {{"f", "a", "z", "application/octet-stream"}}},
      {"extended filename not read", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''x.txt\n\nz\n--b--", true, {{"f", "z"}}, {}},
      {"invalid utf-8 field replaced", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"t\"\n\n\xff" "ok\n--b--", true, {{"t", "\xEF\xBF\xBDok"}}, {}},
  };
}

// Expected values are written with LF line ends, like the bodies.
void expect_case(const Case& c) {
  // Converting the expected values with the body lets one row serve both line ends; "line\n\n"
  // becomes "line\r\n\r\n".
  auto conv = [&](const std::string& s) { return c.crlf ? lf_to_crlf(s) : s; };
  std::string body = conv(c.body);
  MultipartResult r = MultipartParser::parse(body, c.content_type);
  EXPECT_EQ(r.error, "") << c.label;
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : c.fields) fields[k] = conv(v);
  EXPECT_EQ(r.fields, fields) << c.label;
  // An ASSERT here returns only from expect_case, so a failing row does not stop the rows after
  // it.
  ASSERT_EQ(r.files.size(), c.files.size()) << c.label;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    ASSERT_TRUE(r.files[i].name.has_value()) << c.label;
    EXPECT_EQ(*r.files[i].name, c.files[i].name) << c.label;
    EXPECT_EQ(r.files[i].filename, c.files[i].filename) << c.label;
    // The file data is a view, turned into a string for comparison.
    EXPECT_EQ(std::string(r.files[i].data), conv(c.files[i].data)) << c.label;
    EXPECT_EQ(r.files[i].content_type, c.files[i].content_type) << c.label;
  }
}

}  // namespace

TEST(MultipartParser, Table) {
  for (const Case& c : cases()) expect_case(c);
}

// Bodies that are not well formed are refused whole: no field and no file comes back, so a
// transfer cut short never yields a shortened file.
TEST(MultipartParser, MalformedBodiesAreRefused) {
  // This part has no delimiter after its content; the cases build cut-short bodies from it.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n0123456789";
  const std::string whole = part + "\r\n--b--\r\n";
  // This name alone fills the header limit, so the full header, with the text around the name, is
  // over it.
  const std::string big_name(MultipartParser::MAX_PART_HEADER_BYTES, 'n');
  struct Case {
    const char* label;
    std::string content_type, body, error_contains;
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", whole, "no boundary parameter"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", whole, "no boundary parameter"},
      {"empty body", "multipart/form-data; boundary=b", "", "empty"},
      {"boundary never appears", "multipart/form-data; boundary=zz", whole, "does not occur"},
      {"cut inside the content", "multipart/form-data; boundary=b", part, "cut short"},
      {"cut inside the closing delimiter", "multipart/form-data; boundary=b", part + "\r\n--b-", "cut short"},
      {"cut right after a delimiter", "multipart/form-data; boundary=b", part + "\r\n--b", "cut short"},
      {"cut after a delimiter's CR", "multipart/form-data; boundary=b", part + "\r\n--b\r", "cut short"},
      {"no closing delimiter after a whole part", "multipart/form-data; boundary=b", part + "\r\n--b\r\n",
       "cut short"},
      {"cut inside the part header", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filen", "cut short"},
      {"part header without its blank line", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n--b--\r\n", "does not end with a blank line"},
      {"part header too large", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + big_name + "\"\r\n\r\nx\r\n--b--\r\n",
       "header is larger than 16384 bytes"},
      {"one megabyte part header without an end", "multipart/form-data; boundary=b",
       "--b\r\nX-Long: " + std::string(1 << 20, 'h') + "\r\n--b--\r\n", "header is larger than 16384 bytes"},
      {"text after a delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx--by\r\n--b--\r\n", "followed by other text"},
  };
  // Every malformed body must give an error containing the expected words and no field or file at
  // all, not even the parts read before the fault.
  for (const Case& c : cases) {
    MultipartResult r = MultipartParser::parse(c.body, c.content_type);
    EXPECT_NE(r.error.find(c.error_contains), std::string::npos) << c.label << ": " << r.error;
    EXPECT_TRUE(r.files.empty()) << c.label;
    EXPECT_TRUE(r.fields.empty()) << c.label;
  }
  // The same part, closed, is read; a header just under the limit is accepted.
  MultipartResult ok = MultipartParser::parse(whole, "multipart/form-data; boundary=b");
  ASSERT_EQ(ok.error, "");
  ASSERT_EQ(ok.files.size(), 1u);
  EXPECT_EQ(std::string(ok.files[0].data), "0123456789");
  const std::string prefix = "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"";
  // After "--b", the prefix, these bytes and the closing quote make exactly MAX_PART_HEADER_BYTES
  // bytes before the blank line, and that must be accepted.
  const std::string fits(MultipartParser::MAX_PART_HEADER_BYTES - prefix.size() - 1, 'n');
  MultipartResult at_limit = MultipartParser::parse("--b" + prefix + fits + "\"\r\n\r\nx\r\n--b--",
                                                    "multipart/form-data; boundary=b");
  ASSERT_EQ(at_limit.error, "");
  ASSERT_EQ(at_limit.files.size(), 1u);
  EXPECT_EQ(at_limit.files[0].filename, fits);
}

TEST(MultipartParser, FileWithoutNameHasNoName) {
  // With a filename but no name, the part is still a file, unlike a part with neither, which is
  // dropped.
  std::string body = "--b\r\nContent-Disposition: form-data; filename=\"x.bin\"\r\n\r\nq\r\n--b--\r\n";
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=b");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_FALSE(r.files[0].name.has_value());
  EXPECT_EQ(std::string(r.files[0].data), "q");
}

// The file bytes are not copied: the data lies inside the body's buffer, so the body must outlive
// the result and stay unchanged.
TEST(MultipartParser, FileDataIsViewIntoBody) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\npayload\r\n--b--";
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=b");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_GE(r.files[0].data.data(), body.data());
  EXPECT_LE(r.files[0].data.data() + r.files[0].data.size(), body.data() + body.size());
}

TEST(MultipartParser, LargeBodyReportsScannedWindowsAndFindsLateDelimiter) {
  // The payload is 20 MiB, so the delimiters after it are found only after a long scan.
  std::string payload(20u << 20, 'a');
  std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" + payload +
                     "\r\n--bnd\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nlogs\r\n--bnd--\r\n";
  std::size_t scanned_bytes = 0;
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=bnd",
                                             [&](std::size_t b, std::size_t e) {
                                               // Each reported window is a non-empty range [b, e)
                                               // inside the body; an ASSERT here returns only from
                                               // the lambda.
                                               ASSERT_LT(b, e);
                                               ASSERT_LE(e, body.size());
                                               scanned_bytes += e - b;
                                             });
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].data.size(), payload.size());
  EXPECT_EQ(r.fields.at("category"), "logs");
  // More than 8 MiB must be reported in all, so the callback sees the scan across much of the
  // payload, not just its edges.
  EXPECT_GT(scanned_bytes, 8u << 20);
}
