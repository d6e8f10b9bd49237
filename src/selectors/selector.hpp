#pragma once
// Selectors (tracked keywords / regular expressions with their hits) and indicator records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/time_util.hpp"
#include "selectors/regex.hpp"

namespace quarn::selectors {

class Selector {
 public:
  explicit Selector(std::string value, std::string selector_type = "keyword", bool is_regex = false,
                    std::string description = "", std::string priority = "medium");

  // Hits in `text` (line by line); each one is also appended to `hits`.
  std::vector<base::Json> search(std::string_view text, const std::string& evidence_id = "",
                                 const std::string& filename = "");
  base::Json to_dict() const;

  std::string id;
  std::string value;
  std::string selector_type;
  bool is_regex = false;
  std::string description;
  std::string priority;
  std::string created;
  std::vector<base::Json> hits;
  int hit_count = 0;
  // Case-insensitive matcher; absent when a regular expression was invalid.
  std::optional<Regex> _compiled;
};

// One occurrence of an indicator.
struct IOCSource {
  std::string evidence_id;
  std::string filename;
  std::string context;
  base::TimePoint timestamp;
  base::Json to_dict() const;
};

class IOCEntry {
 public:
  IOCEntry(std::string value, std::string ioc_type, const std::string& source_evidence = "",
           const std::string& source_file = "", std::string context = "");

  void add_source(const std::string& evidence_id, const std::string& filename, std::string context);
  base::Json to_dict() const;

  std::string value;
  std::string ioc_type;
  std::string stix_type;
  std::string description;
  std::vector<IOCSource> sources;
  std::string first_seen;
  int occurrence_count = 0;
};

}  // namespace quarn::selectors
