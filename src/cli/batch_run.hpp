#pragma once
// The batch packaging run driven by the command-line options.
#include <cstdint>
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

// Loads an allow-list file into the engine's indicator scope: a status line with the number of
// entries, and a warning for each line that is no entry. Throws when the file cannot be read.
void load_allow_list(selectors::SelectorEngine& engine, const std::string& path);

// Runs the batch packaging; returns when a complete package was made, throws ExitStatus{3}
// when a package was made with errors and ExitStatus{1} when none was made. `warnings` are
// printed after the banner (what the profile layer found to warn about); `sealing` signs and
// timestamps the package made. With a `report`, the run keeps its log and shows its progress
// as the report says.
class RunReport;
void run_batch(const CliOptions& options, const std::vector<std::string>& warnings = {},
               const packager::SealSettings& sealing = {}, RunReport* report = nullptr);

// The exclusions and size limits the options ask for.
packager::CollectionControls collection_controls(const CliOptions& options);

// Creates the output folder and checks, before any evidence is read, that it takes files and
// has room for `evidence_bytes` of copies; prints what is wrong and throws ExitStatus{1}.
void prepare_output_folder(const std::string& output_dir, std::uint64_t evidence_bytes);

// The run's last lines for the result of generate_package, and its exit status: returns for
// a complete package, throws ExitStatus{3} for a package made with errors and ExitStatus{1}
// when no package was made.
void finish_packaging(const packager::EvidencePackager& packager, const std::string& zip_path);

// The five stages with a byte total that a console run's progress line goes through:
// hashing, copying, verifying, scanning, zipping.
inline constexpr int PROGRESS_STAGES = 5;

}  // namespace quarn::cli
