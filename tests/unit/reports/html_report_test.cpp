// The evidence report read back the way a browser reads it: each page is parsed by Python's
// html.parser (html_summary.py) and the decoded structure is checked here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <regex>

#include "base/fs_util.hpp"
#include "core/evidence_item.hpp"
#include "reports/report_generator.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"
#include "ui/console.hpp"

namespace fs = std::filesystem;
using quarn::base::Json;
using namespace quarn;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "body";
// A file name carrying an img element with an event handler; tests check it comes back from the
// parser only as plain text, never as an element or attribute.
const std::string kHostile = "<img src=x onerror=alert(1)>.txt";

// Each instance owns a fresh directory under the system temp folder and deletes the whole tree
// when destroyed; the error_code overload of remove_all keeps a failed removal from throwing out
// of the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-html-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer;
    // on failure the constructor throws before path is set.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Runs the helper script on one page and parses everything it prints to standard output as JSON;
// the script sits one level above the fixtures directory, under unit/reports.
Json summarise(const fs::path& page) {
  const std::string script = std::string(QUARN_FIXTURES) + "/../unit/reports/html_summary.py";
  // The system interpreter starts fastest; any python3 on the search path will do otherwise.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // popen hands the command to the shell, so both paths are wrapped in single quotes to keep
  // spaces inside them from splitting the arguments.
  const std::string cmd = python + " '" + script + "' '" + page.string() + "'";
  // With pclose as the deleter, the pipe is closed and the child waited for on every exit,
  // including when Json::parse below throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  // Output is read in 64 KiB chunks until fread returns 0; the script's exit status is not
  // checked, so whatever it printed, even nothing, goes to Json::parse.
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return Json::parse(out);
}

// Holds every input the report generator takes, with defaults for one case; a test changes fields,
// adds items and hits, then calls render.
struct Page {
  TempDir tmp;
  // Members are built in declaration order, so tmp already exists when docs is formed from its
  // path.
  fs::path docs = tmp.path / "documentation";
  Json case_info;
  std::vector<core::EvidenceItem> items;
  std::vector<core::ChainOfCustodyEntry> coc;
  std::vector<reports::VerificationRecord> verification;
  std::vector<reports::FileMappingRecord> mapping;
  selectors::SelectorEngine selectors;
  tagging::TaggingEngine tagging;
  // Hand-made hit records (with fields no real scan would give) and what they point to.
  std::deque<selectors::HitLabel> labels;
  // Both are deques because add_hit keeps pointers to their back elements; push_back on a deque
  // leaves earlier elements in place, whereas a growing vector could move them and leave earlier
  // hits pointing at freed memory.
  std::deque<selectors::ScanOrigin> origins;
  Json system = Json::object();
  std::vector<std::string> errors;
  std::optional<std::string> logo;
  bool offline = false;

  Page() {
    fs::create_directories(docs);
    fs::create_directories(tmp.path / "src");
    case_info = Json{{"case_number", "2026-IR-001"},
                     {"case_name", "Investigation"},
                     {"description", ""},
                     {"agency", "OPP"},
                     {"examiner", "Jane Smith"},
                     {"organization", "Halvane"},
                     {"classification", "SECRET"},
                     {"package_id", "PKG-1"},
                     {"start_time", "x"}};
    // An entry with no evidence IDs, which the custody table shows as ALL; its description holds
    // angle brackets to test escaping.
    coc.emplace_back("PACKAGE_CREATED", "Jane Smith", "Package <created>");
  }
  // Builds a hit by hand instead of scanning, so it can carry an empty file name or an evidence ID
  // with no item; every label shares one selector ID and differs only by value.
  void add_hit(const std::string& value, const std::string& evidence_id, const std::string& filename,
               std::size_t line, std::string_view window) {
    labels.push_back({"ABCD1234", value});
    origins.push_back({evidence_id, filename});
    selectors::SelectorHit h;
    h.selector = &labels.back();
    h.origin = &origins.back();
    h.line_number = line;
    h.window = window;
    selectors.add_hit(h);
  }
  // Writes the content under src, numbers the item by its position (the first becomes EVD-000001
  // in these tests), hashes it, then records verification: nullopt adds no record, false adds a
  // failed one.
  core::EvidenceItem& add(const std::string& name, const std::string& content, const std::string& category,
                          std::optional<bool> verified = true) {
    const fs::path p = tmp.path / "src" / name;
    base::write_file(p, content);
    items.emplace_back(p.string(), static_cast<int>(items.size()) + 1, category);
    items.back().compute_integrity();
    // The check is on presence, not value, so false still adds a record, with verified false.
    if (verified) {
      reports::VerificationRecord r;
      r.evidence_id = items.back().evidence_id;
      r.verified = *verified;
      verification.push_back(r);
    }
    // The reference points into items and becomes invalid on the next add, when the vector may
    // grow.
    return items.back();
  }
  // A fresh generator is made from the current fields on each call; the expectation also checks
  // the file name the generator returns.
  Json render() {
    reports::ReportGenerator gen(case_info, items, coc, verification, mapping, selectors, tagging, system,
                                 errors, logo, offline);
    EXPECT_EQ(gen.generate_html_report(docs), "evidence_report.html");
    return summarise(docs / "evidence_report.html");
  }
};

// Returns the first section with that header, or nullptr; callers that dereference without
// checking expect the section to exist.
const Json* section(const Json& s, const std::string& header) {
  for (const auto& sec : s["sections"]) {
    if (sec["header"] == header) return &sec;
  }
  return nullptr;
}

// Headers in page order, for comparing the full section list.
std::vector<std::string> section_headers(const Json& s) {
  std::vector<std::string> out;
  for (const auto& sec : s["sections"]) out.push_back(sec["header"].get<std::string>());
  return out;
}

}  // namespace

// Offline, with markup in case fields, file names, notes and custody text; checks the decoded page
// section by section and that the raw file holds none of that markup.
TEST(HtmlReport, FullPageWithHostileValuesOffline) {
  Page p;
  p.offline = true;
  p.case_info["case_name"] = "A & B <script>alert(1)</script>";
  p.case_info["organization"] = "Org \"quoted\" <b>";
  base::write_file(p.tmp.path / "client.png", kPng);
  p.logo = (p.tmp.path / "client.png").string();

  const std::string selector = "token&" + std::string(54, 'x');  // 60 characters
  std::string text;
  // Sixty matching lines give 60 hits; the stat counts all of them while the table shows only the
  // first 50.
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " " + selector + "\n";
  // Twenty distinct addresses plus the URL below make the 21 indicators in the stats.
  for (int i = 1; i <= 20; ++i) text += "beacon 45.33.32." + std::to_string(i) + "\n";
  // 19 + 100 + 4 = 123 characters, cut to 80 in the top indicators table.
  const std::string long_url = "http://bad.example/" + std::string(100, 'p') + "&q=1";
  text += long_url + "\n" + long_url + "\n";  // seen twice, so it leads the top indicators
  p.add(kHostile, text, "logs");
  // Seven bytes with no verification record, so the inventory says FAILED and the verdict counts
  // one item.
  p.add("b & c.log", "nothing", "logs", std::nullopt);  // its copy failed: no record
  p.add("tagged.txt", "plain", "documents");
  p.selectors.add_selector(selector);
  p.selectors.scan_text(text, "EVD-000001", kHostile);
  p.tagging.tag_item("EVD-000003", "network");
  p.tagging.tag_item("EVD-000003", "follow-up");
  p.tagging.mark_important("EVD-000003");
  // An empty evidence ID makes a case-level note.
  p.tagging.add_note("", "<b>bold</b> & note", "Jane <j>", "general");
  p.coc.emplace_back("EVIDENCE_COLLECTED", "Jane Smith", "Collected " + kHostile,
                     std::vector<std::string>{"EVD-000001"});

  const Json s = p.render();
  EXPECT_EQ(s["parse_errors"], Json::array());
  EXPECT_EQ(s["title"], "QUARN Evidence Report - 2026-IR-001");
  // Header, two divisions, the stat grid, seven sections and the footer, in that order.
  EXPECT_EQ(s["blocks"],
            Json::array({"report-header", "div", "div", "stat-grid", "section", "section", "section",
                         "section", "section", "section", "section", "report-footer"}));
  EXPECT_EQ(section_headers(s), (std::vector<std::string>{"EVIDENCE INVENTORY", "CATEGORY SUMMARY",
                                                          "IOC SUMMARY", "SELECTOR HITS", "TAGS & NOTES",
                                                          "CHAIN OF CUSTODY", "LEGAL COMPLIANCE NOTICE"}));
  EXPECT_EQ(s["classification"], "SECRET");
  // An item without a verified copy is no passed check: the report says the package is
  // incomplete.
  EXPECT_EQ(s["verdict"], "PACKAGE INCOMPLETE - 1 ITEM(S) NOT PACKAGED OR NOT VERIFIED");
  // Item sizes in order: the log text, "nothing" at 7 bytes and "plain" at 5.
  const std::uint64_t total = text.size() + 7 + 5;
  EXPECT_EQ(s["stats"],
            (Json::array({Json::array({"3", "Evidence Items"}),
                          Json::array({ui::format_size(total), "Total Data Size"}),
                          Json::array({"2", "Categories"}), Json::array({"2", "CoC Entries"}),
                          Json::array({"21", "IOCs Extracted"}), Json::array({"60", "Selector Hits"})})));

  // Header: client logo in the vendor's place, credit line, every value as text.
  EXPECT_EQ(s["header"]["subtitle"], "2026-IR-001 \u2014 A & B <script>alert(1)</script>");
  // A loadable logo takes the left slot, empties the right one and adds the credit line.
  EXPECT_EQ(s["header"]["left"], Json::array({"Client Logo"}));
  EXPECT_EQ(s["header"]["right"], Json::array());
  EXPECT_EQ(s["header"]["powered_by"], Json::array({"Powered by QUARN | Halvane Security Inc."}));
  // Parsed text equals the raw organization value, quotes and brackets included, so escaping lost
  // nothing.
  EXPECT_EQ(s["header"]["meta"][0], Json::array({"Organization:", "Org \"quoted\" <b>"}));
  EXPECT_EQ(s["images"].size(), 1u);
  // No script elements, event attributes or outside addresses in offline mode, despite the markup
  // in the inputs.
  EXPECT_EQ(s["scripts"], 0);
  EXPECT_EQ(s["event_attributes"], Json::array());
  EXPECT_EQ(s["outside_addresses"], Json::array());

  const Json& inv = (*section(s, "EVIDENCE INVENTORY"))["tables"][0];
  EXPECT_EQ(inv["headers"], Json::array({"ID", "Filename", "Category", "Size", "Type", "MD5", "SHA-256",
                                         "Integrity", "Tags"}));
  ASSERT_EQ(inv["rows"].size(), 3u);
  EXPECT_EQ(inv["rows"][0][0], "EVD-000001");
  EXPECT_EQ(inv["rows"][0][1], kHostile);
  EXPECT_EQ(inv["rows"][0][5], p.items[0].hashes.md5);
  EXPECT_EQ(inv["rows"][0][7], "VERIFIED");
  EXPECT_EQ(inv["rows"][1][1], "b & c.log");
  EXPECT_EQ(inv["rows"][1][7], "FAILED");
  // The important mark is appended to the ID cell of the marked item.
  EXPECT_EQ(inv["rows"][2][0], "EVD-000003 IMPORTANT");
  EXPECT_EQ(inv["rows"][2][8], "follow-up network");
  EXPECT_EQ(inv["rows"][0][8], "");

  const Json& cats = (*section(s, "CATEGORY SUMMARY"))["tables"][0];
  EXPECT_EQ(cats["rows"],
            (Json::array({Json::array({"logs", "2", ui::format_size(std::uint64_t(text.size() + 7))}),
                          Json::array({"documents", "1", "5.00 B"})})));

  const Json& ioc = *section(s, "IOC SUMMARY");
  EXPECT_EQ(ioc["headings"], Json::array({"Extraction Breakdown", "Top Indicators"}));
  const Json& breakdown = ioc["tables"][0]["rows"];
  std::vector<std::string> types;
  for (const auto& r : breakdown) types.push_back(r[0].get<std::string>());
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_NE(std::find(types.begin(), types.end(), "ipv4"), types.end());
  const Json& top = ioc["tables"][1];
  EXPECT_EQ(top["headers"], Json::array({"Type", "Value", "Occurrences", "Sources"}));
  // Fifteen of the 21 indicators are listed; the URL seen twice comes first.
  ASSERT_EQ(top["rows"].size(), 15u);
  EXPECT_EQ(top["rows"][0], Json::array({"url", long_url.substr(0, 80), "2", "2"}));
  for (const auto& r : top["rows"]) EXPECT_LE(r[1].get<std::string>().size(), 80u);

  const Json& hits = (*section(s, "SELECTOR HITS"))["tables"][0];
  EXPECT_EQ(hits["headers"], Json::array({"Selector", "Evidence", "File", "Line", "Context"}));
  ASSERT_EQ(hits["rows"].size(), 50u);
  // 6 + 34 characters; the ampersand is counted as one character, not as its escape sequence.
  EXPECT_EQ(hits["rows"][0][0], selector.substr(0, 40));
  EXPECT_EQ(hits["rows"][0][1], "EVD-000001");
  EXPECT_EQ(hits["rows"][0][2], kHostile);
  EXPECT_EQ(hits["rows"][0][3], "1");
  EXPECT_EQ(hits["rows"][49][3], "50");
  EXPECT_LE(hits["rows"][0][4].get<std::string>().size(), 80u);

  const Json& notes = *section(s, "TAGS & NOTES");
  EXPECT_EQ(notes["tables"][0]["headers"], Json::array({"Evidence", "Type", "Content", "Author", "Created"}));
  ASSERT_EQ(notes["tables"][0]["rows"].size(), 1u);
  EXPECT_EQ(notes["tables"][0]["rows"][0][0], "Case-level");
  EXPECT_EQ(notes["tables"][0]["rows"][0][2], "<b>bold</b> & note");
  EXPECT_EQ(notes["tables"][0]["rows"][0][3], "Jane <j>");

  const Json& coc = (*section(s, "CHAIN OF CUSTODY"))["tables"][0];
  ASSERT_EQ(coc["rows"].size(), 2u);
  EXPECT_EQ(coc["rows"][0][2], "PACKAGE_CREATED");
  EXPECT_EQ(coc["rows"][0][4], "Package <created>");
  // ALL for the entry created with no evidence IDs.
  EXPECT_EQ(coc["rows"][0][5], "ALL");
  EXPECT_EQ(coc["rows"][1][4], "Collected " + kHostile);

  const Json& legal = *section(s, "LEGAL COMPLIANCE NOTICE");
  // Notices are compared as decoded text, with heading and body joined by a space.
  ASSERT_EQ(legal["notices"].size(), 3u);
  EXPECT_EQ(
      legal["notices"][1].get<std::string>().rfind("Standards & Best Practices This package conforms", 0),
      0u);
  EXPECT_EQ(
      legal["notices"][2],
      "Hash Algorithms SHA-256 is used as the primary integrity verification algorithm. MD5 is included for "
      "backward compatibility with legacy forensic systems and databases.");
  // Tool line, generation time, then the package ID from case_info.
  ASSERT_EQ(s["footer"].size(), 3u);
  EXPECT_EQ(s["footer"][0], "QUARN Digital Evidence Packaging Tool v2.0.0 | Halvane Security Inc.");
  EXPECT_EQ(s["footer"][2], "Package: PKG-1");

  // The raw bytes never carry the hostile markup.
  const std::string raw = base::read_file(p.docs / "evidence_report.html");
  // Searching the raw bytes catches markup the parser might have repaired or dropped.
  EXPECT_EQ(raw.find("<img src=x"), std::string::npos);
  EXPECT_EQ(raw.find("<script"), std::string::npos);
}

// An item with a failed record (false, not absent) gives the integrity failure verdict; a tag that
// is only defined adds no tags section, and with no scans the indicator and hit sections are left
// out.
TEST(HtmlReport, PlainRunOnlineWithoutFindings) {
  Page p;
  p.add("a.log", "nothing to see", "logs", false);
  p.tagging.create_tag("defined-only");
  const Json s = p.render();
  EXPECT_EQ(section_headers(s), (std::vector<std::string>{"EVIDENCE INVENTORY", "CATEGORY SUMMARY",
                                                          "CHAIN OF CUSTODY", "LEGAL COMPLIANCE NOTICE"}));
  EXPECT_EQ(s["verdict"], "INTEGRITY FAILURES DETECTED");
  EXPECT_EQ(s["stats"][4], Json::array({"0", "IOCs Extracted"}));
  EXPECT_EQ(s["stats"][5], Json::array({"0", "Selector Hits"}));
  EXPECT_EQ(s["header"]["left"], Json::array());
  // Without a logo the vendor name sits on the right and no credit line appears.
  EXPECT_EQ(s["header"]["right"], Json::array({"Halvane Security"}));
  EXPECT_EQ(s["header"]["powered_by"], Json::array());
  // Online mode loads one web font stylesheet, the page's only outside address.
  EXPECT_EQ(s["outside_addresses"],
            Json::array(
                {"https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@200;300;400;500;600&family=IBM+"
                 "Plex+Mono:wght@200;300;400&display=swap"}));
}

// An important mark alone still brings the tags section, holding one paragraph and no table; a hit
// with an empty file name leaves an empty cell.
TEST(HtmlReport, ImportantWithoutNotesAndHitWithoutFileName) {
  Page p;
  p.add("a.log", "x", "logs");
  p.tagging.mark_important("EVD-000001");
  p.add_hit("kw", "EVD-000001", "", 7, "c");
  const Json s = p.render();
  const Json* notes = section(s, "TAGS & NOTES");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->at("tables"), Json::array());
  EXPECT_EQ(notes->at("paragraphs"), Json::array({"No notes recorded."}));
  const Json& hits = (*section(s, "SELECTOR HITS"))["tables"][0]["rows"];
  // The context is the window between two "..." markers.
  EXPECT_EQ(hits, Json::parse(R"([["kw", "EVD-000001", "", "7", "...c..."]])"));
}

// A PNG named .jpg and a logo path that does not exist are both handled as no logo.
TEST(HtmlReport, ClientLogoThatDoesNotLoadLeavesVendorLayout) {
  for (const char* name : {"client.jpg", "missing.png"}) {
    SCOPED_TRACE(name);
    Page p;
    base::write_file(p.tmp.path / "client.jpg", kPng);  // a PNG under a JPEG name
    p.logo = (p.tmp.path / name).string();
    p.add("a.log", "x", "logs");
    const Json s = p.render();
    EXPECT_EQ(s["header"]["left"], Json::array());
    EXPECT_EQ(s["header"]["right"], Json::array({"Halvane Security"}));
    EXPECT_EQ(s["header"]["powered_by"], Json::array());
  }
}

TEST(HtmlReport, CutsBeforeEscaping) {
  Page p;
  p.add("a.log", "x", "logs");
  // 39 letters then "&": the cut keeps the ampersand whole; an escape sequence is never split.
  const std::string value = std::string(39, 'a') + "&<" + std::string(20, 'b');
  // The context is "..." window "...".
  const std::string window = std::string(76, 'c') + "\u00e9\u00e9\u00e9";
  p.add_hit(value, "E", "f", 3, window);
  const Json s = p.render();
  const Json& row = (*section(s, "SELECTOR HITS"))["tables"][0]["rows"][0];
  // The "<" and the b's fall past the 40-character cut.
  EXPECT_EQ(row[0], std::string(39, 'a') + "&");
  // "..." plus 76 c's plus three é is 82 characters; cut to 80, it keeps one é, counted as one
  // character though UTF-8 gives it two bytes, and loses the closing marker.
  EXPECT_EQ(row[4], "..." + std::string(76, 'c') + "\u00e9");
  const std::string raw = base::read_file(p.docs / "evidence_report.html");
  // In the raw file the kept ampersand appears as one whole &amp; at the end of the span.
  EXPECT_NE(raw.find(">" + std::string(39, 'a') + "&amp;</span>"), std::string::npos);
}

// The generation time appears in header and footer in the same readable UTC form; each stamp is
// shown inside a time element that keeps the full stamp, and a custody entry without a stamp is
// shown as written, escaped.
TEST(HtmlReport, TimesReadAsUtcSecondsWithTheExactStampKept) {
  Page p;
  p.add("a.log", "x", "logs");
  p.tagging.add_note("EVD-000001", "seen", "Jane", "general");
  p.coc.emplace_back("EVIDENCE_COLLECTED", "Jane Smith", "odd entry");
  p.coc.back().timestamp = "recorded <late>";  // no stamp: shown as recorded
  const std::regex readable("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
  const Json s = p.render();
  EXPECT_EQ(s["header"]["meta"][3][0], "Date Generated:");
  EXPECT_TRUE(std::regex_match(s["header"]["meta"][3][1].get<std::string>(), readable)) << s["header"];
  EXPECT_EQ(s["footer"][1], "Report generated: " + s["header"]["meta"][3][1].get<std::string>());

  const std::string raw = base::read_file(p.docs / "evidence_report.html");
  auto shown_as = [&](const std::string& stamp) {
    // Characters 0 to 9 (the date), a space, characters 11 to 18 (the time), then UTC.
    const std::string text = stamp.substr(0, 10) + " " + stamp.substr(11, 8) + " UTC";
    EXPECT_NE(raw.find("<time datetime=\"" + stamp + "\">" + text + "</time>"), std::string::npos) << stamp;
    return text;
  };
  const Json& coc = (*section(s, "CHAIN OF CUSTODY"))["tables"][0]["rows"];
  ASSERT_EQ(coc.size(), 2u);
  EXPECT_EQ(coc[0][1], shown_as(p.coc[0].timestamp));
  EXPECT_EQ(coc[1][1], "recorded <late>");
  EXPECT_NE(raw.find(">recorded &lt;late&gt;</td>"), std::string::npos);
  const Json& notes = (*section(s, "TAGS & NOTES"))["tables"][0]["rows"];
  EXPECT_EQ(notes[0][4], shown_as(p.tagging.notes[0].created));
}

TEST(HtmlReport, EscapeOrder) {
  // Each ampersand is escaped once, first, so an existing &amp; becomes &amp;amp;; single quotes
  // are left as they are.
  EXPECT_EQ(reports::_html_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}
