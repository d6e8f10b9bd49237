#pragma once
// The evidence report's header: logos, title, case subtitle and the meta table.
#include <optional>
#include <string>

namespace quarn::assets {

// Layouts: with custom_branding and a client logo that loads, the client logo on the left
// and a credit line; without custom_branding, client left and vendor right; with no usable
// client logo, the vendor logo alone on the right. Every text value is HTML-escaped here.
std::string generate_report_header_html(const std::string& case_number, const std::string& case_name,
                                        const std::string& organization, const std::string& examiner,
                                        const std::string& agency, const std::string& date_text,
                                        const std::optional<std::string>& client_logo_path = std::nullopt,
                                        bool custom_branding = false);

std::string generate_report_header_css();

}  // namespace quarn::assets
