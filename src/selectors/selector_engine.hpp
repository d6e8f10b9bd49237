#pragma once
// The engine that tracks selectors and extracts indicators from scanned text and files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/ordered_map.hpp"
#include "selectors/selector.hpp"

namespace quarn::selectors {

class SelectorEngine {
 public:
  SelectorEngine() = default;

  Selector& add_selector(const std::string& value, const std::string& selector_type = "keyword",
                         bool is_regex = false, const std::string& description = "",
                         const std::string& priority = "medium");
  void add_selectors_from_list(const std::vector<std::string>& items,
                               const std::string& selector_type = "keyword");
  void add_selectors_from_file(const std::string& filepath, const std::string& selector_type = "keyword");

  base::Json scan_text(std::string_view text, const std::string& evidence_id = "",
                       const std::string& filename = "");
  base::Json scan_file(const std::string& filepath, const std::string& evidence_id = "", int max_size_mb = 50);

  base::Json get_ioc_summary() const;
  base::Json get_all_iocs() const;
  base::Json get_iocs_by_type(const std::string& ioc_type) const;

  // Threat-intelligence exports (exports.cpp).
  base::Json generate_stix_bundle(const std::string& case_number = "", const std::string& case_name = "",
                                  const std::string& organization = "") const;
  std::optional<std::string> _build_stix_pattern(const IOCEntry& entry) const;
  std::string generate_takedown_template(const std::string& case_number = "", const std::string& organization = "",
                                         const std::string& examiner = "", const std::string& agency = "") const;
  std::string generate_csv_export() const;

  std::vector<Selector> selectors;
  InsertionOrderedMap<IOCEntry> iocs;  // key: type ":" value
  std::vector<base::Json> all_hits;
  InsertionOrderedMap<long long> extraction_stats;
};

}  // namespace quarn::selectors
