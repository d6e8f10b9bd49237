#pragma once
// CSV rows: comma separators, CR LF row ends, a field quoted (inner quotes doubled) only
// when it holds a comma, a double quote, CR or LF.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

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
