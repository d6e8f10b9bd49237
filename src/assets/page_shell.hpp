#pragma once
// The document around the evidence report: head with the font stylesheet, the base theme
// (dark on screen), the header stylesheet and the print stylesheet (dark on white, sized for
// A4 and Letter); then the opened body.
#include <string>
#include <string_view>
#include <utility>

namespace quarn::assets {

struct PageShell {
  std::string start;
  std::string end;
};

// `page_css`, when given, is placed after every other rule of the style element (the report's
// print marks, see print_marks_css).
PageShell get_html_page_shell(const std::string& title = "QUARN Evidence Report", bool offline = false,
                              std::string_view page_css = {});

// The margin boxes of every printed page: the classification centred at the top and the foot,
// the case label at the foot on the left, "Page n of m" on the right. Each text goes into the
// stylesheet as a CSS string in which every character but letters, digits and spaces is a hex
// escape, so no value can end the string, the rule or the style element.
std::string print_marks_css(std::string_view classification, std::string_view case_label);

// The base theme stylesheet (colour variables and screen rules).
std::string base_theme_css();

}  // namespace quarn::assets
