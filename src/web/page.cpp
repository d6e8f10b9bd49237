#include "web/page.hpp"

namespace quarn::web {

std::string render_index_page(std::string_view token) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
      "<meta name=\"quarn-token\" content=\"";
  page.append(token);
  page += "\"><title>QUARN</title></head><body><h1>QUARN</h1></body></html>\n";
  return page;
}

}  // namespace quarn::web
