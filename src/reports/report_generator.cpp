#include "reports/report_generator.hpp"

namespace quarn::reports {

ReportGenerator::ReportGenerator(const base::Json& case_info,
                                 const std::vector<core::EvidenceItem>& evidence_items,
                                 const std::vector<core::ChainOfCustodyEntry>& chain_of_custody,
                                 const std::vector<base::Json>& verification_results,
                                 const std::vector<base::Json>& file_mapping,
                                 const selectors::SelectorEngine& selector_engine,
                                 const tagging::TaggingEngine& tagging_engine,
                                 const base::Json& system_info, const std::vector<std::string>& errors,
                                 const std::optional<std::string>& client_logo_path, bool offline)
    : _case_info(case_info),
      _evidence_items(evidence_items),
      _chain_of_custody(chain_of_custody),
      _verification_results(verification_results),
      _file_mapping(file_mapping),
      _selector_engine(selector_engine),
      _tagging_engine(tagging_engine),
      _system_info(system_info),
      _errors(errors),
      _client_logo_path(client_logo_path),
      _offline(offline) {}

std::vector<std::string> ReportGenerator::generate_all(const std::filesystem::path&) { return {}; }

}  // namespace quarn::reports
