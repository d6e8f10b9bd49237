#pragma once
// Reading text cells out of the records the reports receive.
#include <string>

#include "base/json_writer.hpp"

namespace quarn::reports {

// A JSON value as a cell: strings as they are, numbers in decimal, null empty.
inline std::string json_text(const base::Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// The member as a cell; a missing member (or a record that is no object) gives empty text.
inline std::string member_text(const base::Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it == record.end() ? std::string() : json_text(*it);
}

}  // namespace quarn::reports
