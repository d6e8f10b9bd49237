/*
 * Exercises the report generator's documentation set on runs built by hand: which files
 * generate_all writes and in what order for the data present, rewriting on a second call and
 * failure on a missing folder, then the manifest, hash manifest, CSV files and data reports one by
 * one. RunInputs writes source files, hashes items and records verification, file mapping and
 * custody as each item is added, and its generator method hands all those fields to a
 * ReportGenerator. Each test writes into the run's documentation folder and reads the files back
 * as text or parsed JSON. hit_documents runs the same scan with hits spilled to disk or kept in
 * memory, so the two outputs can be compared byte for byte.
 */
#include "reports/report_generator.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "base/fs_util.hpp"
#include "base/unicode.hpp"
#include "core/evidence_item.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"

namespace fs = std::filesystem;
using quarn::base::Json;
using namespace quarn;

namespace {

// As in the page tests, the explicit length of 16 keeps the embedded zero bytes; written as a
// logo, these bytes become client_logo.png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "body";

// Owns a fresh mkdtemp directory and removes its tree on destruction, ignoring removal errors so
// the destructor does not throw.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-reports-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One packaging run's inputs, built by hand: files on disk, items hashed, each copy verified.
reports::VerificationRecord verification_record(const std::string& evidence_id, bool verified) {
  // Sets only the ID and the result; the file name stays at its default, and the verdict cases
  // need only these two fields.
  reports::VerificationRecord r;
  r.evidence_id = evidence_id;
  r.verified = verified;
  return r;
}

// Each record's to_dict, in input order; the verification and mapping files must parse to exactly
// this array.
template <class Record>
Json record_forms(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(r.to_dict());
  return out;
}

struct RunInputs {
  TempDir tmp;
  // Declared after tmp, so it is built from a path that already exists.
  fs::path docs = tmp.path / "documentation";
  Json case_info;
  std::vector<core::EvidenceItem> items;
  std::vector<core::ChainOfCustodyEntry> coc;
  std::vector<reports::VerificationRecord> verification;
  std::vector<reports::FileMappingRecord> mapping;
  selectors::SelectorEngine selectors;
  tagging::TaggingEngine tagging;
  Json system = Json::object();
  std::vector<std::string> errors;
  std::optional<std::string> logo;
  bool offline = false;

  // Creates only the documentation folder; src is made on the first add. The run starts with one
  // PACKAGE_CREATED entry, so custody files have a row before any item.
  RunInputs() {
    fs::create_directories(docs);
    case_info["case_number"] = "2026-IR-001";
    case_info["case_name"] = "Investigation";
    case_info["description"] = "";
    case_info["agency"] = "OPP";
    case_info["examiner"] = "Jane Smith";
    case_info["organization"] = "Halvane Security Inc.";
    case_info["classification"] = "CONFIDENTIAL";
    case_info["package_id"] = "PKG-20260101-ABCDEF12";
    case_info["start_time"] = "2026-01-01T00:00:00.000000Z";
    system["hostname"] = "host";
    system["os"] = "Linux";
    coc.emplace_back("PACKAGE_CREATED", "Jane Smith", "created");
  }

  // Numbers the item by its position plus one and hashes it; by default it also records a verified
  // copy and a mapping to ID_name, and every add appends an EVIDENCE_COLLECTED entry, so custody
  // rows grow with items.
  core::EvidenceItem& add(const std::string& name, const std::string& content,
                          const std::string& category = "logs", bool verified_copy = true) {
    fs::create_directories(tmp.path / "src");
    const fs::path p = tmp.path / "src" / name;
    base::write_file(p, content);
    items.emplace_back(p.string(), static_cast<int>(items.size()) + 1, category);
    auto& item = items.back();
    item.compute_integrity();
    // With verified_copy false there is neither a verification nor a mapping record, so the item
    // counts as unverified in the integrity verdict.
    if (verified_copy) {
      reports::VerificationRecord v;
      v.evidence_id = item.evidence_id;
      v.filename = item.original_filename;
      v.verified = true;
      verification.push_back(v);
      reports::FileMappingRecord m;
      m.evidence_id = item.evidence_id;
      m.standardized_name = item.evidence_id + "_" + name;
      mapping.push_back(m);
    }
    // The handler is read from case_info when add runs, so changing the examiner first, as the
    // manifest test does, changes these entries too.
    coc.emplace_back("EVIDENCE_COLLECTED", case_info["examiner"].get<std::string>(), "Collected " + name,
                     std::vector<std::string>{item.evidence_id});
    return item;
  }

  // The rewrite test expects a generator built here to see errors added after it was built.
  reports::ReportGenerator generator() {
    return reports::ReportGenerator(case_info, items, coc, verification, mapping, selectors, tagging, system,
                                    errors, logo, offline);
  }
  std::string read(const std::string& name) const { return base::read_file(docs / name); }
};

// The eight files written on every run, in the order generate_all returns them; any extra files
// come after these.
const std::vector<std::string> kAlways = {
    "evidence_manifest.json", "evidence_inventory.csv",   "hash_manifest.txt", "chain_of_custody.json",
    "chain_of_custody.csv",   "verification_report.json", "file_mapping.json", "evidence_report.html"};

// Appends the extras after the eight fixed names, matching the returned order.
std::vector<std::string> with(std::vector<std::string> tail) {
  std::vector<std::string> all = kAlways;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// Sorted, so the on-disk set compares against a sorted copy of the expected list whatever order
// the directory lists them in.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ReportSet, NamesAndOrderFollowTheData) {
  // Bit flags, one per optional input, combined with | in the cases below.
  enum Extra {
    kErrors = 1,
    kIocs = 2,
    kHits = 4,
    kNote = 8,
    kTagOnlyDefined = 16,
    kImportant = 32,
    kTagged = 64,
    kLogo = 128,
    kMissingLogo = 256,
    kEmptyLogoPath = 512
  };
  // Each expected list is the exact returned order, not only the set of names.
  const struct {
    int extras;
    std::vector<std::string> expected;
  } cases[] = {
      {0, kAlways},
      {kTagOnlyDefined, kAlways},
      {kMissingLogo, kAlways},
      {kEmptyLogoPath, kAlways},
      {kErrors, with({"error_log.json"})},
      {kHits, with({"selector_hits.json"})},
      {kIocs, with({"ioc_report.json", "ioc_report.csv", "stix_bundle.json", "takedown_request.txt"})},
      {kNote, with({"tags_and_notes.json"})},
      {kImportant, with({"tags_and_notes.json"})},
      {kTagged, with({"tags_and_notes.json"})},
      {kLogo, with({"client_logo.png"})},
      {kErrors | kIocs | kHits | kNote | kLogo,
       with({"error_log.json", "ioc_report.json", "ioc_report.csv", "stix_bundle.json", "selector_hits.json",
             "takedown_request.txt", "tags_and_notes.json", "client_logo.png"})},
      {kErrors | kIocs, with({"error_log.json", "ioc_report.json", "ioc_report.csv", "stix_bundle.json",
                              "takedown_request.txt"})},
  };
  // Defined-only tags, a missing logo and an empty logo path add no file; in the full case
  // selector_hits.json comes between stix_bundle.json and takedown_request.txt, and
  // client_logo.png comes last.
  for (const auto& c : cases) {
    SCOPED_TRACE("extras " + std::to_string(c.extras));
    RunInputs run;
    run.add("a.log", "plain text line\n");
    if (c.extras & kErrors) run.errors.push_back("Failed to copy /x: boom");
    if (c.extras & kHits) {
      run.selectors.add_selector("needle");
      run.selectors.scan_text("a needle here\n", "EVD-000001", "a.log");
    }
    // A scan with no selectors still extracts the IPv4 address as an indicator, which alone brings
    // the four indicator files.
    if (c.extras & kIocs) run.selectors.scan_text("beacon to 45.33.32.156 seen\n", "EVD-000001", "a.log");
    if (c.extras & kNote) run.tagging.add_note("", "case-level note");
    if (c.extras & kTagOnlyDefined) run.tagging.create_tag("unused");
    if (c.extras & kImportant) run.tagging.mark_important("EVD-000001");
    if (c.extras & kTagged) run.tagging.tag_item("EVD-000001", "malware");
    if (c.extras & kLogo) {
      // The copy is named client_logo.png in lower case, whatever the case of the source name.
      base::write_file(run.tmp.path / "Logo.PNG", kPng);
      run.logo = (run.tmp.path / "Logo.PNG").string();
    }
    if (c.extras & kMissingLogo) run.logo = (run.tmp.path / "missing.png").string();
    if (c.extras & kEmptyLogoPath) run.logo = "";
    auto gen = run.generator();
    // Checks both the returned order and the files actually present, so no file beyond the list
    // may appear.
    const auto names = gen.generate_all(run.docs);
    EXPECT_EQ(names, c.expected);
    auto sorted = c.expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files_in(run.docs), sorted);
  }
}

TEST(ReportSet, SecondCallOverwritesEveryFile) {
  RunInputs run;
  run.add("a.log", "x");
  run.errors.push_back("first");
  auto gen = run.generator();
  gen.generate_all(run.docs);
  // Every file, including error_log.json, is overwritten with stale text before the second call.
  for (const auto& n : kAlways) base::write_file(run.docs / n, "stale");
  base::write_file(run.docs / "error_log.json", "stale");
  run.errors.push_back("second");
  gen.generate_all(run.docs);
  for (const auto& n : files_in(run.docs)) EXPECT_NE(run.read(n), "stale") << n;
  // The message added after the generator was built is in the log, after the first one.
  EXPECT_EQ(Json::parse(run.read("error_log.json"))["errors"], Json::array({"first", "second"}));
}

TEST(ReportSet, UnwritableFolderFailsTheCall) {
  RunInputs run;
  run.add("a.log", "x");
  auto gen = run.generator();
  // The folder is not created for the caller; writing into it makes generate_all throw
  // std::runtime_error.
  EXPECT_THROW(gen.generate_all(run.tmp.path / "no-such-folder"), std::runtime_error);
}

TEST(Manifest, LayoutCharactersAndStatistics) {
  RunInputs run;
  run.case_info["examiner"] = "Zoë Ångström";
  // The default custody entry is replaced so every custody handler carries the non-ASCII name.
  run.coc.clear();
  run.coc.emplace_back("PACKAGE_CREATED", "Zoë Ångström", "created");
  run.add("a.log", std::string(1000, 'a'));
  run.add("b.txt", "bb", "documents");
  run.add("c.log", "ccc");
  auto gen = run.generator();
  gen.generate_all(run.docs);

  const std::string manifest = run.read("evidence_manifest.json");
  // The manifest keeps the name as raw UTF-8.
  EXPECT_NE(manifest.find("\"name\": \"Zoë Ångström\""), std::string::npos);
  EXPECT_NE(manifest.find("\"handler\": \"Zoë Ångström\""), std::string::npos);
  EXPECT_EQ(manifest.back(), '}');
  // The manifest opens with two-space indentation and these first keys, and its last byte is the
  // closing brace, with no line feed after it.
  EXPECT_EQ(manifest.rfind("{\n  \"manifest_version\": \"2.0\",\n  \"tool\": {\n    \"name\": ", 0), 0u);
  const std::string coc = run.read("chain_of_custody.json");
  EXPECT_NE(coc.find("\"handler\": \"Zo\\u00eb \\u00c5ngstr\\u00f6m\""), std::string::npos);
  EXPECT_EQ(coc.find("Zoë"), std::string::npos);
  EXPECT_EQ(coc.back(), ']');

  const Json m = Json::parse(manifest);
  // Written record by record, in the layout of a whole-tree dump.
  EXPECT_EQ(manifest, base::json_dump_indented(m, base::JsonChars::Utf8));
  std::vector<std::string> keys;
  // The test expects items() to yield keys in written order, which fixes the manifest's key order.
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest_version", "tool", "package", "case", "examiner",
                                            "system", "statistics", "evidence_items", "file_mapping",
                                            "verification_results", "failed_items", "symbolic_links",
                                            "chain_of_custody", "compliance"}));
  EXPECT_EQ(m["case"]["target_agency"], "OPP");
  EXPECT_EQ(m["package"]["created"], "2026-01-01T00:00:00.000000Z");
  EXPECT_TRUE(std::regex_match(m["package"]["completed"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(m["system"], run.system);
  const Json& s = m["statistics"];
  EXPECT_EQ(s["total_evidence_items"], 3);
  // 1000 + 2 + 3 bytes; below 1024 the human form stays in bytes with two decimals.
  EXPECT_EQ(s["total_size_bytes"], 1005);
  EXPECT_EQ(s["total_size_human"], "1005.00 B");
  // Categories in the order first seen; a.log and c.log both count as logs.
  EXPECT_EQ(s["categories"], Json::array({"logs", "documents"}));
  EXPECT_EQ(s["integrity_verified"], true);
  EXPECT_EQ(s["errors_encountered"], 0);
  EXPECT_EQ(s["items_failed"], 0);
  EXPECT_EQ(s["package_complete"], true);
  EXPECT_EQ(m["failed_items"], Json::array());
  EXPECT_EQ(m["symbolic_links"], Json::array());
  EXPECT_EQ(m["evidence_items"].size(), 3u);
  EXPECT_EQ(m["compliance"]["hash_algorithms"],
            Json::array({"MD5 (legacy compatibility)", "SHA-256 (primary)"}));
}

TEST(Manifest, IntegrityVerdict) {
  const struct {
    int items;
    std::vector<reports::VerificationRecord> records;
    bool expected;
  } cases[] = {
      {0, {}, true},
      {1, {verification_record("EVD-000001", true)}, true},
      {2, {verification_record("EVD-000001", true), verification_record("EVD-000002", false)}, false},
      // an item whose copy failed has no record, and is no verified item of the package
      {2, {verification_record("EVD-000001", true)}, false},
  };
  // The records made by add are replaced with the case's own, so c.records alone decides: zero
  // items is verified, and an item with no record or a failed record makes it false.
  for (const auto& c : cases) {
    RunInputs run;
    for (int i = 0; i < c.items; ++i) run.add("f" + std::to_string(i) + ".txt", "x");
    run.verification = c.records;
    auto gen = run.generator();
    gen.generate_manifest_json(run.docs);
    EXPECT_EQ(Json::parse(run.read("evidence_manifest.json"))["statistics"]["integrity_verified"],
              c.expected);
  }
}

TEST(HashManifest, BlocksAndSizeText) {
  RunInputs run;
  // 1,234,567 / 1,048,576 is about 1.177, shown as 1.18 MB next to the grouped byte count.
  run.add("big.bin", std::string(1234567, 'x'));
  auto& small = run.add("small.txt", std::string(999, 'y'));
  // Cleared hashes make both hash lines read N/A.
  small.hashes = {};  // as if never hashed
  auto gen = run.generator();
  gen.generate_hash_manifest(run.docs);
  const std::string text = run.read("hash_manifest.txt");
  const auto lines = base::split(text, "\n");
  // Nine header lines (0 to 8), eight lines per item (9 to 16 and 17 to 24), then the empty string
  // after the final line feed: 26 in all.
  ASSERT_GE(lines.size(), 26u);
  EXPECT_EQ(lines[0], "# QUARN Hash Manifest");
  EXPECT_EQ(lines[1], "# Case: 2026-IR-001 - Investigation");
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(R"(# Generated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(lines[3], "# Tool: QUARN Digital Evidence Packaging Tool v2.0.0");
  EXPECT_EQ(lines[4], "# Examiner: Jane Smith (Halvane Security Inc.)");
  EXPECT_EQ(lines[5], "#");
  EXPECT_EQ(lines[6], "# Format: EVIDENCE_ID | MD5 | SHA-256 | FILENAME | SIZE");
  EXPECT_EQ(lines[7], std::string(130, '='));
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "Evidence ID:  EVD-000001");
  EXPECT_EQ(lines[10], "Filename:     big.bin");
  EXPECT_EQ(lines[11], "Size:         1.18 MB (1,234,567 bytes)");
  EXPECT_EQ(lines[12], "MD5:          " + run.items[0].hashes.md5);
  EXPECT_EQ(lines[13].substr(0, 14), "SHA-256:      ");
  EXPECT_EQ(lines[14], "Collected:    " + run.items[0].collection_timestamp);
  EXPECT_EQ(lines[15], "Source:       " + run.items[0].source_path);
  EXPECT_EQ(lines[16], std::string(130, '-'));
  EXPECT_EQ(lines[19], "Size:         999.00 B (999 bytes)");
  EXPECT_EQ(lines[20], "MD5:          N/A");
  EXPECT_EQ(lines[21], "SHA-256:      N/A");
  EXPECT_EQ(lines.back(), "");  // every line ends in a line feed
  EXPECT_EQ(lines.size(), 26u);

  RunInputs empty;
  auto g2 = empty.generator();
  g2.generate_hash_manifest(empty.docs);
  // With no items the manifest ends right after the separator and one blank line.
  EXPECT_TRUE(empty.read("hash_manifest.txt").ends_with(std::string(130, '=') + "\n\n"));
}

TEST(HashManifest, DigitGrouping) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  // Groups of three digits from the right, up to the largest 64-bit value.
  for (const auto& [v, text] : cases) EXPECT_EQ(reports::group_digits(v), text);
}

TEST(CsvFiles, RowsQuotingAndLineEnds) {
  RunInputs run;
  // The name has a comma and quotes, so the field is quoted and each inner quote doubled.
  run.add("report, final \"v2\".txt", "x");
  run.coc.emplace_back("EVIDENCE_COPIED", "Jane Smith", "copied",
                       std::vector<std::string>{"EVD-000001", "EVD-000002"});
  auto gen = run.generator();
  gen.generate_inventory_csv(run.docs);
  gen.generate_coc_csv(run.docs);
  // Rows end in CRLF, so splitting leaves an empty string after the last row.
  const auto inv = base::split(run.read("evidence_inventory.csv"), "\r\n");
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[0],
            "evidence_id,original_filename,source_path,file_size_bytes,file_size_human,mime_type,category,"
            "md5,sha256,"
            "collection_timestamp,file_created,file_modified,file_accessed,notes");
  EXPECT_EQ(inv[1].rfind("EVD-000001,\"report, final \"\"v2\"\".txt\",", 0), 0u);
  // One byte, text/plain for the .txt name, and the default category logs.
  EXPECT_NE(inv[1].find(",1,1.00 B,text/plain,logs,"), std::string::npos);
  EXPECT_TRUE(inv[1].ends_with(","));  // empty notes field
  EXPECT_EQ(inv[2], "");
  const auto coc = base::split(run.read("chain_of_custody.csv"), "\r\n");
  EXPECT_EQ(coc[0], "entry_id,timestamp,action,handler,description,evidence_ids");
  EXPECT_TRUE(coc[1].ends_with(",PACKAGE_CREATED,Jane Smith,created,ALL"));
  // Row 3 is the copy entry, after PACKAGE_CREATED and the entry add made; its two IDs are joined
  // by comma and space, so the field is quoted.
  EXPECT_TRUE(coc.at(3).ends_with(",EVIDENCE_COPIED,Jane Smith,copied,\"EVD-000001, EVD-000002\""));
}

namespace {

// The selector report, the indicator report (with the summary's selectors and their hits) and
// the page's selector table of a run that scans the same texts each time, with times blanked.
std::string hit_documents(std::optional<std::size_t> hit_piece) {
  RunInputs run;
  // Hit storage may spill into the run's temp folder.
  run.selectors.set_spill_directory(run.tmp.path.string());
  // Without a piece size the hits stay in memory, as the on_disk check below expects.
  if (hit_piece) run.selectors.set_hit_piece(*hit_piece);
  // A keyword, a regular expression, spaces (a line of nothing else quotes an empty window,
  // so the match lies outside it) and empty matches.
  const std::pair<const char*, bool> values[] = {{"admin", false}, {"\\d+\\.\\d+", true}, {" ", false}, {"x*", true}};
  // add_selector returns the new selector; its ID becomes SEL1 to SEL4 from the count after each
  // add.
  for (const auto& [value, is_regex] : values)
    run.selectors.add_selector(value, "keyword", is_regex).id = "SEL" + std::to_string(run.selectors.selectors.size());
  std::string text;
  // Forty lines with admin in two cases, an address and accented letters; i = 0, 9, 18, 27 and 36
  // each add a spaces-only line, five in all.
  for (int i = 0; i < 40; ++i)
    text += "user admin from 10.0." + std::to_string(i % 7) + ".9 \u00e9t\u00e9 ADMIN\n" + (i % 9 == 0 ? "   \n" : "");
  run.add("a.log", text);
  // The same text scanned three times under different evidence IDs and file names, so hits come
  // from three sources.
  for (int k = 1; k <= 3; ++k) run.selectors.scan_text(text, "EVD-00000" + std::to_string(k), "f" + std::to_string(k));
  EXPECT_EQ(run.selectors.hit_store().on_disk(), hit_piece.has_value());
  auto gen = run.generator();
  EXPECT_EQ(gen.generate_selector_report(run.docs), "selector_hits.json");
  EXPECT_EQ(gen.generate_ioc_report_json(run.docs), "ioc_report.json");
  EXPECT_EQ(gen.generate_html_report(run.docs), "evidence_report.html");
  const std::string page = run.read("evidence_report.html");
  // The page part kept runs from the section title to the end of its first table.
  const std::size_t table = page.find("SELECTOR HITS");
  EXPECT_NE(table, std::string::npos);
  const std::string documents = run.read("selector_hits.json") + run.read("ioc_report.json") +
                                page.substr(table, page.find("</table>", table) - table);
  // Blanks timestamps in both the Z and +00:00 forms, so two runs compare equal despite different
  // generation times.
  static const std::regex TIME("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+(Z|\\+00:00)");
  return std::regex_replace(documents, TIME, "TIME");
}

}  // namespace

// A piece size of 64 makes the hits spill to the file during the scan; the other run keeps them in
// memory.
TEST(DataReports, HitDocumentsAreTheSameWhenTheHitsGoToTheFile) {
  // The hits written out after every few records, and kept in memory.
  const std::string spilled = hit_documents(64);
  const std::string kept = hit_documents(std::nullopt);
  const auto differ = std::mismatch(spilled.begin(), spilled.end(), kept.begin(), kept.end()).first - spilled.begin();
  // On a mismatch, prints the first differing offset and 200 bytes from each side.
  EXPECT_TRUE(spilled == kept) << "from byte " << differ << ": " << spilled.substr(differ, 200) << "\n versus "
                               << kept.substr(differ, 200);
  EXPECT_NE(spilled.find("\"match\": \" \""), std::string::npos);
  EXPECT_NE(spilled.find("\"context\": \"......\""), std::string::npos);  // the empty window
  EXPECT_NE(spilled.find("<td>f1</td>"), std::string::npos);  // the page's table has its rows
}

// Each data report matches the in-memory records it comes from, and these JSON files are pure
// ASCII with no final line feed.
TEST(DataReports, RecordsUnchangedAndFreshTimes) {
  RunInputs run;
  run.add("a.log", "beacon 45.33.32.156 and needle\n");
  run.selectors.add_selector("needle");
  run.selectors.scan_text("beacon 45.33.32.156 and needle\n", "EVD-000001", "a.log");
  run.errors = {"one", "two"};
  run.tagging.add_note("EVD-000001", "note é");
  auto gen = run.generator();
  gen.generate_all(run.docs);
  EXPECT_EQ(Json::parse(run.read("verification_report.json")), record_forms(run.verification));
  EXPECT_EQ(Json::parse(run.read("file_mapping.json")), record_forms(run.mapping));
  const Json ioc = Json::parse(run.read("ioc_report.json"));
  EXPECT_EQ(ioc["case_number"], "2026-IR-001");
  EXPECT_EQ(ioc["iocs"], run.selectors.get_all_iocs());
  // Only the address counts as an indicator; the needle match is a selector hit, not an indicator.
  EXPECT_EQ(ioc["summary"]["total_unique_iocs"], 1);
  const Json hits = Json::parse(run.read("selector_hits.json"));
  Json all_hits = Json::array();
  run.selectors.for_each_hit([&](const selectors::SelectorHit& h) { all_hits.push_back(h.to_dict()); });
  EXPECT_EQ(hits["all_hits"], all_hits);
  EXPECT_EQ(hits["selectors"][0], run.selectors.selectors[0].to_dict());
  EXPECT_EQ(ioc["summary"], run.selectors.get_ioc_summary());
  // The streamed reports keep the layout of every other documentation file.
  for (const char* name : {"ioc_report.json", "selector_hits.json", "stix_bundle.json"})
    EXPECT_EQ(run.read(name), base::json_dump_indented(Json::parse(run.read(name)), base::JsonChars::Ascii)) << name;
  EXPECT_EQ(hits["selectors"][0]["value"], "needle");
  EXPECT_EQ(run.read("ioc_report.csv"), run.selectors.generate_csv_export());
  EXPECT_EQ(
      run.read("takedown_request.txt"),
      run.selectors.generate_takedown_template("2026-IR-001", "Halvane Security Inc.", "Jane Smith", "OPP"));
  EXPECT_EQ(Json::parse(run.read("stix_bundle.json"))["type"], "bundle");
  const std::string tags = run.read("tags_and_notes.json");
  // The accented note is stored escaped, so the file stays ASCII.
  EXPECT_NE(tags.find("note \\u00e9"), std::string::npos);
  EXPECT_EQ(Json::parse(tags), run.tagging.to_dict());
  const Json errors = Json::parse(run.read("error_log.json"));
  EXPECT_EQ(errors["errors"], Json::array({"one", "two"}));
  EXPECT_TRUE(errors.contains("timestamp"));
  for (const auto* name :
       {"verification_report.json", "file_mapping.json", "ioc_report.json", "selector_hits.json",
        "stix_bundle.json", "tags_and_notes.json", "error_log.json", "chain_of_custody.json"}) {
    const std::string text = run.read(name);
    // None of these files ends with a line feed.
    EXPECT_NE(text.back(), '\n') << name;
    // ASSERT stops at the first non-ASCII byte of a file instead of reporting every one.
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << name;
  }
}
