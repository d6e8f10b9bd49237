#include "assets/report_header.hpp"

#include <fmt/format.h>

#include "assets/logos.hpp"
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
  if (client_logo_path) client_uri = load_client_logo(*client_logo_path);

  const std::string vendor_img =
      fmt::format(R"(<img src="{}" alt="Halvane Security" class="header-logo halvane-logo">)", vendor_uri);
  std::string left;
  std::string right;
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
  out += "      <div class=\"report-subtitle\">" + html_escape(case_number) + " \u2014 " +
         html_escape(case_name) + "</div>\n";
  out += "    </div>\n";
  out += "    <div class=\"logo-right\">" + right + "</div>\n";
  out += "  </div>\n";
  out += "  <div class=\"header-meta\">\n";
  out += "    <table class=\"meta-table\">\n";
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
  if (credit) out += "  <div class=\"powered-by\">Powered by QUARN | Halvane Security Inc.</div>\n";
  out += "</div>\n";
  return out;
}

std::string generate_report_header_css() {
  return R"(.report-header {
  background: linear-gradient(135deg, #0a0a1a 0%, #0d1117 50%, #0a0a1a 100%);
  border: 1px solid rgba(0, 212, 255, 0.3);
  border-radius: 8px;
  padding: 30px 40px;
  margin-bottom: 30px;
  position: relative;
}
.header-logos {
  display: flex;
  justify-content: space-between;
  align-items: center;
  margin-bottom: 20px;
}
.logo-left, .logo-right {
  width: 100px;
  flex: 0 0 100px;
}
.logo-right { text-align: right; }
.header-title-block {
  flex: 1;
  text-align: center;
}
.header-logo {
  max-width: 90px;
  max-height: 90px;
  object-fit: contain;
  opacity: 0.9;
  filter: drop-shadow(0 0 8px rgba(0, 212, 255, 0.3));
}
.header-logo:hover { opacity: 1; }
.client-logo { filter: drop-shadow(0 0 6px rgba(255, 255, 255, 0.2)); }
.report-title {
  color: #00d4ff;
  font-size: 2.2em;
  font-weight: 200;
  letter-spacing: 0.08em;
  margin-bottom: 8px;
  text-shadow: 0 0 20px rgba(0, 212, 255, 0.3);
}
.report-subtitle {
  color: rgba(255, 255, 255, 0.7);
  font-size: 1.1em;
  font-weight: 300;
  letter-spacing: 0.03em;
}
.header-meta {
  border-top: 1px solid rgba(0, 212, 255, 0.15);
  padding-top: 15px;
}
.meta-table {
  width: auto;
  margin: 0 auto;
  border-collapse: collapse;
}
.meta-table td {
  padding: 4px 12px;
  border: none;
  background: none;
}
.meta-label {
  color: rgba(0, 212, 255, 0.7);
  text-align: right;
  font-weight: 300;
  white-space: nowrap;
}
.meta-value {
  color: rgba(255, 255, 255, 0.85);
  font-weight: 200;
}
.powered-by {
  text-align: center;
  margin-top: 15px;
  color: rgba(255, 255, 255, 0.3);
  font-size: 0.75em;
  font-weight: 200;
  letter-spacing: 0.05em;
}
@media print {
  .report-header {
    background: #fff !important;
    border: 2px solid #333 !important;
    -webkit-print-color-adjust: exact !important;
    print-color-adjust: exact !important;
  }
  .report-title { color: #003366 !important; text-shadow: none !important; }
  .report-subtitle { color: #333 !important; }
  .meta-label { color: #666 !important; }
  .meta-value { color: #000 !important; }
  .header-logo { filter: none !important; opacity: 1 !important; }
}
)";
}

}  // namespace quarn::assets
