/*
 * Tests EvidencePackager from construction to a sealed ZIP: collection of single files, folder
 * walks and uploads, evidence numbering, and the recording of missing, vanished, changed and
 * refused sources. A full run checks the ZIP layout, the checksum list, the README, the sidecar
 * hash file, the custody log and the console summary. Other runs cover unsafe categories, name
 * clashes and fatal folder errors. The name helpers are tested as plain functions, and one test
 * shows that worker counts and indicator store limits leave the package's bytes unchanged. The
 * fixture makes a fresh temporary tree whose files get fixed times, and generate captures standard
 * output around generate_package.
 */
#include "packager/evidence_packager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/ordered_work.hpp"
#include "base/unicode.hpp"
#include "core/hashing.hpp"
#include "core/zip_reader.hpp"
#include "core/zip_writer.hpp"
#include "selectors/selector_engine.hpp"
#include "ui/console.hpp"
#include "../form_check.hpp"

namespace fs = std::filesystem;
using quarn::packager::CaseOptions;
using quarn::packager::EvidencePackager;

using quarn::testing::like;

namespace {

// Every file the fixture writes gets this time by default, so a ZIP entry's time can be compared
// exactly with the source's time.
constexpr std::time_t T2020 = 1588680000;  // an even second, as ZIP times have two-second steps

// Binary mode keeps the bytes exact for comparing sources, copies and sidecars.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A trailing newline adds no empty last line, so a ten-line file gives ten entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class PackagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quarn::ui::Colors::disable();
    std::string tmpl = (fs::temp_directory_path() / "quarn-pkg-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    src = root / "src";
    // The folder name holds ".zip" so that a sidecar path built by cutting the name at ".zip"
    // would land in the wrong place.
    out = root / "out.zip.d";  // a ".zip" inside the folder name must not confuse the sidecar path
    fs::create_directories(src);
  }
  void TearDown() override { fs::remove_all(root); }

  // Sets both the access and the modification time to mtime; a failed utimensat is reported but
  // the path is still returned.
  fs::path file(const fs::path& rel, const std::string& data, std::time_t mtime = T2020) {
    fs::path p = src / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  }
  CaseOptions options(const std::string& case_number = "2026-IR-001") {
    return {.case_number = case_number, .case_name = "Test Case", .examiner = "Jane Examiner",
            .organization = "Org", .output_dir = out.string()};
  }
  std::vector<std::string> ids(const EvidencePackager& p) {
    std::vector<std::string> v;
    for (const auto& i : p.evidence_items) v.push_back(i.evidence_id + ":" + i.original_filename);
    return v;
  }
  // Sorted file names only; the listing throws if the output folder does not exist.
  std::vector<std::string> out_listing() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(out)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // generate_package with standard output captured.
  std::string generate(EvidencePackager& p, std::string* console = nullptr) {
    ::testing::internal::CaptureStdout();
    std::string zip;
    // The capture is closed before rethrowing, so a later test or capture can start a new one.
    try {
      zip = p.generate_package();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    std::string text = ::testing::internal::GetCapturedStdout();
    if (console) *console = text;
    return zip;
  }

  fs::path root, src, out;
};

}  // namespace

TEST_F(PackagerTest, ConstructorRecordsCreationAndSystemFacts) {
  EvidencePackager p(options());
  // The id is QUARN-, eight decimal digits, a dash and eight upper-case hexadecimal digits.
  EXPECT_TRUE(like(p.package_id, "QUARN-99999999-FFFFFFFF")) << p.package_id;
  ASSERT_EQ(p.chain_of_custody.size(), 1u);
  EXPECT_EQ(p.chain_of_custody[0].action, "PACKAGE_CREATED");
  EXPECT_EQ(p.chain_of_custody[0].handler, "Jane Examiner");
  EXPECT_EQ(p.chain_of_custody[0].description,
            "Evidence package " + p.package_id + " initialized for case 2026-IR-001");
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so system_info keeps its keys in the order they were
  // set.
  for (auto it = p.system_info.begin(); it != p.system_info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "os_version", "architecture", "runtime_version",
                                            "tool_name", "tool_version", "username"}));
  EXPECT_EQ(p.classification, "CONFIDENTIAL");
  EXPECT_EQ(p.output_dir, out.string());
  EXPECT_FALSE(fs::exists(out));  // the constructor writes nothing
}

// Walk order: a folder's files by byte order of name, then its subfolders, so sub/B.txt comes
// before sub/c.txt because 'B' sorts before 'c'.
TEST_F(PackagerTest, DirectoryWalkOrders) {
  file("b.txt", "b");
  file("a.txt", "a");
  file("sub/c.txt", "c");
  file("sub/deeper/d.txt", "d");
  file("sub/B.txt", "B");
  {
    EvidencePackager p(options());
    ::testing::internal::CaptureStdout();
    p.add_evidence_directory(src.string(), "logs");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ids(p), (std::vector<std::string>{"EVD-000001:a.txt", "EVD-000002:b.txt", "EVD-000003:B.txt",
                                                "EVD-000004:c.txt", "EVD-000005:d.txt"}));
    EXPECT_EQ(p.chain_of_custody.back().action, "DIRECTORY_INGESTED");
    EXPECT_EQ(p.chain_of_custody.back().description,
              "Directory '" + src.string() + "' scanned (recursive), 5 files identified");
    // The directory entry names no evidence ids; each file has its own EVIDENCE_COLLECTED entry.
    EXPECT_TRUE(p.chain_of_custody.back().evidence_ids.empty());
    EXPECT_EQ(p.chain_of_custody[1].action, "EVIDENCE_COLLECTED");
    EXPECT_EQ(p.chain_of_custody[1].evidence_ids, std::vector<std::string>{"EVD-000001"});
    // The description shows the first 16 hexadecimal characters of each digest of "a", followed by
    // "...".
    EXPECT_EQ(p.chain_of_custody[1].description,
              "File 'a.txt' collected and hashed | MD5: 0cc175b9c0f1b6a8... | SHA-256: ca978112ca1bbdca...");
    EXPECT_EQ(p.evidence_items[0].category, "logs");
  }
  {
    EvidencePackager p(options());
    ::testing::internal::CaptureStdout();
    // With recursion off, only the two top-level files are taken.
    p.add_evidence_directory(src.string(), "logs", false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ids(p), (std::vector<std::string>{"EVD-000001:a.txt", "EVD-000002:b.txt"}));
    EXPECT_EQ(p.chain_of_custody.back().description,
              "Directory '" + src.string() + "' scanned (non-recursive), 2 files identified");
  }
}

TEST_F(PackagerTest, MissingSourcesAreRecordedAndTakeNoNumber) {
  file("real.txt", "r");
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  p.add_evidence_file((src / "missing.txt").string());
  p.add_evidence_directory((src / "nodir").string());
  p.add_evidence_file((src / "real.txt").string(), "general", "a note");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.errors, (std::vector<std::string>{"File not found: " + (src / "missing.txt").string(),
                                                "Directory not found: " + (src / "nodir").string()}));
  EXPECT_EQ(ids(p), std::vector<std::string>{"EVD-000001:real.txt"});
  EXPECT_EQ(p.evidence_items[0].notes, "a note");
  // The two missing sources take no number, so the counter stops at 1.
  EXPECT_EQ(p.evidence_counter, 1);
  EXPECT_NE(console.find("File not found: " + (src / "missing.txt").string()), std::string::npos);
  // created, two skipped sources, one collected: the custody log names what is missing too
  ASSERT_EQ(p.chain_of_custody.size(), 4u);
  EXPECT_EQ(p.chain_of_custody[1].action, "EVIDENCE_SKIPPED");
  EXPECT_EQ(p.chain_of_custody[1].description, "File not found: " + (src / "missing.txt").string());
  EXPECT_EQ(p.chain_of_custody[2].action, "EVIDENCE_SKIPPED");
  ASSERT_EQ(p.outcome.failed_items.size(), 2u);
  // A missing folder is recorded as a failed item with its own reason, next to the missing file.
  EXPECT_EQ(p.outcome.failed_items[1].reason, "folder not found");
  // Any failed item makes the package incomplete, even when every collected file packages cleanly.
  EXPECT_FALSE(p.package_complete());
}

TEST_F(PackagerTest, NothingToPackageTouchesNoDisk) {
  EvidencePackager p(options());
  std::string console;
  // With no items, generate_package returns an empty path and does not create the output folder.
  EXPECT_EQ(generate(p, &console), "");
  EXPECT_NE(console.find("No evidence items to package!"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PackagerTest, FullPackage) {
  // 300000 copies of one byte compress far below a tenth, which the deflate checks below rely on.
  const std::string big(300000, 'q');
  fs::path a = file("x/auth.log", "first auth log\n");
  // Two days older than the first log, so the test can tell which entry time belongs to which
  // copy.
  fs::path b = file("y/auth.log", "second auth log\n", T2020 - 86400 * 2);
  fs::path c = file("disk.img", big);
  fs::path d = file("top.txt", "top\n");
  ::chmod(a.c_str(), 0640);
  // The case number holds a slash and a space: the file name uses the safe form 2026-IR_001, while
  // README and sidecar keep the text as given.
  EvidencePackager p(options("2026/IR 001"));
  ::testing::internal::CaptureStdout();
  p.add_evidence_file(a.string(), "logs");
  p.add_evidence_file(b.string(), "logs");
  p.add_evidence_file(c.string(), "disk_images");
  p.add_evidence_file(d.string(), "");
  ::testing::internal::GetCapturedStdout();
  const std::string source_a = slurp(a);

  std::string console;
  const std::string zip = generate(p, &console);
  ASSERT_FALSE(zip.empty());
  const fs::path zip_path(zip);
  EXPECT_TRUE(zip_path.is_absolute());
  const std::string package_name = zip_path.stem().string();
  EXPECT_TRUE(like(package_name, "QUARN_2026-IR_001_99999999_999999")) << package_name;
  EXPECT_EQ(zip_path.parent_path(), out);

  // Exactly the ZIP and its sidecar remain.
  EXPECT_EQ(out_listing(), (std::vector<std::string>{package_name + ".sha256", package_name + ".zip"}));

  // ZIP: every name under the package folder, evidence copies with their times and bytes.
  quarn::core::ZipReader r(zip_path);
  std::map<std::string, quarn::core::ZipEntryInfo> by_name;
  for (const auto& e : r.entries()) {
    // rfind at position 0 tests for a prefix: every entry sits under the package folder, and no
    // entry is a bare folder.
    EXPECT_EQ(e.name.rfind(package_name + "/", 0), 0u) << e.name;
    EXPECT_NE(e.name.back(), '/');
    by_name[e.name] = e;
  }
  const std::string pre = package_name + "/";
  // A copy goes under evidence/<category>; the empty category puts EVD-000004 directly in
  // evidence.
  for (const char* n : {"README.txt", "evidence/logs/EVD-000001_auth.log", "evidence/logs/EVD-000002_auth.log",
                        "evidence/disk_images/EVD-000003_disk.img", "evidence/EVD-000004_top.txt"})
    EXPECT_EQ(by_name.count(pre + n), 1u) << n;
  EXPECT_EQ(by_name[pre + "evidence/logs/EVD-000001_auth.log"].mtime, T2020);
  EXPECT_EQ(by_name[pre + "evidence/logs/EVD-000002_auth.log"].mtime, T2020 - 86400 * 2);
  EXPECT_EQ(r.read(pre + "evidence/logs/EVD-000001_auth.log"), source_a);
  EXPECT_EQ(r.read(pre + "evidence/disk_images/EVD-000003_disk.img"), big);
  // Method 8 is deflate in the ZIP format.
  EXPECT_EQ(by_name[pre + "evidence/disk_images/EVD-000003_disk.img"].compression_method, 8);
  EXPECT_LT(by_name[pre + "evidence/disk_images/EVD-000003_disk.img"].compressed_size, big.size() / 10);

  // The checklist: every other member once, sorted, with its SHA-256 as read back.
  const auto checklist = lines_of(r.read(pre + "checksums.sha256"));
  // The checklist names every member except itself, so it has one line fewer than the ZIP has
  // entries.
  ASSERT_EQ(checklist.size(), by_name.size() - 1);
  std::vector<std::string> listed;
  for (const std::string& line : checklist) {
    // Each line is in sha256sum form: 64 hexadecimal digits, two spaces, then the path under the
    // package folder, which starts at offset 66.
    const std::string rel = line.substr(66);
    listed.push_back(rel);
    EXPECT_EQ(line.substr(64, 2), "  ");
    const std::string data = r.read(pre + rel);
    const auto digest = quarn::core::sha256_of(data);
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    EXPECT_EQ(line.substr(0, 64), hex) << rel;
  }
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "checksums.sha256"), 0);

  // README: 87 lines, fixed text with the values filled in.
  const auto readme = lines_of(r.read(pre + "README.txt"));
  // The README's line count and the positions checked below hold only for this input, with no
  // limits section and no upload.
  ASSERT_EQ(readme.size(), 87u);
  EXPECT_EQ(readme[0], std::string(76, '='));
  EXPECT_EQ(readme[4], "Package ID:    " + p.package_id);
  EXPECT_EQ(readme[5], "Case Number:   2026/IR 001");
  EXPECT_EQ(readme[11], "Target Agency: Not specified");
  EXPECT_EQ(readme[14], "Tool:          QUARN Digital Evidence Packaging Tool v2.0.0");
  EXPECT_EQ(readme[15], "               Halvane Security Inc.");
  EXPECT_EQ(readme[23], "  " + package_name + "/");
  EXPECT_EQ(readme[52], "    sha256sum -c " + package_name + ".sha256");
  EXPECT_EQ(readme[55], "    certutil -hashfile " + package_name + ".zip SHA256");
  EXPECT_EQ(readme[59], "run in that folder:  sha256sum -c checksums.sha256");
  EXPECT_EQ(readme[83], "  Jane Examiner");
  EXPECT_EQ(readme[86], std::string(76, '='));
  // No README line ends in a space.
  for (const auto& l : readme) EXPECT_TRUE(l.empty() || l.back() != ' ') << l;

  // Sidecar: ten lines, accepted by sha256sum -c in the output folder.
  const fs::path sidecar = out / (package_name + ".sha256");
  const std::string sidecar_text = slurp(sidecar);
  const auto sc = lines_of(sidecar_text);
  // Ten lines, the last ending in a newline; only the last line is not a comment, and it holds the
  // ZIP's hash and name.
  ASSERT_EQ(sc.size(), 10u);
  EXPECT_EQ(sidecar_text.back(), '\n');
  EXPECT_EQ(sc[0], "# QUARN Evidence Package Hash Verification");
  EXPECT_TRUE(like(sc[1], "# Generated: 9999-99-99T99:99:99.999999Z")) << sc[1];
  EXPECT_EQ(sc[2], "# Package: " + package_name + ".zip");
  EXPECT_EQ(sc[3], "# Case: 2026/IR 001");
  EXPECT_EQ(sc[4], "# Tool: QUARN Digital Evidence Packaging Tool v2.0.0");
  EXPECT_EQ(sc[5], "#");
  EXPECT_EQ(sc[6], "# To verify on Linux/Mac: sha256sum -c " + package_name + ".sha256");
  EXPECT_EQ(sc[7], "# To verify on Windows:   certutil -hashfile " + package_name + ".zip SHA256");
  EXPECT_EQ(sc[8], "#");
  const std::string hash = quarn::core::compute_package_hash(zip_path);
  EXPECT_EQ(sc[9], hash + "  " + package_name + ".zip");
  // Runs sha256sum from the output folder, so the test needs that tool on the PATH; exit status 0
  // means the sidecar matched the ZIP.
  EXPECT_EQ(std::system(("cd '" + out.string() + "' && sha256sum -c --status '" + package_name + ".sha256'").c_str()),
            0);

  // Chain of custody.
  std::vector<std::string> actions;
  for (const auto& e : p.chain_of_custody) actions.push_back(e.action);
  // Four collections, then one entry each for copying, verification, the indicator scan and
  // sealing, in that order.
  EXPECT_EQ(actions, (std::vector<std::string>{"PACKAGE_CREATED", "EVIDENCE_COLLECTED", "EVIDENCE_COLLECTED",
                                               "EVIDENCE_COLLECTED", "EVIDENCE_COLLECTED", "EVIDENCE_COPIED",
                                               "INTEGRITY_VERIFIED", "IOC_SCAN_COMPLETE", "PACKAGE_SEALED"}));
  EXPECT_EQ(p.chain_of_custody[5].description, "4 evidence files copied to package with standardized naming");
  EXPECT_EQ(p.chain_of_custody[6].description, "All 4 evidence files re-hashed and compared. Result: ALL PASSED");
  // The sealing entry carries the same hash as the sidecar's last line.
  EXPECT_EQ(p.chain_of_custody[8].description,
            "Evidence package '" + package_name + ".zip' created and sealed. SHA-256: " + hash);
  EXPECT_TRUE(p.errors.empty());

  // Console: stages and the summary.
  for (const std::string& s : std::vector<std::string>{
           "Copied: EVD-000001 -> EVD-000001_auth.log", "Verified: EVD-000003 - integrity confirmed",
        "Generated: README.txt", "Creating ZIP archive: " + package_name + ".zip", "Package SHA-256: " + hash,
        "  Evidence Items:  4", "  Package File:    " + package_name + ".zip", "  Package Hash:    " + hash,
        "  [OK] ALL INTEGRITY CHECKS PASSED", "  Package location: " + zip,
        "  Hash file:        " + (out / (package_name + ".sha256")).string()})
    EXPECT_NE(console.find(s), std::string::npos) << s;
  // These files hold no indicators and cause no errors, so the summary prints neither the IOC line
  // nor the error count.
  EXPECT_EQ(console.find("IOCs Found:"), std::string::npos);
  EXPECT_EQ(console.find("error(s) encountered"), std::string::npos);

  // Sources untouched.
  EXPECT_EQ(slurp(a), source_a);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, T2020);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PackagerTest, VanishedFileIsACopyFailure) {
  fs::path keep = file("keep.txt", "keep");
  fs::path gone = file("gone.txt", "gone");
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  p.add_evidence_file(keep.string());
  p.add_evidence_file(gone.string());
  ::testing::internal::GetCapturedStdout();
  // The file disappears after it was numbered and hashed but before it is copied.
  fs::remove(gone);
  std::string console;
  std::string zip = generate(p, &console);
  ASSERT_FALSE(zip.empty());
  ASSERT_EQ(p.errors.size(), 1u);
  // The message has the form "[Errno N] <strerror>: '<path>'" after "Failed to copy <path>: ".
  EXPECT_EQ(p.errors[0], "Failed to copy " + gone.string() + ": [Errno 2] No such file or directory: '" +
                             gone.string() + "'");
  EXPECT_NE(console.find("Failed to copy gone.txt: [Errno 2]"), std::string::npos);
  // Index 3 follows creation and two collections.
  EXPECT_EQ(p.chain_of_custody[3].action, "COPY_FAILED");
  EXPECT_EQ(p.chain_of_custody[3].evidence_ids, std::vector<std::string>{"EVD-000002"});
  EXPECT_EQ(p.chain_of_custody[4].description, "1 evidence files copied to package with standardized naming");
  // Only the one copied file is verified, so the failed item does not show up as a verification
  // failure.
  EXPECT_EQ(p.chain_of_custody[5].description, "All 1 evidence files re-hashed and compared. Result: ALL PASSED");
  // A package without one of its items never claims that every check passed.
  EXPECT_EQ(console.find("ALL INTEGRITY CHECKS PASSED"), std::string::npos);
  EXPECT_NE(console.find("  [FAIL] PACKAGE INCOMPLETE - 1 item(s) not packaged or not verified:\n"
                         "    EVD-000002 (gone.txt): copy failed: [Errno 2] No such file or directory: '" +
                         gone.string() + "'\n\n  [!] 1 error(s) encountered during packaging"),
            std::string::npos)
      << console;
  // The item count includes the item that failed to copy.
  EXPECT_NE(console.find("  Evidence Items:  2"), std::string::npos);
  for (const auto& n : quarn::core::ZipReader(zip).names()) EXPECT_EQ(n.find("gone"), std::string::npos) << n;
}

TEST_F(PackagerTest, ChangedSourceIsAnIntegrityFailure) {
  fs::path f = file("f.txt", "original");
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  p.add_evidence_file(f.string());
  ::testing::internal::GetCapturedStdout();
  // The source now differs from the bytes hashed at collection, so the copy's new hash no longer
  // matches the recorded one.
  std::ofstream(f, std::ios::binary) << "changed after collection";
  std::string console;
  ASSERT_FALSE(generate(p, &console).empty());
  EXPECT_NE(console.find("INTEGRITY FAILURE: EVD-000001"), std::string::npos);
  EXPECT_NE(console.find("  [FAIL] INTEGRITY FAILURES DETECTED"), std::string::npos);
  // After creation, collection and copying, the fourth entry records the mismatch; the summary
  // entry after it reports failures.
  EXPECT_EQ(p.chain_of_custody[3].action, "VERIFICATION_FAILED");
  EXPECT_EQ(p.chain_of_custody[4].description,
            "All 1 evidence files re-hashed and compared. Result: FAILURES DETECTED");
  ASSERT_EQ(p.outcome.failed_items.size(), 1u);
  EXPECT_EQ(p.outcome.failed_items[0].stage, "verification");
  EXPECT_NE(console.find("[FAIL] PACKAGE INCOMPLETE - 1 item(s)"), std::string::npos);
}

TEST_F(PackagerTest, UnsafeCategoriesStayInsideEvidence) {
  struct Case {
    std::string category, folder;
  };
  // Slashes and backslashes become underscores, and a category that is only "." or ".." becomes a
  // single underscore.
  const Case cases[] = {{"../escape", ".._escape"}, {"/abs/olute", "_abs_olute"}, {"a/b", "a_b"},
                        {"a\\b", "a_b"},            {"..", "_"},                  {".", "_"},
                        {"network_captures", "network_captures"}};
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  // The same path is written again for each case, and each call takes the next evidence number.
  for (const Case& c : cases) p.add_evidence_file(file("f.txt", "x").string(), c.category);
  ::testing::internal::GetCapturedStdout();
  std::string console;
  std::string zip = generate(p, &console);
  ASSERT_FALSE(zip.empty());
  const std::string pre = fs::path(zip).stem().string() + "/evidence/";
  std::set<std::string> names;
  for (const auto& n : quarn::core::ZipReader(zip).names()) names.insert(n);
  int i = 0;
  for (const Case& c : cases) {
    char id[16];
    // Numbers run from 1 in the order of cases, so the n-th case's copy is named EVD-00000n_f.txt.
    std::snprintf(id, sizeof id, "EVD-%06d", ++i);
    EXPECT_EQ(names.count(pre + c.folder + "/" + id + "_f.txt"), 1u) << c.category;
    // A warning is printed only for categories that had to be changed.
    if (c.folder != c.category) {
      EXPECT_NE(console.find("Category '" + c.category + "' is not a plain folder name"), std::string::npos);
    }
  }
  EXPECT_EQ(console.find("Category 'network_captures'"), std::string::npos);
  // Only the ZIP and its sidecar are in the output folder, and nothing was written outside it.
  EXPECT_EQ(out_listing().size(), 2u);
  EXPECT_FALSE(fs::exists(out / "escape"));
  EXPECT_FALSE(fs::exists("/abs/olute"));
  // Only the folder name is made safe; the item keeps the category as given.
  EXPECT_EQ(p.evidence_items[0].category, "../escape");  // the record keeps the operator's text
}

TEST_F(PackagerTest, TwoPackagesInTheSameSecondBothSurvive) {
  fs::path f = file("f.txt", "x");
  EvidencePackager first(options()), second(options());
  ::testing::internal::CaptureStdout();
  first.add_evidence_file(f.string());
  second.add_evidence_file(f.string());
  ::testing::internal::GetCapturedStdout();
  const std::string zip1 = generate(first);
  const std::string before = slurp(zip1);
  const std::string zip2 = generate(second);
  ASSERT_FALSE(zip1.empty());
  ASSERT_FALSE(zip2.empty());
  // Two packages made within one second still get different paths.
  EXPECT_NE(zip1, zip2);
  // The second run leaves the first ZIP's bytes untouched.
  EXPECT_EQ(slurp(zip1), before);
  EXPECT_EQ(out_listing().size(), 4u);
  for (const std::string& z : {zip1, zip2}) {
    const std::string name = fs::path(z).stem().string();
    // Each sidecar still verifies its own ZIP.
    EXPECT_EQ(std::system(("cd '" + out.string() + "' && sha256sum -c --status '" + name + ".sha256'").c_str()), 0);
  }
}

TEST_F(PackagerTest, CategoryFolderBlockedByAFileIsFatal) {
  fs::path f = file("f.txt", "x");
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  p.add_evidence_file(f.string(), "");
  // The first copy goes straight into evidence as EVD-000001_f.txt, so the second item's category
  // folder has the same path as that file and cannot be created.
  p.add_evidence_file(f.string(), "EVD-000001_f.txt");  // the first copy's name
  ::testing::internal::GetCapturedStdout();
  // generate's catch ends the capture before the exception reaches EXPECT_THROW.
  EXPECT_THROW(generate(p), std::filesystem::filesystem_error);
  // A failed run leaves nothing behind: no working folder with its copies, no ZIP.
  EXPECT_EQ(out_listing(), std::vector<std::string>{});
}

TEST(PackagerNames, StandardizedNamesStayWithinTheNameLimit) {
  using quarn::packager::standardized_name_for;
  // "EVD-000006_" is 11 bytes, which leaves 244 bytes of the 255-byte limit for the original name.
  const std::string id = "EVD-000006";
  struct Case {
    std::string original, expected;
  };
  const std::string x244(244, 'x'), x250(250, 'x');
  // For example, a 250-byte stem plus ".log" is 265 bytes after the prefix; ".log" is kept, and
  // the stem is cut to 255 - 11 - 4 = 240 bytes.
  const Case cases[] = {
      {"auth.log", "EVD-000006_auth.log"},
      {x244, "EVD-000006_" + x244},  // exactly 255 bytes: kept
      {x250 + ".log", "EVD-000006_" + std::string(240, 'x') + ".log"},
      {std::string(300, 'y'), "EVD-000006_" + std::string(244, 'y')},
      // a two-byte character is never cut in half
      {std::string(239, 'z') + "\xc3\xa9\xc3\xa9\xc3\xa9.txt", "EVD-000006_" + std::string(239, 'z') + ".txt"},
      {std::string(238, 'z') + "\xc3\xa9\xc3\xa9\xc3\xa9.txt", "EVD-000006_" + std::string(238, 'z') + "\xc3\xa9.txt"},
      // a "suffix" that is most of the name is no extension to keep
      {"a." + std::string(300, 'e'), "EVD-000006_a." + std::string(242, 'e')},
  };
  // Every result is checked against the 255-byte limit as well as against its expected text.
  for (const Case& c : cases) {
    const std::string name = standardized_name_for(id, c.original);
    EXPECT_EQ(name, c.expected) << c.original;
    EXPECT_LE(name.size(), 255u);
  }
}

TEST(PackagerNames, SafeCaseName) {
  // CR, LF, space and DEL each become an underscore, while the colon and dash stay.
  EXPECT_EQ(quarn::packager::safe_case_name("CR\r\nX-Injected: yes\x7f"), "CR__X-Injected:_yes_");
  // Names are cut to 200 bytes.
  EXPECT_EQ(quarn::packager::safe_case_name(std::string(300, 'c')), std::string(200, 'c'));
  // Slash and backslash become a dash, and a space becomes an underscore.
  EXPECT_EQ(quarn::packager::safe_case_name("2026/IR 001"), "2026-IR_001");
  EXPECT_EQ(quarn::packager::safe_case_name("a\\b c/d"), "a-b_c-d");
}

TEST_F(PackagerTest, WorkerCountsAndTheIndicatorStoresBoundsDoNotChangeThePackage) {
  // Hashing (of one large file, and of several files at once), scanning and compression run
  // on several threads; a package made with one worker everywhere and one made with several
  // must hold the same entries with the same bytes, apart from the times and ids of the run.
  // So must one whose indicator store is made to spill after a handful of entries: new
  // indicators no longer told at once, every partition split, every buffer written out.
  std::mt19937 rng(5);
  // Three mebibytes from a fixed seed, so every run and every worker count packs the same bytes.
  std::string random(3u << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string log;
  // Large enough for two-thread hashing and several compressed pieces; indicators on
  // every 200th line keep the reports small.
  for (int i = 0; log.size() < (9u << 20); ++i) {
    if (i % 200 == 0)
      log += "sshd: Failed password for root from 203.0.113." + std::to_string(i / 200 % 250) + " see https://evil.example/p" +
             std::to_string(i % 50) + "\n";
    else
      log += "worker " + std::to_string(i) + " finished batch " + std::to_string(i * 7 % 1000) + " without errors\n";
  }
  // A small file, a mix of random bytes and log text, and a contact line give the scan and
  // compression varied input.
  std::vector<fs::path> files = {file("logs/big.log", log), file("logs/small.log", log.substr(0, 5000)),
                                 file("images/blob.bin", random), file("images/mixed.bin", random.substr(0, 1u << 20) + log.substr(0, 2u << 20)),
                                 file("notes.txt", "contact admin@corp.example\n")};
  for (int i = 0; i < 20; ++i) files.push_back(file("many/f" + std::to_string(i) + ".log", log.substr(i * 777, 3000)));
  // Enough bytes that the files average over a mebibyte, so the copies are made side by side.
  files.push_back(file("many/zeros.bin", std::string(16u << 20, '\0')));

  // Times, date-stamped names, package ids, UUIDs and eight-digit upper-case hexadecimal ids
  // differ from run to run, so each is replaced with "#" before the documents are compared.
  auto normalized = [](std::string text) {
    static const std::regex volatile_parts(
        R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d(:\d\d(\.\d+)?)?(Z|[+-]\d\d:\d\d)?|\d{8}_\d{6}|QUARN-\d{8}-[0-9A-Za-z]+|)"
        R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\b[0-9A-F]{8}\b)");  // entry ids
    return std::regex_replace(text, volatile_parts, "#");
  };
  // Tiny bounds make the store spill after a handful of entries; the meaning of each field is
  // defined by StoreLimits, not here.
  quarn::selectors::StoreLimits spilling;
  spilling.known_keys_bytes = 2048;
  spilling.partition_buffer = 256;
  spilling.group_keys_bytes = 1;
  spilling.group_buffer_bytes = 1024;
  spilling.file_piece = 4096;
  // The last run also drops the store's scratch files once the scan and the documents are
  // done with them, as the command line does.
  const struct {
    unsigned workers;
    std::optional<quarn::selectors::StoreLimits> limits;
    bool release = false;
  } runs[] = {{1, std::nullopt}, {3, std::nullopt}, {1, spilling}, {3, spilling, true}};
  std::vector<std::map<std::string, std::string>> packages;
  std::vector<std::string> collection_lines, scan_lines, copy_lines;
  // The copies' entries as the ZIP lists them (the folder's listing order: on file systems
  // that list in order of creation, the order in which the copies were created).
  std::vector<std::vector<std::string>> member_orders;
  for (const auto& run : runs) {
    CaseOptions with_workers = options();
    with_workers.workers = run.workers;
    EvidencePackager p(with_workers);
    // The limits are set before any file is added, so every indicator goes through the spilling
    // store.
    if (run.limits) p.selector_engine.set_store_limits(*run.limits);
    p.release_indicators = run.release;
    ::testing::internal::CaptureStdout();
    // The "many" folder as a directory source (hashed ahead on workers), the rest one by one.
    for (const fs::path& f : files)
      if (f.parent_path().filename() != "many") p.add_evidence_file(f.string(), f.parent_path().filename().string());
    // files.back() is many/zeros.bin, so this adds the whole many folder as one directory source.
    p.add_evidence_directory(files.back().parent_path().string(), "many");
    collection_lines.push_back(::testing::internal::GetCapturedStdout());
    // 5 single files, 20 small logs and zeros.bin make 26 items.
    ASSERT_EQ(p.evidence_items.size(), files.size());
    // Recomputing each digest from the item's own source shows that parallel hashing gave every
    // item its own file's result.
    for (const auto& item : p.evidence_items) {  // each item carries its own file's digests
      const quarn::core::Hashes own = quarn::core::compute_hashes(item.source_path);
      EXPECT_EQ(item.hashes.sha256, own.sha256) << item.source_path;
      EXPECT_EQ(item.hashes.md5, own.md5) << item.source_path;
    }
    std::string console;
    const std::string zip = generate(p, &console);
    ASSERT_FALSE(zip.empty());
    std::string scanned;  // the scan's lines, told at once or after the last file
    for (const std::string& line : quarn::base::split(console, "\n"))
      if (line.find("IOC") != std::string::npos) scanned += line + "\n";
    scan_lines.push_back(scanned);
    std::string copied;  // the copies are made side by side and told in item order
    for (const std::string& line : quarn::base::split(console, "\n"))
      if (line.find("Copied: ") != std::string::npos) copied += line + "\n";
    copy_lines.push_back(copied);
    quarn::core::ZipReader r{fs::path(zip)};
    std::map<std::string, std::string> entries;
    member_orders.emplace_back();
    for (const std::string& name : r.names()) {
      // The package folder's name changes with each run, so entries are keyed by the path below
      // it.
      const std::string inside = name.substr(name.find('/') + 1);  // below the package folder
      if (inside.rfind("evidence/", 0) == 0) member_orders.back().push_back(inside);
      const std::string data = r.read(name);
      // Evidence copies must match byte for byte; documents are compared after normalizing.
      entries[inside] = inside.rfind("evidence/", 0) == 0 ? data : normalized(data);
      // The checklist's lines of the documents follow their times and ids; its lines of the
      // evidence copies, and the members it names, do not.
      if (inside == "checksums.sha256") {
        std::string kept;
        for (const std::string& line : quarn::base::split(data, "\n"))
          if (!line.empty())
            kept += line.find("  evidence/") != std::string::npos ? line + "\n" : line.substr(line.find("  ") + 2) + "\n";
        entries[inside] = kept;
      }
    }
    packages.push_back(std::move(entries));
    // The output folder is removed so that each run starts with an empty folder.
    fs::remove_all(out);
  }
  for (std::size_t k = 1; k < packages.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(collection_lines[0], collection_lines[k]);
    EXPECT_EQ(scan_lines[0], scan_lines[k]);
    EXPECT_EQ(copy_lines[0], copy_lines[k]);
    EXPECT_EQ(member_orders[0], member_orders[k]);
    ASSERT_EQ(packages[0].size(), packages[k].size());
    for (const auto& [name, data] : packages[0]) {
      ASSERT_TRUE(packages[k].count(name)) << name;
      // EXPECT_TRUE on == avoids printing entries that can be many mebibytes long when they
      // differ.
      EXPECT_TRUE(packages[k].at(name) == data) << name;
    }
  }
  EXPECT_NE(scan_lines[0].find("new IOC(s)"), std::string::npos) << scan_lines[0];
  // The single files are 1 to 5, then the folder walk in byte order: f0, f1, f10 to f19, f2 to f9,
  // zeros.bin, which makes f9 number 25.
  EXPECT_NE(copy_lines[0].find("Copied: EVD-000025 -> EVD-000025_f9.log"), std::string::npos) << copy_lines[0];
  EXPECT_EQ(packages[0].at("evidence/logs/EVD-000001_big.log"), log);
  // The log line for i = 3400 holds the address ending in 17, since 3400 / 200 % 250 = 17.
  EXPECT_NE(packages[0].at("documentation/ioc_report.json").find("203.0.113.17"), std::string::npos);
}

TEST_F(PackagerTest, ASelectorThatGivesUpOnOneFileIsAnErrorOfThatFileAndThePackageIsMade) {
  // "(a+)+$" exceeds PCRE2's match limit on a long run of "a" that does not end the line.
  fs::path bad = file("bad.txt", "admin\n" + std::string(5000, 'a') + "!\nbeacon 203.0.113.5 admin\n");
  fs::path good = file("good.txt", "admin aaa\n");
  EvidencePackager p(options());
  p.selector_engine.add_selector("(a+)+$", "regex", true);
  p.selector_engine.add_selector("admin");
  ::testing::internal::CaptureStdout();
  p.add_evidence_file(bad.string());
  p.add_evidence_file(good.string());
  ::testing::internal::GetCapturedStdout();
  std::string console;
  const std::string zip = generate(p, &console);
  ASSERT_FALSE(zip.empty());
  // The error names the selector's text and the evidence id, not the file name.
  const std::string message = "Selector '(a+)+$' stopped in EVD-000001: match limit exceeded";
  EXPECT_EQ(p.errors, std::vector<std::string>{message});
  EXPECT_NE(console.find("  [✗] " + message + "\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[!] 1 error(s) encountered during packaging"), std::string::npos);
  // Every other search went on: the keyword in both files, the expression in the next file,
  // the indicator after the line it gave up on.
  EXPECT_EQ(p.selector_engine.selectors[0].hit_count, 1);
  // "admin" is on two lines of bad.txt and one line of good.txt, so 2 + 1 = 3.
  EXPECT_EQ(p.selector_engine.selectors[1].hit_count, 3);
  EXPECT_TRUE(p.selector_engine.find_ioc("ipv4", "203.0.113.5").has_value());
  // The selector error is also written to the ZIP's error log.
  const std::string log = *quarn::core::ZipReader(zip).read_first_ending_with("documentation/error_log.json");
  EXPECT_NE(log.find(message), std::string::npos) << log;
}

TEST(PackagerNames, UploadFileNamesNeverCarryAFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"big_disk.img", "big_disk.img"},
      {"notes (final).txt", "notes (final).txt"},
      {"C:\\Users\\ex\\auth.log", "auth.log"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "dir_"},
      {"..", ".."},
      {std::string("a\0b.txt", 7), "a_b.txt"},
  };
  // Only the part after the last slash or backslash is kept; a trailing slash and a NUL byte each
  // become an underscore, while ".." is kept as a name.
  for (const auto& [sent, recorded] : cases) EXPECT_EQ(quarn::packager::upload_file_name(sent), recorded) << sent;
}

// An upload is recorded by what the browser said of it, read from where the server keeps it.
TEST_F(PackagerTest, UploadsAreRecordedUnderTheirOwnNameAndOrigin) {
  // The stored name differs from the name the browser sent, and only the sent name may reach the
  // record.
  fs::path stored = file("WEB-000001_my_disk_.img", "disk bytes", T2020);
  fs::path changed = file("WEB-000002_b.log", "was this on arrival");
  const std::string sha = quarn::core::compute_hashes(stored).sha256;
  const std::string changed_sha = quarn::core::compute_hashes(changed).sha256;
  // The hash was taken first, so the stored bytes no longer match what the upload says it had on
  // arrival.
  std::ofstream(changed, std::ios::binary) << "and this later";
  EvidencePackager p(options());
  ::testing::internal::CaptureStdout();
  // The fields are the stored path, the sent name, the size, the SHA-256 and the time it was
  // received.
  const std::string id = p.add_uploaded_file(
      {stored.string(), "my disk?.img", 10, sha, "2026-12-16T04:59:42.358282+00:00"}, "disk_images");
  const std::string refused =
      p.add_uploaded_file({changed.string(), "b.log", 19, changed_sha, "2026-12-16T05:00:00+00:00"}, "logs");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, "EVD-000001");
  // A refused upload returns an empty id and takes no number.
  EXPECT_EQ(refused, "");
  EXPECT_NE(console.find("Hashing: my disk?.img"), std::string::npos) << console;
  ASSERT_EQ(p.evidence_items.size(), 1u);
  const quarn::core::EvidenceItem& item = p.evidence_items[0];
  // Source path and original name come from the sent name; the stored path does not appear.
  EXPECT_EQ(item.source_path, "upload:my disk?.img");
  EXPECT_EQ(item.original_filename, "my disk?.img");
  // The modified time comes from the stored file's time (T2020), not from when the upload was
  // received.
  EXPECT_EQ(item.modified_time, "2020-05-05T12:00:00+00:00");
  EXPECT_EQ(item.hashes.sha256, sha);
  // The refused one is an error of the run, under the name it was sent with.
  ASSERT_EQ(p.outcome.failed_items.size(), 1u);
  EXPECT_EQ(p.outcome.failed_items[0].path, "upload:b.log");
  EXPECT_NE(p.errors.at(0).find("Upload 'b.log' changed after it was received"), std::string::npos);
  std::vector<std::string> actions;
  for (const auto& e : p.chain_of_custody) actions.push_back(e.action);
  // After creation come the upload's receipt and its collection, then the skip of the refused
  // upload.
  EXPECT_EQ(std::vector<std::string>(actions.begin() + 1, actions.end()),
            (std::vector<std::string>{"EVIDENCE_UPLOADED", "EVIDENCE_COLLECTED", "EVIDENCE_SKIPPED"}));
  EXPECT_EQ(p.chain_of_custody[1].description,
            "File 'my disk?.img' received through the web interface at 2026-12-16T04:59:42.358282+00:00 | 10 bytes | "
            "SHA-256: " + sha);
  EXPECT_EQ(p.chain_of_custody[1].evidence_ids, std::vector<std::string>{"EVD-000001"});

  const std::string zip = generate(p);
  ASSERT_FALSE(zip.empty());
  quarn::core::ZipReader reader(zip);
  // The copy is named after the sent name, "?" included, under the category given.
  std::optional<std::string> copy = reader.read_first_ending_with("/evidence/disk_images/EVD-000001_my disk?.img");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, "disk bytes");
}
