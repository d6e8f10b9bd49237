/*
 * Renders the report header block as HTML. It loads the logos as data URIs, decides which side
 * each goes on, and then writes the title, the escaped case subtitle and a five-row meta table.
 * The vendor logo's URI is fetched on every call, even in the custom-branding layout that leaves
 * it out. generate_report_header_css returns the embedded header stylesheet that
 * get_html_page_shell puts in the page head.
 */
#include "assets/report_header.hpp"

#include <fmt/format.h>

#include "assets/logos.hpp"
#include "assets/stylesheets.hpp"
#include "base/html_escape.hpp"

namespace quarn::assets {

using base::html_escape;

std::string generate_report_header_html(const std::string& case_number, const std::string& case_name,
                                        const std::string& organization, const std::string& examiner,
                                        const std::string& agency, const std::string& date_text,
                                        const std::optional<std::string>& client_logo_path,
                                        bool custom_branding) {
  const std::string vendor_uri = get_halvane_logo_data_uri();
  std::optional<std::string> client_uri;
  // A path whose logo fails to load leaves client_uri empty, so it gets the same vendor-only
  // layout as no path at all.
  if (client_logo_path) client_uri = load_client_logo(*client_logo_path);

  const std::string vendor_img =
      fmt::format(R"(<img src="{}" alt="Halvane Security" class="header-logo halvane-logo">)", vendor_uri);
  std::string left;
  std::string right;
  // Set only for a loaded client logo with custom_branding. The credit line then goes below the
  // meta table, and the right-hand cell stays empty.
  bool credit = false;
  if (client_uri) {
    left = fmt::format(R"(<img src="{}" alt="Client Logo" class="header-logo client-logo">)", *client_uri);
    if (custom_branding) {
      credit = true;
    } else {
      right = vendor_img;
    }
  } else {
    right = vendor_img;
  }

  std::string out;
  out += "<div class=\"report-header\">\n";
  out += "  <div class=\"header-logos\">\n";
  out += "    <div class=\"logo-left\">" + left + "</div>\n";
  out += "    <div class=\"header-title-block\">\n";
  out += "      <div class=\"report-title\">DIGITAL EVIDENCE REPORT</div>\n";
  // Case number and name are escaped separately and joined by an em dash (U+2014).
  out += "      <div class=\"report-subtitle\">" + html_escape(case_number) + " \u2014 " +
         html_escape(case_name) + "</div>\n";
  out += "    </div>\n";
  out += "    <div class=\"logo-right\">" + right + "</div>\n";
  out += "  </div>\n";
  out += "  <div class=\"header-meta\">\n";
  out += "    <table class=\"meta-table\">\n";
  // Only the caller's values pass through html_escape. The labels and the Tool value are fixed
  // literals that go out as written.
  const std::pair<const char*, std::string> rows[] = {
      {"Organization:", html_escape(organization)},
      {"Examiner:", html_escape(examiner)},
      {"Target Agency:", html_escape(agency)},
      {"Date Generated:", html_escape(date_text)},
      {"Tool:", "QUARN Digital Evidence Packaging Tool v2.0.0"},
  };
  for (const auto& [label, value] : rows) {
    out += fmt::format("      <tr><td class=\"meta-label\">{}</td><td class=\"meta-value\">{}</td></tr>\n",
                       label, value);
  }
  out += "    </table>\n";
  out += "  </div>\n";
  // The credit line is the only place the vendor is named when its logo is left out.
  if (credit) out += "  <div class=\"powered-by\">Powered by QUARN | Halvane Security Inc.</div>\n";
  out += "</div>\n";
  return out;
}

std::string generate_report_header_css() { return std::string(stylesheets::REPORT_HEADER_CSS); }

}  // namespace quarn::assets
