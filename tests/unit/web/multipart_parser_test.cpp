#include "web/multipart_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarn::web::MultipartParser;
using quarn::web::MultipartResult;

namespace {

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

struct Case {
  const char* label;
  std::string content_type;
  std::string body;  // written with LF line ends
  bool crlf;         // convert the body's line ends to CR LF first
  std::map<std::string, std::string> fields;
  std::vector<ExpectedFile> files;
};

using namespace std::string_literals;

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
  std::vector<ExpectedFile> two_expected = {{"file", "a.txt", "alpha", "text/plain"},
                                            {"file", "dir/b.bin", "be\x00ta\n"s, "application/octet-stream"}};
  return {
      {"crlf two files and a field", "multipart/form-data; boundary=XyZ", two_files, true, {{"category", "logs"}}, two_expected},
      {"lf only", "multipart/form-data; boundary=XyZ", two_files, false, {{"category", "logs"}}, two_expected},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", two_files, true, {{"category", "logs"}}, two_expected},
      {"boundary not first parameter", "multipart/form-data ; charset=utf-8 ;  boundary=XyZ ", two_files, true,
       {{"category", "logs"}}, two_expected},
      {"no boundary", "multipart/form-data", two_files, true, {}, {}},
      {"empty boundary", "multipart/form-data; boundary=\"\"", two_files, true, {}, {}},
      {"empty file name is a field", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\n\n\n--b--\n", true, {{"file", ""}}, {}},
      {"part without name or file name ignored", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data\n\nx\n--b--\n", true, {}, {}},
      {"part without separator skipped", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"a\"\n--b\nContent-Disposition: form-data; name=\"c\"\n\nd\n--b--", true,
       {{"c", "d"}}, {}},
      {"later field replaces earlier", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"k\"\n\n1\n--b\nContent-Disposition: form-data; name=\"k\"\n\n2\n--b--\n",
       true, {{"k", "2"}}, {}},
      {"no closing delimiter keeps trailing text", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\n\ndata\nmore", true, {},
       {{"f", "x", "data\nmore", "application/octet-stream"}}},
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
  auto conv = [&](const std::string& s) { return c.crlf ? lf_to_crlf(s) : s; };
  std::string body = conv(c.body);
  MultipartResult r = MultipartParser::parse(body, c.content_type);
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : c.fields) fields[k] = conv(v);
  EXPECT_EQ(r.fields, fields) << c.label;
  ASSERT_EQ(r.files.size(), c.files.size()) << c.label;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    ASSERT_TRUE(r.files[i].name.has_value()) << c.label;
    EXPECT_EQ(*r.files[i].name, c.files[i].name) << c.label;
    EXPECT_EQ(r.files[i].filename, c.files[i].filename) << c.label;
    EXPECT_EQ(std::string(r.files[i].data), conv(c.files[i].data)) << c.label;
    EXPECT_EQ(r.files[i].content_type, c.files[i].content_type) << c.label;
  }
}

}  // namespace

TEST(MultipartParser, Table) {
  for (const Case& c : cases()) expect_case(c);
}

TEST(MultipartParser, FileWithoutNameHasNoName) {
  std::string body = "--b\r\nContent-Disposition: form-data; filename=\"x.bin\"\r\n\r\nq\r\n--b--\r\n";
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=b");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_FALSE(r.files[0].name.has_value());
  EXPECT_EQ(std::string(r.files[0].data), "q");
}

TEST(MultipartParser, FileDataIsViewIntoBody) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\npayload\r\n--b--";
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=b");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_GE(r.files[0].data.data(), body.data());
  EXPECT_LE(r.files[0].data.data() + r.files[0].data.size(), body.data() + body.size());
}

TEST(MultipartParser, LargeBodyReportsScannedWindowsAndFindsLateDelimiter) {
  std::string payload(20u << 20, 'a');
  std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" + payload +
                     "\r\n--bnd\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nlogs\r\n--bnd--\r\n";
  std::size_t scanned_bytes = 0;
  MultipartResult r = MultipartParser::parse(body, "multipart/form-data; boundary=bnd",
                                             [&](std::size_t b, std::size_t e) {
                                               ASSERT_LT(b, e);
                                               ASSERT_LE(e, body.size());
                                               scanned_bytes += e - b;
                                             });
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].data.size(), payload.size());
  EXPECT_EQ(r.fields.at("category"), "logs");
  EXPECT_GT(scanned_bytes, 8u << 20);
}
