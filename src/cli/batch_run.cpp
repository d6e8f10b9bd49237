#include "cli/batch_run.hpp"

#include <filesystem>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/unicode.hpp"
#include "cli/exit_status.hpp"
#include "cli/source_entry.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

std::vector<std::string> split_tags(std::string_view tags) {
  std::vector<std::string> out;
  for (const std::string& piece : base::split(tags, ",")) {
    std::string t = base::strip(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

void add_tags_and_note(packager::EvidencePackager& packager, std::string_view tags, std::string_view note) {
  for (const std::string& tag : split_tags(tags)) packager.tagging_engine.create_tag(tag);
  if (!note.empty()) packager.tagging_engine.add_note("", std::string(note), packager.examiner, "general");
}

void run_batch(const CliOptions& options) {
  ui::print_banner();

  std::vector<SourceEntry> sources;
  for (const std::string& value : options.sources) sources.push_back(split_source(value));

  const std::string case_number = options.case_number.value_or("");
  const std::string case_name = options.name && !options.name->empty() ? *options.name : case_number;

  const std::string output_dir = base::expand_user(options.output);
  fs::create_directories(output_dir);

  std::optional<std::string> logo;
  if (options.client_logo) {
    std::string path = base::expand_user(*options.client_logo);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      logo = path;
    } else {
      ui::print_status("Client logo not found: " + path, "warn");
    }
  }

  ui::print_section("COLLECTING & PACKAGING EVIDENCE");

  packager::EvidencePackager packager({
      .case_number = case_number,
      .case_name = case_name,
      .examiner = options.examiner,
      .organization = options.org,
      .output_dir = output_dir,
      .agency = options.agency,
      .description = options.description,
      .classification = options.classification,
      .client_logo_path = logo,
      .offline = options.offline,
  });

  if (options.selectors) {
    std::error_code ec;
    if (fs::is_regular_file(*options.selectors, ec)) {
      for (const std::string& warning : packager.selector_engine.add_selectors_from_file(*options.selectors))
        ui::print_status(warning, "warn");
      ui::print_status("Loaded selectors from: " + *options.selectors, "scan");
    } else {
      ui::print_status("Selectors file not found: " + *options.selectors, "warn");
    }
  }

  add_tags_and_note(packager, options.tags.value_or(""), options.notes.value_or(""));

  for (const SourceEntry& source : sources) {
    const std::string path = base::expand_user(source.path);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      packager.add_evidence_directory(path, source.category, !options.no_recursive);
    } else if (fs::is_regular_file(path, ec)) {
      packager.add_evidence_file(path, source.category);
    } else {
      ui::print_status("Path not found: " + path, "error");
    }
  }

  const std::string result = packager.generate_package();
  if (!result.empty()) {
    ui::print_line();
    ui::print_line("  " + ui::Colors::GREEN + "Evidence package ready for law enforcement submission." + ui::Colors::RESET);
    ui::print_line();
    return;
  }
  ui::print_line();
  ui::print_line("  " + ui::Colors::RED + "Package generation failed. Check errors above." + ui::Colors::RESET);
  ui::print_line();
  throw ExitStatus{1};
}

}  // namespace quarn::cli
