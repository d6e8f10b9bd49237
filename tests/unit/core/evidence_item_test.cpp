/*
 * Tests EvidenceItem, which gathers a file's name, absolute path, size, times, media type and
 * category, adds digests when compute_integrity is called, and renders everything as a JSON record
 * with keys in a fixed order. Files are created in a temporary folder with modification times set
 * through utimensat, so the time fields can be compared exactly. A missing or unreadable path does
 * not throw: it leaves fields empty or puts error text in the record. It also checks
 * ChainOfCustodyEntry records, the timestamp helpers and the category list.
 */
#include "core/evidence_item.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../form_check.hpp"

namespace fs = std::filesystem;
using quarn::core::ChainOfCustodyEntry;
using quarn::core::EvidenceItem;

using quarn::testing::like;

namespace {

// Creates a unique folder with mkdtemp and removes it, with everything in it, on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-core-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Flags 0 make utimensat set both access and modification time to the same value, following
// symlinks.
void set_mtime(const fs::path& p, long sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Returns keys in iteration order, which the tests use to check the record's key order.
std::vector<std::string> keys(const quarn::base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(EvidenceItem, EvidenceIdsAreZeroFilledToSixDigits) {
  // Numbers are zero-filled to six digits, and a seven-digit number is kept whole.
  const std::pair<int, const char*> cases[] = {{1, "EVD-000001"}, {7, "EVD-000007"}, {42, "EVD-000042"},
                                               {999999, "EVD-999999"}, {1234567, "EVD-1234567"}};
  // A nonexistent path is enough here, since the id depends only on the number.
  for (auto [n, id] : cases) EXPECT_EQ(EvidenceItem("/nonexistent/x", n).evidence_id, id);
}

TEST(EvidenceItem, RecordFormKeysAndValues) {
  TempDir t;
  fs::path f = t.path / "auth.log";
  write(f, "hello");
  set_mtime(f, 1000000000, 0);  // 2001-09-09T01:46:40 UTC
  EvidenceItem item(f.string(), 3, "logs");
  // Digests are filled only by compute_integrity; without it the hash fields stay empty, as the
  // missing-path test shows.
  item.compute_integrity();
  item.notes = "n";
  auto d = item.to_dict();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"evidence_id", "original_filename", "source_path", "file_size_bytes",
                                                "file_size_human", "mime_type", "category", "md5", "sha256",
                                                "collection_timestamp", "file_created", "file_modified",
                                                "file_accessed", "notes"}));
  EXPECT_EQ(d["evidence_id"], "EVD-000003");
  EXPECT_EQ(d["original_filename"], "auth.log");
  EXPECT_EQ(d["source_path"], f.string());
  EXPECT_EQ(d["file_size_bytes"], 5);
  // The human-readable size uses two decimals even for plain bytes.
  EXPECT_EQ(d["file_size_human"], "5.00 B");
  EXPECT_EQ(d["mime_type"], "text/plain");
  EXPECT_EQ(d["category"], "logs");
  EXPECT_EQ(d["md5"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(d["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(d["file_modified"], "2001-09-09T01:46:40+00:00");
  EXPECT_EQ(d["file_accessed"], "2001-09-09T01:46:40+00:00");
  // The creation time depends on what the file system reports, so only its shape is checked, with
  // or without a fraction.
  const std::string created = d["file_created"].get<std::string>();
  EXPECT_TRUE(like(created, "9999-99-99T99:99:99+00:00") || like(created, "9999-99-99T99:99:99.999999+00:00"));
  EXPECT_TRUE(like(d["collection_timestamp"].get<std::string>(), "9999-99-99T99:99:99.999999Z"));
  EXPECT_EQ(d["notes"], "n");
}

TEST(EvidenceItem, FractionalFileTimeCarriesMicroseconds) {
  TempDir t;
  fs::path f = t.path / "a.bin";
  write(f, "");
  set_mtime(f, 1000000000, 120000);  // 120 microseconds, nanoseconds below them dropped
  // 120000 ns is 120 microseconds, shown as the six-digit fraction .000120.
  EXPECT_EQ(EvidenceItem(f.string(), 1).modified_time, "2001-09-09T01:46:40.000120+00:00");
}

// A missing path leaves size 0 and empty times, but the media type still comes from the file name
// and the category defaults to general.
TEST(EvidenceItem, MissingPathGivesEmptyStatusAndNameBasedType) {
  EvidenceItem item("/nonexistent/dir/report.pdf", 1);
  EXPECT_EQ(item.file_size, 0u);
  EXPECT_EQ(item.created_time, "");
  EXPECT_EQ(item.modified_time, "");
  EXPECT_EQ(item.accessed_time, "");
  EXPECT_EQ(item.mime_type, "application/pdf");
  EXPECT_EQ(item.category, "general");
  EXPECT_EQ(item.hashes.md5, "");
  EXPECT_EQ(item.to_dict()["sha256"], "");
}

TEST(EvidenceItem, MediaTypeIgnoresCaseAndLooksThroughCompression) {
  EXPECT_EQ(EvidenceItem("/x/report.PDF", 1).mime_type, EvidenceItem("/x/report.pdf", 1).mime_type);
  // The .gz is looked through, so the type comes from the inner .tar.
  EXPECT_EQ(EvidenceItem("/x/a.tar.gz", 1).mime_type, "application/x-tar");
  EXPECT_EQ(EvidenceItem("/x/noextension", 1).mime_type, "application/octet-stream");
}

TEST(EvidenceItem, RelativePathIsMadeAbsolute) {
  // The path is made absolute against the current folder, and .. is removed from the path text
  // alone.
  EvidenceItem item("some/rel/../file.txt", 1);
  EXPECT_EQ(item.source_path, (fs::current_path() / "some/file.txt").string());
  EXPECT_EQ(item.original_filename, "file.txt");
}

TEST(EvidenceItem, UnreadableFileKeepsErrorTextsInRecord) {
  TempDir t;  // a folder opens but cannot be read as a file
  EvidenceItem item(t.path.string(), 1);
  item.compute_integrity();
  // The error text has the errno-style form with the number and the quoted path, and it stands in
  // both hash fields.
  std::string expected = "ERROR: [Errno 21] Is a directory: '" + t.path.string() + "'";
  EXPECT_EQ(item.to_dict()["md5"], expected);
  EXPECT_EQ(item.to_dict()["sha256"], expected);
}

TEST(ChainOfCustodyEntry, RecordForm) {
  // Omitting the evidence ids renders as ALL; a list is joined with a comma and a space.
  ChainOfCustodyEntry two("EVIDENCE_COLLECTED", "Jane", "text", {"EVD-000001", "EVD-000002"});
  ChainOfCustodyEntry none("PACKAGE_CREATED", "Jane", "text");
  auto d = two.to_dict();
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"entry_id", "timestamp", "action", "handler", "description", "evidence_ids"}));
  EXPECT_EQ(d["evidence_ids"], "EVD-000001, EVD-000002");
  EXPECT_EQ(none.to_dict()["evidence_ids"], "ALL");
  EXPECT_TRUE(like(two.entry_id, "FFFFFFFF"));
  // Two entries made one after the other get different ids.
  EXPECT_NE(two.entry_id, none.entry_id);
  EXPECT_EQ(d["action"], "EVIDENCE_COLLECTED");
  EXPECT_EQ(d["handler"], "Jane");
}

TEST(Timestamps, Forms) {
  EXPECT_TRUE(like(quarn::core::get_timestamp(), "9999-99-99T99:99:99.999999Z"));
  const std::string local = quarn::core::get_local_timestamp();
  ASSERT_GT(local.size(), 20u);
  // The local stamp is a date, a time and a space, then one more token with no spaces.
  EXPECT_TRUE(like(local.substr(0, 20), "9999-99-99 99:99:99 "));
  EXPECT_EQ(local.find(' ', 20), std::string::npos);
  // There are thirteen categories, with logs first and general last.
  EXPECT_EQ(quarn::core::VALID_CATEGORIES.size(), 13u);
  EXPECT_EQ(quarn::core::VALID_CATEGORIES.front(), "logs");
  EXPECT_EQ(quarn::core::VALID_CATEGORIES.back(), "general");
}
