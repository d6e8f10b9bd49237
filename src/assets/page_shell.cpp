#include "assets/page_shell.hpp"

#include "assets/fonts.hpp"
#include "assets/report_header.hpp"
#include "assets/stylesheets.hpp"
#include "base/html_escape.hpp"

namespace quarn::assets {

std::string base_theme_css() { return std::string(stylesheets::REPORT_THEME_CSS); }

PageShell get_html_page_shell(const std::string& title, bool offline) {
  PageShell shell;
  std::string& s = shell.start;
  s += "<!DOCTYPE html>\n";
  s += "<html lang=\"en\">\n";
  s += "<head>\n";
  s += "<meta charset=\"UTF-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  s += "<meta name=\"generator\" content=\"QUARN Digital Evidence Packaging Tool v2.0.0\">\n";
  s += "<meta name=\"author\" content=\"Halvane Security Inc.\">\n";
  s += "<title>" + base::html_escape(title) + "</title>\n";
  s += "<style>\n";
  s += offline ? FONT_CSS_OFFLINE : FONT_CSS;
  s += base_theme_css();
  s += generate_report_header_css();
  s += "</style>\n";
  s += "</head>\n";
  s += "<body>\n";
  s += "<div class=\"container\">\n";
  shell.end = "</div>\n</body>\n</html>\n";
  return shell;
}

}  // namespace quarn::assets
