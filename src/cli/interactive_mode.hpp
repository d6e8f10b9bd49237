#pragma once
// The guided way to make a package: prompts for the case details, sources, selectors, tags,
// note, output folder and offline choice, a confirmation, then one packaging run.
#include "packager/evidence_packager.hpp"

namespace quarn::cli {

// `sealing` (from the command line) signs and timestamps the package made.
void interactive_mode(const packager::SealSettings& sealing = {});

}  // namespace quarn::cli
