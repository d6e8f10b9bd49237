#pragma once
// The document around the evidence report: head with the font stylesheet, the base theme
// (dark on screen, black on white in print) and the header stylesheet; then the opened body.
#include <string>
#include <utility>

namespace quarn::assets {

struct PageShell {
  std::string start;
  std::string end;
};

PageShell get_html_page_shell(const std::string& title = "QUARN Evidence Report", bool offline = false);

// The base theme stylesheet (colour variables, screen rules and forced print rules).
std::string base_theme_css();

}  // namespace quarn::assets
