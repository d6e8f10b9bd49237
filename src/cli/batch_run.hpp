#pragma once
// The batch packaging run driven by the command-line options.
#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_parser.hpp"
#include "packager/evidence_packager.hpp"

namespace quarn::cli {

// The pieces of a comma-separated tag list, stripped, empty pieces left out.
std::vector<std::string> split_tags(std::string_view tags);

// Adds the tags and the case-level note (author = the packager's examiner) to its engine.
void add_tags_and_note(packager::EvidencePackager& packager, std::string_view tags, std::string_view note);

// Runs the batch packaging; returns when a package was made, throws ExitStatus{1} otherwise.
void run_batch(const CliOptions& options);

}  // namespace quarn::cli
