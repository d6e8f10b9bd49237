#include "packager/evidence_packager.hpp"

namespace quarn::packager {

EvidencePackager::EvidencePackager(const CaseOptions& o)
    : case_number(o.case_number),
      case_name(o.case_name),
      examiner(o.examiner),
      organization(o.organization),
      agency(o.agency),
      description(o.description),
      classification(o.classification),
      output_dir(o.output_dir),
      client_logo_path(o.client_logo_path),
      offline(o.offline) {}

void EvidencePackager::add_evidence_file(const std::string&, const std::string&, const std::string&) {}
void EvidencePackager::add_evidence_directory(const std::string&, const std::string&, bool) {}
std::string EvidencePackager::generate_package() { return ""; }
void EvidencePackager::_add_coc_entry(const std::string&, const std::string&, const std::vector<std::string>&) {}
void EvidencePackager::_write_readme(const std::filesystem::path&, const std::string&) {}
void EvidencePackager::_print_summary(const std::string&, const std::string&, bool) {}
base::Json EvidencePackager::case_info() const { return base::Json::object(); }
std::string safe_case_name(const std::string& c) { return c; }
std::string category_folder(const std::string& c) { return c; }

}  // namespace quarn::packager
