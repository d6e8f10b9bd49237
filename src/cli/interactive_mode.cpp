#include "cli/interactive_mode.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "base/fs_util.hpp"
#include "base/platform.hpp"
#include "base/unicode.hpp"
#include "cli/batch_run.hpp"
#include "cli/line_input.hpp"
#include "cli/source_entry.hpp"
#include "packager/evidence_packager.hpp"
#include "selectors/selector.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;
using ui::Colors;

namespace {

void dim(const std::string& text) { ui::print_line(Colors::DIM + text + Colors::RESET); }

void colored(const std::string& color, const std::string& text) {
  ui::print_line("    " + color + base::escape_control_chars(text) + Colors::RESET);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void interactive_mode() {
  ui::print_banner();
  ui::print_section("INTERACTIVE MODE");
  ui::print_line();
  dim("  Enter case and examiner information:");
  ui::print_line();

  const std::string case_number = prompt("Case Number");
  const std::string case_name = prompt("Case Name/Title");
  const std::string examiner = prompt("Examiner Name", base::login_name());
  const std::string organization = prompt("Organization", std::string(ui::COMPANY));
  const std::string agency = prompt("Target LE Agency (e.g., OPP, CPS, RCMP)", "", false);
  const std::string description = prompt("Brief Case Description", "", false);
  const std::string classification = prompt("Classification", "CONFIDENTIAL");

  ui::print_line();
  std::optional<std::string> logo;
  if (std::string answer = prompt("Path to client logo for report (or Enter to skip)", "", false); !answer.empty()) {
    std::string path = base::expand_user(answer);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      logo = path;
    } else {
      ui::print_status("Logo file not found: " + path, "warn");
    }
  }

  ui::print_line();
  ui::print_section("EVIDENCE SOURCES");
  ui::print_line();
  dim("  Enter directories or files containing evidence.");
  dim("  Type 'done' when finished.");
  ui::print_line();
  std::vector<SourceEntry> sources;
  while (true) {
    const std::string answer = prompt("Evidence path (or 'done')", "", false);
    if (answer.empty() || base::unicode_lower(answer) == "done") {
      if (!sources.empty()) break;
      colored(Colors::YELLOW, "At least one evidence source is required.");
      continue;
    }
    const std::string path = base::expand_user(answer);
    if (!exists(path)) {
      colored(Colors::RED, "Path not found: " + path);
      continue;
    }
    const std::string category = prompt("  Category for this source", "general");
    sources.push_back({path, category});
    colored(Colors::GREEN, fmt::format("Added: {} [{}]", path, category));
  }

  ui::print_line();
  ui::print_section("SELECTORS (Optional)");
  ui::print_line();
  dim("  Enter keywords/IOCs to track, or path to a selectors file.");
  dim("  Type 'done' when finished.");
  ui::print_line();
  std::vector<std::string> selectors;
  while (true) {
    const std::string answer = prompt("Selector keyword/file (or 'done')", "", false);
    if (answer.empty() || base::unicode_lower(answer) == "done") break;
    // A keyword that could never match is refused here; a selectors file is checked line by line.
    std::error_code ec;
    std::optional<std::string> why;
    if (!fs::is_regular_file(answer, ec)) why = selectors::selector_matcher_error(answer, false);
    if (why) {
      ui::print_status("Selector not added, it could never match: " + *why, "warn");
      continue;
    }
    selectors.push_back(answer);
    colored(Colors::GREEN, "Added selector: " + answer);
  }

  ui::print_line();
  const std::string tags = prompt("Tags to pre-create (comma-separated, or Enter to skip)", "", false);
  const std::string note = prompt("Case-level note (or Enter to skip)", "", false);

  ui::print_line();
  const std::string default_output = (fs::path(base::home_dir()) / "QUARN_Output").string();
  const std::string output_dir = base::expand_user(prompt("Output directory", default_output));
  {
    std::uint64_t evidence_bytes = 0;
    for (const SourceEntry& source : sources) evidence_bytes += packager::source_bytes(source.path, true);
    prepare_output_folder(output_dir, evidence_bytes);
  }

  const bool offline = is_yes(prompt("Offline mode (skip Google Fonts)? (yes/no)", "no"));

  ui::print_line();
  ui::print_section("CONFIRMATION");
  ui::print_line();
  ui::print_line(fmt::format("  {:<12}{} - {}", "Case:", case_number, case_name));
  ui::print_line(fmt::format("  {:<12}{} ({})", "Examiner:", examiner, organization));
  ui::print_line(fmt::format("  {:<12}{}", "Agency:", agency.empty() ? "Not specified" : agency));
  ui::print_line(fmt::format("  {:<12}{} evidence source(s)", "Sources:", sources.size()));
  ui::print_line(fmt::format("  {:<12}{}", "Output:", output_dir));
  ui::print_line();

  if (!is_yes(prompt("Proceed with evidence packaging? (yes/no)", "yes"))) {
    ui::print_line();
    ui::print_line("  " + Colors::YELLOW + "Packaging cancelled." + Colors::RESET);
    return;
  }

  ui::print_line();
  ui::print_section("COLLECTING & PACKAGING EVIDENCE");
  packager::EvidencePackager packager({
      .case_number = case_number,
      .case_name = case_name,
      .examiner = examiner,
      .organization = organization,
      .output_dir = output_dir,
      .agency = agency,
      .description = description,
      .classification = classification,
      .client_logo_path = logo,
      .offline = offline,
  });

  for (const std::string& entry : selectors) {
    std::error_code ec;
    if (fs::is_regular_file(entry, ec)) {
      for (const std::string& warning : packager.selector_engine.add_selectors_from_file(entry))
        ui::print_status(warning, "warn");
      ui::print_status("Loaded selectors from file: " + entry, "scan");
    } else {
      packager.selector_engine.add_selector(entry);
      ui::print_status("Added selector: " + entry, "scan");
    }
  }

  add_tags_and_note(packager, tags, note);

  for (const SourceEntry& source : sources) {
    std::error_code ec;
    if (fs::is_directory(source.path, ec)) {
      packager.add_evidence_directory(source.path, source.category, true);
    } else {
      packager.add_evidence_file(source.path, source.category);
    }
  }

  finish_packaging(packager, packager.generate_package());
}

}  // namespace quarn::cli
