#pragma once
// Selectors (tracked keywords / regular expressions with their hits) and indicator records.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/time_util.hpp"
#include "selectors/record_store.hpp"
#include "selectors/regex.hpp"
#include "selectors/indicator_store.hpp"

namespace quarn::selectors {

class Selector {
 public:
  explicit Selector(std::string value, std::string selector_type = "keyword", bool is_regex = false,
                    std::string description = "", std::string priority = "medium");

  // Finds the hits in `text` (line by line) and records each as it is found, in the
  // selector's record store (its own, made when first needed, or the engine's; shared with
  // every copy of the selector); returns how many it found.
  // When PCRE2 gives up (at one of its limits) the search ends there: the hits found
  // before stand, and PCRE2's message goes to `stopped` (without it, RegexMatchError is thrown).
  std::size_t search(std::string_view text, const std::string& evidence_id = "", const std::string& filename = "",
                     std::string* stopped = nullptr);
  // The selector's hits in the order found, read back from the store; a hit is valid only
  // during its call. Copies that search after they were made share their later hits.
  void for_each_hit(const std::function<void(const SelectorHit&)>& fn) const;
  base::Json to_dict() const;
  void write_json(base::JsonStream& out) const;
  // Records future hits in `store` (the engine's) instead of the selector's own; given
  // before the first search.
  void use_store(std::shared_ptr<RecordStore> store);

  std::string id;
  std::string value;
  std::string selector_type;
  bool is_regex = false;
  std::string description;
  std::string priority;
  std::string created;
  int hit_count = 0;
  // Case-insensitive matcher; absent when a regular expression was invalid.
  std::optional<Regex> _compiled;

 private:
  void match_into(std::string_view text, const std::string& evidence_id, const std::string& filename);
  // The label the next hits carry: the last one, unless the id or value has changed since.
  const HitLabel* current_label();
  std::shared_ptr<RecordStore> _store;
  // The labels of the selector's hits in the store (one, unless its id or value changed).
  std::vector<const HitLabel*> _labels;
};

// Why `value` cannot make a working selector, for the person entering it ("Invalid regular
// expression: missing closing parenthesis at offset 3"); nullopt when it can. A Selector
// built from such a value would never match.
std::optional<std::string> selector_value_error(std::string_view value, bool is_regex);
// Why a selector with this value could never match, because its matcher cannot be built (an
// invalid expression, a keyword that is not valid UTF-8, a value too long for PCRE2): PCRE2's
// message, with the offset in the value where the value is compiled as written; absent when
// the selector can match. For refusing such a selector where it is entered.
std::optional<std::string> selector_matcher_error(const std::string& value, bool is_regex);

// An indicator and its occurrences: built field by field (a stand-alone entry keeps its own
// occurrences), or handed out by an IndicatorStore (and read from it).
class IOCEntry {
 public:
  IOCEntry(std::string value, std::string ioc_type, const std::string& source_evidence = "",
           const std::string& source_file = "", std::string_view context = "");

  // Stand-alone entries only.
  void add_source(const std::string& evidence_id, const std::string& filename, std::string_view context);
  base::Json to_dict() const;
  // How many distinct evidence ids the occurrences carry.
  std::size_t distinct_evidence_ids() const;
  // The record form with only the first `max_sources` sources (and that many counted): the
  // form the entry had when it held that many occurrences.
  base::Json to_dict(std::size_t max_sources) const;
  void write_json(base::JsonStream& out) const;

  std::string value;
  std::string ioc_type;
  std::string_view stix_type;    // the table's text, or "indicator"
  std::string_view description;  // the table's text, or the type itself
  IOCSources sources;
  base::TimePoint first_seen;
  long long occurrence_count = 0;

 private:
  friend class IndicatorStore;
  // `kept_type` outlives the entry (the store keeps its types' names).
  struct FromStore {};
  IOCEntry(FromStore, std::string value, std::string_view kept_type);
  void describe();
  // Where stand-alone entries keep their origins and a type's name.
  std::shared_ptr<RecordStore> _store;
  std::optional<std::size_t> _evidence_count;  // as the store counted it
};

}  // namespace quarn::selectors
