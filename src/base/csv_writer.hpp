#pragma once
// CSV rows: comma separators, CR LF row ends, a field quoted (inner quotes doubled) only
// when it holds a comma, a double quote, CR or LF.
//
// A spreadsheet opening the file runs a cell that begins with "=", "+", "-" or "@" (and,
// in some programs, with a tab or CR) as a formula, so such a cell is written with a single
// quote in front, which spreadsheets show as text (OWASP's advice against CSV injection).
// Evidence file names and selector values are outside text; the JSON documents keep them
// exactly.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

// `field` with a single quote in front when a spreadsheet would take it for a formula.
std::string csv_neutralize(std::string_view field);
std::string csv_field(std::string_view field);
std::string csv_row(const std::vector<std::string>& fields);

class CsvWriter {
 public:
  void row(const std::vector<std::string>& fields) { _out += csv_row(fields); }
  const std::string& str() const { return _out; }

 private:
  std::string _out;
};

}  // namespace quarn::base
