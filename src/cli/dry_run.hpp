#pragma once
// The batch run's --dry-run: what each source would give (every file with its size, and
// what would be skipped or refused, and why), the total, and the free space at the output
// folder. Nothing is read beyond the folders' listings and nothing is written, not even the
// output folder.
#include <string>
#include <vector>

#include "cli/source_entry.hpp"
#include "packager/collection_controls.hpp"

namespace quarn::cli {

// Prints the listing. Returns when the run would make a complete package; throws
// ExitStatus{1} when it would collect nothing or the output lacks room, ExitStatus{3} when a
// source or a file in one could not be collected.
void run_dry(const std::vector<SourceEntry>& sources, const std::string& output_dir, bool recursive,
             const packager::CollectionControls& controls);

}  // namespace quarn::cli
