#include "selectors/selector.hpp"

#include "base/uuid.hpp"

namespace quarn::selectors {

Selector::Selector(std::string value_, std::string selector_type_, bool is_regex_, std::string description_,
                   std::string priority_)
    : id(base::short_id()),
      value(std::move(value_)),
      selector_type(std::move(selector_type_)),
      is_regex(is_regex_),
      description(std::move(description_)),
      priority(std::move(priority_)),
      created(base::utc_iso_now()) {}

std::vector<base::Json> Selector::search(std::string_view, const std::string&, const std::string&) { return {}; }

base::Json Selector::to_dict() const { return base::Json::object(); }

base::Json IOCSource::to_dict() const { return base::Json::object(); }

IOCEntry::IOCEntry(std::string value_, std::string ioc_type_, const std::string&, const std::string&, std::string)
    : value(std::move(value_)), ioc_type(std::move(ioc_type_)), first_seen(base::utc_iso_now()) {}

void IOCEntry::add_source(const std::string&, const std::string&, std::string) {}

base::Json IOCEntry::to_dict() const { return base::Json::object(); }

}  // namespace quarn::selectors
