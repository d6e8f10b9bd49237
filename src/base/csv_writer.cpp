/*
 * Implements the CSV helpers. Each field is first neutralized and then quoted only when needed,
 * and csv_row joins the fields with commas and ends the row with CR LF.
 */
#include "base/csv_writer.hpp"

namespace quarn::base {

std::string csv_neutralize(std::string_view f) {
  // Checks the first character of the raw field. "-5" becomes "'-5", and "=A,B" becomes "'=A,B",
  // which is then quoted for its comma.
  if (!f.empty() && std::string_view("=+-@\t\r").find(f.front()) != std::string_view::npos)
    return "'" + std::string(f);
  return std::string(f);
}

std::string csv_field(std::string_view raw) {
  const std::string f = csv_neutralize(raw);
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string out = "\"";
  for (char c : f) {
    // Every inner quote is doubled, so a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += csv_field(fields[i]);
  }
  out += "\r\n";
  return out;
}

}  // namespace quarn::base
