#pragma once
// Small helpers of the route handlers: reading members of a route's JSON request, and lists
// of records. A request body that is valid JSON but not an object cannot be read by member
// and fails the route (the dispatcher answers 500).
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/unicode.hpp"

namespace quarn::web {

inline base::Json ok_record() {
  base::Json j = base::Json::object();
  j["ok"] = true;
  return j;
}

// The records of a list, each as its to_dict() gives it.
template <class T>
base::Json records_of(const std::vector<T>& items) {
  base::Json list = base::Json::array();
  for (const T& item : items) list.push_back(item.to_dict());
  return list;
}

// Removes the entries whose id is `id` (none when there is no such entry).
template <class T>
void erase_by_id(std::vector<T>& items, const std::string& id) {
  items.erase(std::remove_if(items.begin(), items.end(), [&](const T& item) { return item.id == id; }), items.end());
}

inline const char* json_type_name(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::array: return "list";
    case base::Json::value_t::string: return "str";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::number_float: return "float";
    case base::Json::value_t::null: return "NoneType";
    default: return "int";
  }
}

// The member, or nullptr when absent.
inline const base::Json* member(const base::Json& data, const char* key) {
  if (!data.is_object())
    throw std::runtime_error(std::string("'") + json_type_name(data) + "' object has no attribute 'get'");
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// A text member; absent or null gives nullopt, any other non-text value fails.
inline std::optional<std::string> optional_text(const base::Json& data, const char* key) {
  const base::Json* m = member(data, key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) throw std::runtime_error(std::string("'") + key + "' must be text, not " + json_type_name(*m));
  return m->get<std::string>();
}

// A text member, or `fallback` when absent or null.
inline std::string text_or(const base::Json& data, const char* key, const char* fallback = "") {
  return optional_text(data, key).value_or(fallback);
}

// A text member trimmed of white space at both ends ("" when absent or null).
inline std::string stripped_text(const base::Json& data, const char* key) {
  return base::strip(text_or(data, key));
}

// A yes/no member: JSON truthiness of any value.
inline bool truthy(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return false;
    case base::Json::value_t::boolean: return v.get<bool>();
    case base::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case base::Json::value_t::array:
    case base::Json::value_t::object: return !v.empty();
    case base::Json::value_t::number_float: return v.get<double>() != 0.0;
    default: return v.get<long long>() != 0;
  }
}

}  // namespace quarn::web
