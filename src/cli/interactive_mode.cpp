/*
 * One Answers record is filled by questions in a fixed order: case, sources, selectors,
 * allow-list, tags and note, output folder, then encryption. The output folder is asked after the
 * sources because its room check sums the sources' sizes. Every answer except a typed package
 * password is read through prompt, so answers piped into standard input must follow this order.
 * The report's log is then opened in the chosen folder and the confirmation is shown. The run then
 * either goes to package, which builds one EvidencePackager from the answers and hands its result
 * to finish_packaging, or is marked cancelled in the report.
 */
#include "cli/interactive_mode.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "base/fs_util.hpp"
#include "base/platform.hpp"
#include "base/unicode.hpp"
#include "core/recipient_envelope.hpp"
#include "cli/batch_run.hpp"
#include "cli/line_input.hpp"
#include "cli/package_password.hpp"
#include "cli/run_report.hpp"
#include "cli/source_entry.hpp"
#include "packager/evidence_packager.hpp"
#include "selectors/selector.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;
using ui::Colors;

namespace {

void dim(const std::string& text) { ui::print_line(Colors::DIM + text + Colors::RESET); }

// The text can quote a path the examiner typed, so control characters are escaped before printing.
void colored(const std::string& color, const std::string& text) {
  ui::print_line("    " + color + base::escape_control_chars(text) + Colors::RESET);
}

// This uses the error_code form, so a path that cannot be examined counts as not found instead of
// throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// What the examiner answered, in the order the questions come.
struct Answers {
  packager::CaseOptions case_options;
  std::vector<SourceEntry> sources;
  std::vector<std::string> selectors;
  std::string allow_list;  // a file, or empty
  std::string tags, note;
};

void ask_case(packager::CaseOptions& c, const GuidedDefaults& d) {
  ui::print_banner();
  ui::print_section("INTERACTIVE MODE");
  ui::print_line();
  dim("  Enter case and examiner information:");
  ui::print_line();

  // Case number and name are required and have no default, so they are asked again until answered.
  // Agency and description may be left empty.
  c.case_number = prompt("Case Number");
  c.case_name = prompt("Case Name/Title");
  c.examiner = prompt("Examiner Name", d.examiner);
  c.organization = prompt("Organization", d.organization);
  c.agency = prompt("Target LE Agency (e.g., OPP, CPS, RCMP)", d.agency, false);
  c.description = prompt("Brief Case Description", "", false);
  c.classification = prompt("Classification", d.classification);

  ui::print_line();
  // The logo is optional. A path that is not a regular file only warns and leaves client_logo_path
  // unset.
  if (std::string answer = prompt("Path to client logo for report (or Enter to skip)", "", false); !answer.empty()) {
    std::string path = base::expand_user(answer);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      c.client_logo_path = path;
    } else {
      ui::print_status("Logo file not found: " + path, "warn");
    }
  }
}

// Prints a list section's heading and its two lines of guidance.
void list_section(const std::string& title, const std::string& guidance) {
  ui::print_line();
  ui::print_section(title);
  ui::print_line();
  dim(guidance);
  dim("  Type 'done' when finished.");
  ui::print_line();
}

// An empty answer also ends the list, so pressing Enter works like "done". The comparison is
// case-folded, so "DONE" is accepted.
bool is_done(const std::string& answer) { return answer.empty() || base::unicode_lower(answer) == "done"; }

std::vector<SourceEntry> ask_sources() {
  list_section("EVIDENCE SOURCES", "  Enter directories or files containing evidence.");
  std::vector<SourceEntry> sources;
  while (true) {
    const std::string answer = prompt("Evidence path (or 'done')", "", false);
    if (is_done(answer)) {
      // Ending the list with no source yet repeats the question; no run can start without a
      // source.
      if (!sources.empty()) return sources;
      colored(Colors::YELLOW, "At least one evidence source is required.");
      continue;
    }
    const std::string path = base::expand_user(answer);
    // Only existence is checked here. Whether the path is a folder or a file is decided again in
    // package.
    if (!exists(path)) {
      colored(Colors::RED, "Path not found: " + path);
      continue;
    }
    // An empty category answer gives "general".
    const std::string category = prompt("  Category for this source", "general");
    sources.push_back({path, category});
    colored(Colors::GREEN, fmt::format("Added: {} [{}]", path, category));
  }
}

std::vector<std::string> ask_selectors() {
  list_section("SELECTORS (Optional)", "  Enter keywords/IOCs to track, or path to a selectors file.");
  std::vector<std::string> selectors;
  while (true) {
    const std::string answer = prompt("Selector keyword/file (or 'done')", "", false);
    if (is_done(answer)) return selectors;
    // A keyword that could never match is refused here; a selectors file is checked line by line.
    std::error_code ec;
    std::optional<std::string> why;
    // An answer naming an existing regular file is taken as a selectors file and not checked here.
    // Any other answer is a keyword, and it is refused whenever selector_matcher_error gives a
    // reason.
    if (!fs::is_regular_file(answer, ec)) why = selectors::selector_matcher_error(answer, false);
    if (why) {
      ui::print_status("Selector not added, it could never match: " + *why, "warn");
      continue;
    }
    selectors.push_back(answer);
    colored(Colors::GREEN, "Added selector: " + answer);
  }
}

// A file listing the examiner's own infrastructure, asked again until it can be read or skipped.
std::string ask_allow_list() {
  while (true) {
    const std::string answer =
        base::expand_user(prompt("Allow-list file of your own infrastructure (or Enter to skip)", "", false));
    // An empty answer skips the allow-list.
    if (answer.empty()) return answer;
    try {
      (void)base::read_file(answer);
      return answer;
    } catch (const std::runtime_error& e) {
      colored(Colors::RED, std::string("Cannot read the allow-list: ") + e.what());
    }
  }
}

// The output folder (checked for room for the sources) and offline mode.
void ask_output(Answers& a, const GuidedDefaults& d) {
  ui::print_line();
  a.case_options.output_dir = base::expand_user(prompt("Output directory", d.output));
  // All sources are summed before prepare_output_folder, which receives the total to check room
  // against.
  std::uint64_t evidence_bytes = 0;
  for (const SourceEntry& source : a.sources) evidence_bytes += packager::source_bytes(source.path, true);
  prepare_output_folder(a.case_options.output_dir, evidence_bytes);
  // Only "yes" or "y" turns offline mode on. The default shown comes from the profile's offline
  // choice.
  a.case_options.offline = is_yes(prompt("Offline mode (skip Google Fonts)? (yes/no)", d.offline ? "yes" : "no"));
}

// The recipients' certificates, each checked as it is named, until "done" after at least one.
std::vector<std::string> ask_recipients() {
  std::vector<std::string> paths;
  while (true) {
    const std::string answer = prompt("Recipient certificate, PEM (or 'done')", "", false);
    // Enter ends the list as well as "done". The list is left only after at least one certificate
    // has loaded.
    if (base::ascii_lower(answer) == "done" || answer.empty()) {
      if (!paths.empty()) return paths;
      ui::print_status("Name at least one recipient certificate", "warn");
      continue;
    }
    try {
      // A certificate that fails to load prints the failure and the question is asked again. The
      // stored path is the one the loader returns.
      const core::RecipientCertificate r = core::load_recipient_certificate(base::expand_user(answer));
      ui::print_status(fmt::format("Recipient: {} (SHA-256 {})", r.subject, r.sha256_fingerprint), "ok");
      paths.push_back(r.path);
    } catch (const std::exception& e) {
      ui::print_status(base::failure_text(e), "error");
    }
  }
}

// Whether the package is encrypted: with a password (QUARN_PACKAGE_PASSWORD, or asked twice
// on the terminal without echo) or for recipients' certificates.
void ask_encryption(Answers& a) {
  while (true) {
    // The full word or its first letter is accepted, and Enter means no.
    const std::string answer = base::ascii_lower(prompt("Encrypt the package? (no/password/certificate)", "no"));
    if (answer == "no" || answer == "n") return;
    if (answer == "password" || answer == "p") {
      try {
        // No password file is given, so the password comes from the environment variable or from
        // the terminal. With confirmation on, it is checked and a typed one is entered twice. A
        // PasswordError loops back to the encryption question instead of ending the run.
        a.case_options.password = package_password(std::nullopt, true);
        return;
      } catch (const PasswordError& e) {
        ui::print_status(e.what(), "error");
      }
    } else if (answer == "certificate" || answer == "c") {
      a.case_options.recipient_certificates = ask_recipients();
      return;
    } else {
      ui::print_status("Answer no, password or certificate", "warn");
    }
  }
}

bool confirmed(const Answers& a) {
  const packager::CaseOptions& c = a.case_options;
  ui::print_line();
  ui::print_section("CONFIRMATION");
  ui::print_line();
  ui::print_line(fmt::format("  {:<12}{} - {}", "Case:", c.case_number, c.case_name));
  ui::print_line(fmt::format("  {:<12}{} ({})", "Examiner:", c.examiner, c.organization));
  ui::print_line(fmt::format("  {:<12}{}", "Agency:", c.agency.empty() ? "Not specified" : c.agency));
  ui::print_line(fmt::format("  {:<12}{} evidence source(s)", "Sources:", a.sources.size()));
  ui::print_line(fmt::format("  {:<12}{}", "Output:", c.output_dir));
  if (c.password) ui::print_line(fmt::format("  {:<12}{}", "Encryption:", "AES-256, password"));
  if (!c.recipient_certificates.empty())
    ui::print_line(fmt::format("  {:<12}AES-256, for {} recipient certificate(s)", "Encryption:",
                               c.recipient_certificates.size()));
  ui::print_line();
  // Enter proceeds, because the default is yes.
  if (is_yes(prompt("Proceed with evidence packaging? (yes/no)", "yes"))) return true;
  ui::print_line();
  ui::print_line("  " + Colors::YELLOW + "Packaging cancelled." + Colors::RESET);
  return false;
}

void package(const Answers& a, RunReport* report) {
  ui::print_line();
  ui::print_section("COLLECTING & PACKAGING EVIDENCE");
  packager::EvidencePackager packager(a.case_options);
  packager.release_indicators = true;

  for (const std::string& entry : a.selectors) {
    std::error_code ec;
    // This is the same regular-file test ask_selectors used, so an answer is treated the same way
    // at both steps. Warnings about a file's lines are printed but do not stop the run.
    if (fs::is_regular_file(entry, ec)) {
      for (const std::string& warning : packager.selector_engine.add_selectors_from_file(entry))
        ui::print_status(warning, "warn");
      ui::print_status("Loaded selectors from file: " + entry, "scan");
    } else {
      packager.selector_engine.add_selector(entry);
      ui::print_status("Added selector: " + entry, "scan");
    }
  }

  if (!a.allow_list.empty()) load_allow_list(packager.selector_engine, a.allow_list);
  add_tags_and_note(packager, a.tags, a.note);

  // Progress is shown only when there is a report that asks for it. The sources are summed again
  // here because ask_output keeps no total.
  std::optional<ui::ProgressLine> progress;
  if (report && report->show_progress()) {
    std::uint64_t evidence_bytes = 0;
    for (const SourceEntry& source : a.sources) evidence_bytes += packager::source_bytes(source.path, true);
    progress.emplace(PROGRESS_STAGES);
    progress->stage("Hashing", evidence_bytes);
  }
  for (const SourceEntry& source : a.sources) {
    std::error_code ec;
    // A path that cannot be examined as a folder is added as a file.
    if (fs::is_directory(source.path, ec)) {
      packager.add_evidence_directory(source.path, source.category, true);
    } else {
      packager.add_evidence_file(source.path, source.category);
    }
  }

  // With a report, generation goes through the report so that it is logged; otherwise the packager
  // generates the package directly.
  finish_packaging(packager, report ? report->generate(packager) : packager.generate_package());
}

}  // namespace

// The agency is left empty, and the classification and offline choice keep GuidedDefaults' own
// initial values.
GuidedDefaults builtin_guided_defaults() {
  GuidedDefaults d;
  d.examiner = base::login_name();
  d.organization = std::string(ui::COMPANY);
  d.output = (fs::path(base::home_dir()) / "QUARN_Output").string();
  return d;
}

void interactive_mode() { interactive_mode(builtin_guided_defaults()); }

void interactive_mode(const GuidedDefaults& defaults, const packager::SealSettings& sealing, RunReport* report) {
  Answers a;
  a.case_options.sealing = sealing;
  ask_case(a.case_options, defaults);
  a.sources = ask_sources();
  a.selectors = ask_selectors();
  a.allow_list = ask_allow_list();
  ui::print_line();
  a.tags = prompt("Tags to pre-create (comma-separated, or Enter to skip)", "", false);
  a.note = prompt("Case-level note (or Enter to skip)", "", false);
  ask_output(a, defaults);
  ask_encryption(a);
  // The log is opened before the confirmation, so a run declined at the confirmation is still
  // logged in the output folder.
  if (report) report->open_log(a.case_options.output_dir, a.case_options.case_number);
  if (confirmed(a)) {
    package(a, report);
  } else if (report) {
    report->cancelled();
  }
}

}  // namespace quarn::cli
