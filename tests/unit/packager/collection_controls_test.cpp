/*
 * Tests the collection controls: exclusion globs, the file-size limit, the scan limit, and how an
 * evidence packager applies them. The plain tests call CollectionControls::excluded and over_size
 * on fixed inputs. The fixture builds a small tree in a fresh temporary folder, then plans it,
 * counts its bytes and packages it. The packaging checks cover the collected items, the outcome's
 * over-size and not-scanned lists, the console lines, the custody actions and the limits sections
 * of the ZIP's documents. A last run without controls shows that those sections are then absent.
 */
#include "packager/collection_controls.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/zip_reader.hpp"
#include "packager/evidence_packager.hpp"
#include "ui/console.hpp"

namespace fs = std::filesystem;
using namespace quarn::packager;

// Each case gets a fresh CollectionControls with only exclude set, so no case affects another, and
// the streamed path names the case that fails.
TEST(CollectionControls, ExclusionGlobsMatchTheRelativePath) {
  struct Case {
    std::vector<std::string> globs;
    std::string path;
    bool excluded;
  };
  const Case cases[] = {
      {{"*.tmp"}, "a.tmp", true},
      {{"*.tmp"}, "deep/er/a.tmp", true},  // "*" crosses "/"
      {{"*.tmp"}, "a.tmp.keep", false},
      {{"cache"}, "cache", true},
      {{"cache"}, "sub/cache", false},  // anchored at the source
      {{"*/cache"}, "sub/cache", true},
      {{"logs/*.gz"}, "logs/old.gz", true},
      {{"logs/*.gz"}, "other/logs/old.gz", false},
      {{"*.[ch]"}, "src/x.c", true},
      {{"*.[ch]"}, "src/x.cc", false},
      {{"?.txt"}, "a.txt", true},
      {{"*"}, ".hidden", true},     // hidden files are matched like any other
      {{"*.TMP"}, "a.tmp", false},  // case matters, as on the file system
      {{"nope", "*.log"}, "x/y.log", true},
      {{}, "anything", false},
  };
  for (const Case& c : cases) {
    CollectionControls controls;
    controls.exclude = c.globs;
    EXPECT_EQ(controls.excluded(c.path), c.excluded) << c.path;
  }
}

TEST(CollectionControls, OverSizeOnlyWithALimitAndOnlyAboveIt) {
  CollectionControls c;
  // A default CollectionControls has no size limit, so not even the largest 64-bit size counts as
  // over size.
  EXPECT_FALSE(c.over_size(UINT64_MAX));
  c.max_file_size = 100;
  // The limit is inclusive: at 100, a 100-byte file is kept and a 101-byte file is over.
  EXPECT_FALSE(c.over_size(100));
  EXPECT_TRUE(c.over_size(101));
  // Zero is still a limit rather than "no limit": an empty file passes and a 1-byte file is over.
  c.max_file_size = 0;
  EXPECT_FALSE(c.over_size(0));
  EXPECT_TRUE(c.over_size(1));
  // The default scan limit is 50 << 20 = 52428800 bytes.
  EXPECT_EQ(CollectionControls{}.scan_limit, std::uint64_t{50} << 20);
}

namespace {

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quarn::ui::Colors::disable();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer; a null
    // result stops the test before any file is made.
    std::string tmpl = (fs::temp_directory_path() / "quarn-controls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    src = root / "src";
    // In walk order: a folder's files by name, then its subfolders.
    put("a.log", "contact evil.example.com\n");
    // At 5000 bytes this file is over the 4096-byte limit that controls() sets by default.
    put("big.bin", std::string(5000, 'b'));
    put("cache/c.txt", "cached\n");
    put("sub/keep.txt", "visit bad.example.net\n");
    put("sub/x.tmp", "temporary\n");
    // The link target is relative, so it resolves next to the link inside src; the plan lists it
    // with the Symlink fate, and no byte total below counts it.
    fs::create_symlink("a.log", src / "link");
  }
  // Removes the source tree and any output folder, since both sit under root.
  void TearDown() override { fs::remove_all(root); }

  void put(const fs::path& rel, const std::string& data) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel, std::ios::binary) << data;
  }
  // Excludes every *.tmp file and the top-level folder named cache; max sets the size limit, 4096
  // by default.
  static CollectionControls controls(std::uint64_t max = 4096) {
    CollectionControls c;
    c.exclude = {"*.tmp", "cache"};
    c.max_file_size = max;
    return c;
  }

  // All output goes to root/out, which TearDown removes with the rest.
  CaseOptions case_options(const std::string& number) const {
    return {.case_number = number, .case_name = "n", .examiner = "E", .organization = "O",
            .output_dir = (root / "out").string()};
  }

  fs::path root, src;
};

}  // namespace

TEST_F(ControlsTest, PlanListsEveryFateWithoutReadingAnything) {
  const SourcePlan plan = plan_source(src, true, controls());
  ASSERT_TRUE(plan.found);
  // The cache folder counts as one excluded path, not once per file it holds, so the total is 2
  // and not 3.
  EXPECT_EQ(plan.excluded, 2u);  // sub/x.tmp, and the folder cache with all it holds
  std::vector<std::pair<std::string, PlannedFile::Fate>> got;
  for (const PlannedFile& f : plan.files)
    got.emplace_back(fs::path(f.path).lexically_relative(src).string(), f.fate);
  using F = PlannedFile::Fate;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, F>>{{"a.log", F::Collect},
                                                         {"big.bin", F::OverSize},
                                                         {"link", F::Symlink},
                                                         {"sub/keep.txt", F::Collect}}));
  EXPECT_EQ(plan.files[1].size, 5000u);
  // Only files fated Collect are counted: a.log is 25 bytes and sub/keep.txt is 22. The over-size
  // file, the link and the excluded paths add nothing.
  EXPECT_EQ(source_bytes(src, true, controls()), 25u + 22u);
  EXPECT_EQ(source_bytes(src, true), 25u + 5000u + 7u + 22u + 10u);  // without controls: everything
  // Non-recursive, only top-level files are seen; big.bin is over size and the link is not
  // counted, which leaves a.log's 25 bytes.
  EXPECT_EQ(source_bytes(src, false, controls()), 25u);

  // A single file named as the source is planned as a one-entry plan and gets the same fate it
  // would get in a walk.
  const SourcePlan single = plan_source(src / "big.bin", true, controls());
  ASSERT_EQ(single.files.size(), 1u);
  EXPECT_EQ(single.files[0].fate, F::OverSize);
  // A missing source gives a plan with found false rather than an empty plan that was found.
  EXPECT_FALSE(plan_source(src / "missing", true, controls()).found);
}

TEST_F(ControlsTest, PackageLeavesOutExcludedAndOverSizeFilesAndSaysSo) {
  EvidencePackager p(case_options("C-1"));
  p.controls = controls();
  // The scan limit is separate from the size limit: a.log is collected and hashed but not searched
  // for indicators.
  p.controls.scan_limit = 24;  // a.log (25 bytes) is not scanned, sub/keep.txt (22) is
  ::testing::internal::CaptureStdout();
  p.add_evidence_directory(src.string(), "general");
  // big.bin is met twice, once in the walk and once named directly, so two over-size records exist
  // for the same path.
  p.add_evidence_file((src / "big.bin").string(), "general");  // named directly: the limit holds too
  const std::string zip = p.generate_package();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(zip.empty()) << console;
  // Files left out by the controls are not failures, so the package still counts as complete.
  EXPECT_TRUE(p.package_complete()) << console;  // left out on purpose: no failure

  std::vector<std::string> items;
  for (const auto& i : p.evidence_items) items.push_back(i.evidence_id + ":" + i.original_filename);
  // Numbers go only to collected files, so the two items take EVD-000001 and EVD-000002 with no
  // gaps.
  EXPECT_EQ(items, (std::vector<std::string>{"EVD-000001:a.log", "EVD-000002:keep.txt"}));
  ASSERT_EQ(p.outcome.over_size.size(), 2u);
  EXPECT_EQ(p.outcome.over_size[0].path, (src / "big.bin").string());
  EXPECT_EQ(p.outcome.over_size[0].size, 5000u);
  ASSERT_EQ(p.outcome.not_scanned.size(), 1u);
  EXPECT_EQ(p.outcome.not_scanned[0].evidence_id, "EVD-000001");

  // The exclusion line gives the count and every glob, each in single quotes.
  EXPECT_NE(console.find("Excluded: 2 path(s) in " + src.string() + " matching '*.tmp', 'cache'"),
            std::string::npos)
      << console;
  // The limit is printed as 4096 bytes = 4.00 KB and the file's size as 5000 / 1024 = 4.88 KB.
  EXPECT_NE(console.find("Skipped (larger than 4.00 KB): " + (src / "big.bin").string() + " (4.88 KB)"),
            std::string::npos);
  EXPECT_NE(console.find("EVD-000001 (a.log, 25.00 B): not scanned (over the limit of 24.00 B)"),
            std::string::npos);
  // An over-size file is never hashed, so no hashing line names it.
  EXPECT_EQ(console.find("Hashing: big.bin"), std::string::npos);

  // The scan read the file under the limit and not the one over it.
  EXPECT_TRUE(p.selector_engine.find_ioc("domain", "bad.example.net"));
  EXPECT_FALSE(p.selector_engine.find_ioc("domain", "evil.example.com"));

  std::vector<std::string> actions;
  for (const auto& e : p.chain_of_custody) actions.push_back(e.action);
  // The two excluded paths of one directory share a single custody entry, while each over-size
  // record gets its own.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "EVIDENCE_EXCLUDED"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "EVIDENCE_OVER_SIZE_LIMIT"), 2);

  quarn::core::ZipReader r(zip);
  const std::string html = r.read_first_ending_with("/documentation/evidence_report.html").value_or("");
  EXPECT_NE(html.find("COLLECTION LIMITS"), std::string::npos);
  EXPECT_NE(html.find("<td>EVD-000001</td><td>" + (src / "a.log").string() +
                      "</td><td>25.00 B</td><td>not scanned (over the limit)</td>"),
            std::string::npos);
  EXPECT_NE(html.find("not collected (over the size limit)"), std::string::npos);
  const std::string manifest = r.read_first_ending_with("/documentation/evidence_manifest.json").value_or("");
  EXPECT_NE(manifest.find("\"not_collected_over_size_limit\""), std::string::npos);
  EXPECT_NE(manifest.find("\"not_scanned_over_limit\""), std::string::npos);
  const std::string readme = r.read_first_ending_with("/README.txt").value_or("");
  EXPECT_NE(readme.find("COLLECTION LIMITS"), std::string::npos);
  EXPECT_NE(readme.find("  " + (src / "big.bin").string() + " (5000 bytes)"), std::string::npos) << readme;
  // No entry name holds x.tmp, so an excluded file has no copy anywhere in the ZIP.
  for (const auto& e : r.entries()) EXPECT_EQ(e.name.find("x.tmp"), std::string::npos) << e.name;
}

TEST_F(ControlsTest, WithoutLimitsTheDocumentsHaveNoLimitsParts) {
  EvidencePackager p(case_options("C-2"));
  ::testing::internal::CaptureStdout();
  p.add_evidence_directory(src.string(), "general");
  const std::string zip = p.generate_package();
  ::testing::internal::GetCapturedStdout();
  quarn::core::ZipReader r(zip);
  // Without controls the five regular files are all collected; the link does not become an item.
  EXPECT_EQ(p.evidence_items.size(), 5u);
  for (const char* doc :
       {"/documentation/evidence_report.html", "/documentation/evidence_manifest.json", "/README.txt"}) {
    const std::string text = r.read_first_ending_with(doc).value_or("");
    EXPECT_EQ(text.find("COLLECTION LIMITS"), std::string::npos) << doc;
    // These snake_case keys are the manifest's names for the limits lists; none may appear in any
    // of the three documents.
    EXPECT_EQ(text.find("over_size_limit"), std::string::npos) << doc;
    EXPECT_EQ(text.find("not_scanned"), std::string::npos) << doc;
  }
}
