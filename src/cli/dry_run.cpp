/*
 * Each source is planned with packager::plan_source and each planned file is passed to
 * print_planned, which prints its fate and adds it to one shared Tally. Nothing is read beyond the
 * folder listings. The collected bytes then go through packager::space_needed and are compared
 * with the output folder's free space. The tally decides the ending: no files or no room throws
 * status 1, any refused path or file throws status 3, and otherwise the function returns normally.
 */
#include "cli/dry_run.hpp"

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "cli/exit_status.hpp"
#include "packager/evidence_packager.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace {

using packager::PlannedFile;
using ui::format_size;
using ui::print_status;

// Counts across all sources. Only Collect files add to files and bytes, and over-size files and
// symbolic links add to no count at all.
struct Tally {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t refused = 0;  // what a run would record as not collected
};

// A skipped over-size file or a recorded symlink only warns, so it leaves the run complete. For
// example, a 2 MB file over a 1 MB limit prints a warning and counts nowhere, while an unreadable
// file raises refused and later gives status 3.
void print_planned(const PlannedFile& f, const packager::CollectionControls& controls, Tally& tally) {
  switch (f.fate) {
    case PlannedFile::Fate::Collect:
      ++tally.files;
      tally.bytes += f.size;
      print_status(fmt::format("{} ({})", f.path, format_size(f.size)), "file");
      return;
    case PlannedFile::Fate::OverSize:
      print_status(fmt::format("Would skip (larger than {}): {} ({})",
                               format_size(controls.max_file_size.value_or(0)), f.path, format_size(f.size)),
                   "warn");
      return;
    case PlannedFile::Fate::Symlink:
      print_status(
          fmt::format("Symbolic link, would be recorded and not followed: {} -> {}", f.path, f.detail),
          "warn");
      return;
    case PlannedFile::Fate::NotRegular:
    case PlannedFile::Fate::Unreadable:
      ++tally.refused;
      print_status(fmt::format("Would not be collected ({}): {}", f.detail, f.path), "error");
      return;
  }
}

}  // namespace

void run_dry(const std::vector<SourceEntry>& sources, const std::string& output_dir, bool recursive,
             const packager::CollectionControls& controls) {
  ui::print_section("DRY RUN: NOTHING IS COLLECTED OR WRITTEN");
  Tally tally;
  for (const SourceEntry& source : sources) {
    const std::string path = base::absolute_path(base::expand_user(source.path)).string();
    print_status(fmt::format("Source: {} [{}]", path, source.category), "info");
    const packager::SourcePlan plan = packager::plan_source(path, recursive, controls);
    // A missing source counts as refused, not as an empty source. It ends with status 3, or with 1
    // if no other source gives a file.
    if (!plan.found) {
      ++tally.refused;
      print_status("Path not found: " + path, "error");
      continue;
    }
    for (const PlannedFile& f : plan.files) print_planned(f, controls, tally);
    if (plan.excluded > 0)
      print_status(fmt::format("Excluded: {} path(s) matching --exclude", plan.excluded), "info");
  }
  ui::print_line();
  print_status(fmt::format("Would collect {} file(s), {} ({} bytes)", tally.files, format_size(tally.bytes),
                           tally.bytes),
               "info");
  const std::uint64_t needed = packager::space_needed(tally.bytes);
  const std::string out = base::absolute_path(output_dir).string();
  const std::optional<std::uint64_t> free = packager::free_space(out);
  // When the free space cannot be found, room stays true, so an unknown amount alone never fails
  // the dry run.
  bool room = true;
  if (!free) {
    print_status("Free space at " + out + ": unknown", "warn");
  } else {
    room = *free >= needed;
    print_status(fmt::format("Free space at {}: {}; the package needs at least {}", out, format_size(*free),
                             format_size(needed)),
                 room ? "ok" : "error");
  }
  ui::print_line();
  // The order matters: a plan that has refused files and also lacks room ends with 1, not 3.
  if (tally.files == 0 || !room) throw ExitStatus{1};
  if (tally.refused > 0) throw ExitStatus{3};
}

}  // namespace quarn::cli
