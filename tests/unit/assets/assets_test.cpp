/*
 * Unit tests for the asset helpers that build report pages: the built-in vendor logo and the order
 * in which logo files are searched for, client-logo signature checks, loading and copying, the
 * report header's three layouts and its escaping, the page shell with and without outside font
 * addresses, and the CSS-escaped print marks. Each test writes the files it needs into a TempDir
 * that is removed when the test ends. Data URIs are read back through decoded_payload, so the
 * checks compare the carried bytes rather than their base64 text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "assets/fonts.hpp"
#include "assets/logos.hpp"
#include "assets/page_shell.hpp"
#include "assets/report_header.hpp"
#include "base/base64.hpp"
#include "base/fs_util.hpp"

namespace fs = std::filesystem;
using namespace quarn::assets;

namespace {

// The explicit length keeps the embedded zero bytes, at which a plain literal would stop; only the
// leading signature matters to the checks, the text after it is filler.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest-of-image";
const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif-body";

// A uniquely named scratch folder; the error_code overload of remove_all keeps the destructor from
// throwing if removal fails.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-assets-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& name, const std::string& content) const {
    fs::path p = path / name;
    quarn::base::write_file(p, content);
    return p;
  }
  fs::path path;
};

// A wrong prefix or bad base64 is recorded as a failure, but the function still returns (empty on
// bad base64) so the calling test can go on.
std::string decoded_payload(const std::string& uri, const std::string& prefix) {
  EXPECT_EQ(uri.substr(0, prefix.size()), prefix);
  auto bytes = quarn::base::base64_decode(uri.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// Reads four bytes big-endian from `at`; the cast to unsigned char stops bytes of 0x80 and above
// from sign-extending. Example: bytes 00 00 07 D0 give 2000. The caller must make sure at + 3 is
// inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

}  // namespace

// The offsets follow the PNG layout: an 8-byte signature, then IHDR's 4-byte length and 4-byte
// type at 12, width at 16, height at 20, bit depth at 24 and colour type at 25. IHDR's 13 data
// bytes and 4-byte CRC end at 8+4+4+13+4 = 33, where the next chunk's length sits, with its type
// at 37.
TEST(VendorLogo, BuiltInPngIs2000SquareRgbWithOneTransparentColour) {
  ASSERT_FALSE(HALVANE_LOGO_BASE64.empty());
  const std::string png = decoded_payload(get_halvane_logo_data_uri(), "data:image/png;base64,");
  // The embedded text is exactly the file in the source tree.
  EXPECT_EQ(png, quarn::base::read_file(fs::path(QUARN_FIXTURES) / ".." / ".." / "src" / "assets" /
                                        "halvane_logo.png"));
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 2000u);
  EXPECT_EQ(be32(png, 20), 2000u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 2);  // colour type: RGB
  // The chunk after IHDR is tRNS with one 16-bit RGB triple.
  EXPECT_EQ(png.substr(37, 4), "tRNS");
  // Six bytes of tRNS data is three 16-bit samples, one RGB colour.
  EXPECT_EQ(be32(png, 33), 6u);
}

// The first two places are under the project root; the last is a per-user folder chosen by the
// platform string.
TEST(VendorLogo, SearchOrderAndFallbacks) {
  TempDir tmp;
  const fs::path root = tmp.path / "root";
  const fs::path home = tmp.path / "home";
  EXPECT_EQ(_halvane_logo_search_paths(root, home, "linux"),
            (std::vector<fs::path>{root / "assets/halvane_logo.png", root / "src/assets/halvane_logo.png",
                                   home / ".config/quarn/halvane_logo.png"}));
  EXPECT_EQ(_halvane_logo_search_paths(root, home, "windows").back(),
            home / "AppData/Local/QUARN/halvane_logo.png");
  EXPECT_EQ(_halvane_logo_search_paths(root, home, "darwin").back(),
            home / "Library/Application Support/QUARN/halvane_logo.png");

  const auto paths = _halvane_logo_search_paths(root, home, "linux");
  // Nothing found: the SVG.
  const std::string svg = decoded_payload(_halvane_logo_data_uri("", paths), "data:image/svg+xml;base64,");
  EXPECT_EQ(svg, HALVANE_LOGO_SVG);
  EXPECT_NE(svg.find("viewBox=\"0 0 200 200\""), std::string::npos);
  EXPECT_NE(svg.find("width=\"80\" height=\"80\""), std::string::npos);

  // A file that exists but cannot be read (here a folder) is skipped; the next one is used,
  // whatever its content.
  fs::create_directories(paths[0]);
  fs::create_directories(paths[2].parent_path());
  quarn::base::write_file(paths[2], "not really a png");
  EXPECT_EQ(decoded_payload(_halvane_logo_data_uri("", paths), "data:image/png;base64,"), "not really a png");
  fs::create_directories(paths[1].parent_path());
  quarn::base::write_file(paths[1], "second");
  EXPECT_EQ(decoded_payload(_halvane_logo_data_uri("", paths), "data:image/png;base64,"), "second");

  // With built-in text the files are never looked at.
  EXPECT_EQ(_halvane_logo_data_uri("QUJD", paths), "data:image/png;base64,QUJD");
}

// The signature must match the extension's type, and at least four bytes are needed. An SVG is
// accepted with upper-case tags or after an XML declaration, but not when its root element comes
// only after a long leading comment. Extensions with no signature test pass on any content.
TEST(ClientLogo, SignatureTests) {
  const struct {
    std::string content;
    const char* ext;
    bool ok;
  } cases[] = {
      {kPngBytes, ".png", true},
      {kPngBytes, ".jpg", false},  // a PNG under a JPEG name
      {kJpegBytes, ".jpg", true},
      {kJpegBytes, ".jpeg", true},
      {"GIF89a....", ".gif", true},
      {"GIF7....", ".gif", false},
      {"BM......", ".bmp", true},
      {"RIFF....WEBP", ".webp", true},
      {std::string("\0\0\1\0\1\0", 6), ".ico", true},
      {std::string("\0\0\2\0\1\0", 6), ".ico", false},
      {"\x89PN", ".png", false},  // shorter than four bytes
      {"<SVG xmlns='x'></SVG>", ".svg", true},
      {"<?xml version='1.0'?><svg/>", ".svg", true},
      {"<!--" + std::string(300, 'c') + "--><svg></svg>", ".svg", false},
      {"anything", ".tif", true},  // types from the platform table carry no test
  };
  for (const auto& c : cases)
    EXPECT_EQ(_validate_image_bytes(c.content, c.ext), c.ok) << c.ext << " " << c.content;
}

// Loading applies the same checks: an upper-case extension is accepted, while a mismatched
// signature, too few bytes, a missing file, a non-image extension or no extension at all give
// nothing.
TEST(ClientLogo, LoadGivesDataUriOrNothing) {
  TempDir tmp;
  const auto png = tmp.write("logo.png", kPngBytes);
  EXPECT_EQ(load_client_logo(png.string()), "data:image/png;base64," + quarn::base::base64_encode(kPngBytes));
  EXPECT_EQ(load_client_logo(tmp.write("LOGO.PNG", kPngBytes).string()).value_or("").substr(0, 22),
            "data:image/png;base64,");
  EXPECT_EQ(load_client_logo(tmp.write("logo.jpg", kPngBytes).string()), std::nullopt);
  EXPECT_EQ(load_client_logo(tmp.write("tiny.png", "\x89PN").string()), std::nullopt);
  EXPECT_EQ(load_client_logo((tmp.path / "missing.png").string()), std::nullopt);
  EXPECT_EQ(load_client_logo(tmp.write("logo.txt", kPngBytes).string()), std::nullopt);
  EXPECT_EQ(load_client_logo(tmp.write("noext", kPngBytes).string()), std::nullopt);
  EXPECT_EQ(load_client_logo(tmp.write("logo.svg", "<svg viewBox='0 0 1 1'></svg>").string())
                .value_or("")
                .substr(0, 26),
            "data:image/svg+xml;base64,");
  // .tif has no signature test; it is accepted when the platform table maps it to an image type.
  EXPECT_EQ(load_client_logo(tmp.write("scan.tif", "II*-tiff").string()).value_or("").substr(0, 16),
            "data:image/tiff;");
  // A folder exists but cannot be read.
  fs::create_directories(tmp.path / "dir.png");
  EXPECT_EQ(load_client_logo((tmp.path / "dir.png").string()), std::nullopt);
}

// The copy keeps the source's permission bits and both timestamps and overwrites an existing
// target. Its name is client_logo plus the source's extension in lower case, so Brand.PNG becomes
// client_logo.png.
TEST(ClientLogo, CopyKeepsContentModeAndTimes) {
  TempDir tmp;
  const fs::path docs = tmp.path / "docs";
  fs::create_directories(docs);
  const auto src = tmp.write("Brand.PNG", kPngBytes);
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // utimensat takes the access time first and the modification time second; the nanosecond part
  // checks that sub-second precision survives.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  quarn::base::write_file(docs / "client_logo.png", "old content");

  EXPECT_EQ(copy_client_logo_to_package(src.string(), docs), "client_logo.png");
  struct stat st {};
  ASSERT_EQ(::stat((docs / "client_logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(quarn::base::read_file(docs / "client_logo.png"), kPngBytes);

  // Content is not tested on copy; the name follows the extension.
  EXPECT_EQ(copy_client_logo_to_package(tmp.write("x.jpg", kPngBytes).string(), docs), "client_logo.jpg");
  EXPECT_EQ(copy_client_logo_to_package(tmp.write("plain", "x").string(), docs), "client_logo");
  // A missing source or a destination folder that does not exist gives nothing rather than
  // throwing.
  EXPECT_EQ(copy_client_logo_to_package((tmp.path / "missing.png").string(), docs), std::nullopt);
  EXPECT_EQ(copy_client_logo_to_package(src.string(), tmp.path / "no-such-dir"), std::nullopt);
}

// Three outcomes: a valid logo with custom branding puts the client logo on the left, no vendor
// logo and a credit line; a valid logo without it shows both logos; an invalid, absent or missing
// logo leaves only the vendor logo on the right, whatever custom says.
TEST(ReportHeader, ThreeLayouts) {
  TempDir tmp;
  const auto good = tmp.write("c.png", kPngBytes).string();
  const auto bad = tmp.write("c.jpg", kPngBytes).string();
  const std::string client_img = "alt=\"Client Logo\" class=\"header-logo client-logo\"";
  const std::string vendor_img = "alt=\"Halvane Security\" class=\"header-logo halvane-logo\"";
  const std::string credit = "<div class=\"powered-by\">Powered by QUARN | Halvane Security Inc.</div>";
  // Takes the text from the opening div up to the next closing div, so each check sees only that
  // side's markup.
  auto left = [](const std::string& h) {
    auto a = h.find("<div class=\"logo-left\">");
    return h.substr(a, h.find("</div>", a) - a);
  };
  auto right = [](const std::string& h) {
    auto a = h.find("<div class=\"logo-right\">");
    return h.substr(a, h.find("</div>", a) - a);
  };
  const struct {
    std::optional<std::string> logo;
    bool custom;
    bool client_left, vendor_right, has_credit;
  } cases[] = {
      {good, true, true, false, true},
      {good, false, true, true, false},
      {bad, true, false, true, false},
      {bad, false, false, true, false},
      {std::nullopt, true, false, true, false},
      {tmp.path.string() + "/missing.png", true, false, true, false},
  };
  for (const auto& c : cases) {
    const std::string h =
        generate_report_header_html("C-1", "Name", "Org", "Ex", "Ag", "2026", c.logo, c.custom);
    SCOPED_TRACE(c.logo.value_or("(none)") + (c.custom ? " custom" : ""));
    EXPECT_EQ(left(h).find(client_img) != std::string::npos, c.client_left);
    EXPECT_EQ(right(h).find(vendor_img) != std::string::npos, c.vendor_right);
    EXPECT_EQ(left(h).find("<img") != std::string::npos, c.client_left);
    EXPECT_EQ(right(h).find("<img") != std::string::npos, c.vendor_right);
    EXPECT_EQ(h.find(credit) != std::string::npos, c.has_credit);
  }
}

// Every value is HTML-escaped, quotes included; the subtitle joins the case number and name with
// an em dash.
TEST(ReportHeader, EscapesEveryValue) {
  const std::string h = generate_report_header_html("<c>", "A & \"B\" <i>", "<o>", "<e>", "<a>", "<d>");
  EXPECT_NE(h.find("<div class=\"report-subtitle\">&lt;c&gt; \u2014 A &amp; &quot;B&quot; &lt;i&gt;</div>"),
            std::string::npos);
  for (const char* v : {"&lt;o&gt;", "&lt;e&gt;", "&lt;a&gt;", "&lt;d&gt;"})
    EXPECT_NE(h.find(v), std::string::npos) << v;
  for (const char* raw : {"<c>", "<i>", "<o>", "<e>", "<a>", "<d>"})
    EXPECT_EQ(h.find(raw), std::string::npos) << raw;
  EXPECT_NE(
      h.find("<td class=\"meta-label\">Tool:</td><td class=\"meta-value\">QUARN Digital Evidence Packaging "
             "Tool v2.0.0</td>"),
      std::string::npos);
}

namespace {
// Every outside address named in a page, with the embedded data URIs removed first.
std::vector<std::string> outside_addresses(std::string page) {
  page = std::regex_replace(page, std::regex("data:[a-z+/-]+;base64,[A-Za-z0-9+/=]*"), "");
  std::vector<std::string> found;
  std::regex addr(R"((https?:)?//[A-Za-z0-9.-]+[^\s'")]*)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), addr); it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}
}  // namespace

// The offline shell names no outside address and no web font, while the online shell names exactly
// one: the font configuration's stylesheet address, which FONT_CSS imports on its first line.
TEST(PageShell, OfflineNamesNoOutsideAddress) {
  const auto online = get_html_page_shell("T", false);
  const auto offline = get_html_page_shell("T", true);
  EXPECT_EQ(outside_addresses(offline.start + offline.end), std::vector<std::string>{});
  EXPECT_EQ(offline.start.find("@import"), std::string::npos);
  EXPECT_EQ(offline.start.find("IBM Plex"), std::string::npos);
  EXPECT_EQ(outside_addresses(online.start + online.end),
            std::vector<std::string>{std::string(FONT_CONFIG.google_fonts_url)});
  EXPECT_EQ(FONT_CSS.rfind(
                "@import url('https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@200;300;400;500;600"
                "&family=IBM+Plex+Mono:wght@200;300;400&display=swap');\n",
                0),
            0u);
}

// The title is escaped, the head opens in a fixed order, and the style sheet holds font rules,
// then the theme, then the header rules, so later rules override earlier ones. The shell ends
// inside the container div, which shell.end closes.
TEST(PageShell, StructureAndOrder) {
  const auto shell = get_html_page_shell("Case <1> & \"x\"", true);
  const std::string& s = shell.start;
  EXPECT_EQ(s.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n", 0), 0u);
  EXPECT_NE(s.find("<title>Case &lt;1&gt; &amp; &quot;x&quot;</title>"), std::string::npos);
  EXPECT_NE(s.find("<meta name=\"generator\" content=\"QUARN Digital Evidence Packaging Tool v2.0.0\">"),
            std::string::npos);
  // Font rules, then the theme, then the header rules (whose title rule wins).
  const auto fonts = s.find(FONT_CSS_OFFLINE);
  const auto theme = s.find("--bg-primary: #0a0a0f;");
  const auto header = s.find(generate_report_header_css());
  ASSERT_NE(fonts, std::string::npos);
  EXPECT_LT(fonts, theme);
  EXPECT_LT(theme, header);
  EXPECT_TRUE(s.ends_with("<body>\n<div class=\"container\">\n"));
  EXPECT_EQ(shell.end, "</div>\n</body>\n</html>\n");
  EXPECT_NE(s.find("@media print"), std::string::npos);
  // With no arguments, the shell uses the default report title.
  EXPECT_EQ(get_html_page_shell().start.find("<title>QUARN Evidence Report</title>") != std::string::npos,
            true);
}

// The key order checked here shows that the JSON object keeps its members in insertion order.
TEST(Fonts, ConfigOrderAndOfflineStacks) {
  const auto d = FONT_CONFIG.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"primary", "weight", "weight_name", "monospace", "fallback_stack",
                                            "mono_fallback_stack", "google_fonts_url"}));
  EXPECT_NE(FONT_CSS.find("* { font-family: 'IBM Plex Sans', 'Segoe UI'"), std::string::npos);
  EXPECT_NE(FONT_CSS_OFFLINE.find(
                "body { font-family: 'Segoe UI', 'Helvetica Neue', Arial, sans-serif; font-weight: 200; }"),
            std::string::npos);
  EXPECT_NE(FONT_CSS_OFFLINE.find("table { font-weight: 200; }"), std::string::npos);
  EXPECT_EQ(FONT_CSS_OFFLINE.find("* {"), std::string::npos);
}

// Each punctuation or non-ASCII character is written as a backslash, its hex code point and a
// terminating space, so "-" becomes "\2d ". A space in the value stays after that terminating
// space, which is why "; }" gives "\3b  \7d ". Plain letters, digits and spaces pass unchanged.
TEST(PrintMarks, ValuesCannotLeaveTheirCssString) {
  const struct {
    std::string value;
    std::string css;  // the value as it must appear between the quotes
  } cases[] = {
      {"SECRET", "SECRET"},
      {"PROTECTED B", "PROTECTED B"},
      {"Case 2026-IR-042", "Case 2026\\2d IR\\2d 042"},
      {"\"; } body { display: none } </style><script>x</script>",
       "\\22 \\3b  \\7d  body \\7b  display\\3a  none \\7d  \\3c \\2f style\\3e \\3c script\\3e x\\3c \\2f "
       "script\\3e "},
      {"back\\slash\nline", "back\\5c slash\\a line"},
      {"Zo\xc3\xab \xe2\x80\x94 \xf0\x9f\x94\x92", "Zo\\eb  \\2014  \\1f512 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string css = print_marks_css(c.value, c.value);
    const std::string quoted = "\"" + c.css + "\"";
    EXPECT_NE(css.find("@top-center { content: " + quoted + "; }"), std::string::npos) << css;
    EXPECT_NE(css.find("@bottom-center { content: " + quoted + "; }"), std::string::npos);
    EXPECT_NE(css.find("@bottom-left { content: " + quoted + "; }"), std::string::npos);
    EXPECT_EQ(css.find('<'), std::string::npos);
    // Every output byte lies between 1 and 126, so no raw multi-byte or control character reaches
    // the style sheet.
    EXPECT_TRUE(std::all_of(css.begin(), css.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
  }
  EXPECT_NE(print_marks_css("S", "C").find(
                "@bottom-right { content: \"Page \" counter(page) \" of \" counter(pages); }"),
            std::string::npos);
}

// The page's own CSS comes after the header rules and the @media print block and ends right before
// </style>, so its margin boxes override the rest.
TEST(PageShell, PrintRulesComeLastAndThePageCssAfterThem) {
  const std::string marks = print_marks_css("SECRET", "Case 1");
  const auto shell = get_html_page_shell("T", true, marks);
  const std::string& s = shell.start;
  const auto header = s.find(generate_report_header_css());
  const auto print = s.find("@media print");
  const auto page = s.find(marks);
  ASSERT_NE(print, std::string::npos);
  ASSERT_NE(page, std::string::npos);
  EXPECT_LT(header, print);
  EXPECT_LT(print, page);
  EXPECT_EQ(s.find("</style>"), page + marks.size());
  // The screen rules carry no print rule of their own; the shell without marks names no margin box.
  EXPECT_EQ(base_theme_css().find("@media print"), std::string::npos);
  EXPECT_EQ(generate_report_header_css().find("@media print"), std::string::npos);
  EXPECT_EQ(get_html_page_shell("T", true).start.find("content: \""), std::string::npos);
}
