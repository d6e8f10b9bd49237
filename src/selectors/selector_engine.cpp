#include "selectors/selector_engine.hpp"

namespace quarn::selectors {

Selector& SelectorEngine::add_selector(const std::string& value, const std::string& selector_type, bool is_regex,
                                       const std::string& description, const std::string& priority) {
  selectors.emplace_back(value, selector_type, is_regex, description, priority);
  return selectors.back();
}
void SelectorEngine::add_selectors_from_list(const std::vector<std::string>&, const std::string&) {}
void SelectorEngine::add_selectors_from_file(const std::string&, const std::string&) {}
base::Json SelectorEngine::scan_text(std::string_view, const std::string&, const std::string&) {
  return base::Json::object();
}
base::Json SelectorEngine::scan_file(const std::string&, const std::string&, int) { return base::Json::object(); }
base::Json SelectorEngine::get_ioc_summary() const { return base::Json::object(); }
base::Json SelectorEngine::get_all_iocs() const { return base::Json::array(); }
base::Json SelectorEngine::get_iocs_by_type(const std::string&) const { return base::Json::array(); }

}  // namespace quarn::selectors
