#pragma once
// The guided way to make a package: prompts for the case details, sources, selectors, tags,
// note, output folder and offline choice, a confirmation, then one packaging run.
#include <string>

#include "packager/evidence_packager.hpp"

namespace quarn::cli {

// What the prompts for the examiner's own details offer when Enter is pressed (a profile can
// set them, so that they need not be typed on every run).
struct GuidedDefaults {
  std::string examiner;  // the login name
  std::string organization;  // COMPANY
  std::string agency;  // none
  std::string classification = "CONFIDENTIAL";
  std::string output;  // ~/QUARN_Output, expanded
  bool offline = false;
};

// The defaults without a profile.
GuidedDefaults builtin_guided_defaults();

class RunReport;
void interactive_mode();
// `sealing` (from the command line) signs and timestamps the package made. With a `report`,
// the run keeps its log and shows its progress as the report says.
void interactive_mode(const GuidedDefaults& defaults, const packager::SealSettings& sealing = {},
                      RunReport* report = nullptr);

}  // namespace quarn::cli
