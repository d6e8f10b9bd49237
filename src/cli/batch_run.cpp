/*
 * Drives a command-line packaging run from parsed options to an exit status. run_batch prints the
 * banner and warnings and turns each source option into a SourceEntry. It then either hands the
 * sources to run_dry, or settles encryption, totals the sources' bytes, prepares the output
 * folder, builds an EvidencePackager from the case fields, configures its selector engine, tags
 * and note, and adds each source. finish_packaging maps the result of generation to closing lines
 * and to a return, ExitStatus{3} or ExitStatus{1}. Every failure before collection starts is
 * reported and thrown as ExitStatus{1}, so the caller must turn that exception into the process
 * status.
 */
#include "cli/batch_run.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/unicode.hpp"
#include "cli/dry_run.hpp"
#include "cli/exit_status.hpp"
#include "cli/package_password.hpp"
#include "cli/run_report.hpp"
#include "core/recipient_envelope.hpp"
#include "cli/source_entry.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

std::vector<std::string> split_tags(std::string_view tags) {
  std::vector<std::string> out;
  // Whitespace is stripped before the empty test, so " a, ,b" splits into " a", " ", "b", strips
  // to "a", "", "b" and yields {"a", "b"}; a piece of spaces alone is dropped.
  for (const std::string& piece : base::split(tags, ",")) {
    std::string t = base::strip(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

void add_tags_and_note(packager::EvidencePackager& packager, std::string_view tags, std::string_view note) {
  // Tags are created in list order. The note goes in with an empty first argument and the
  // "general" category, and an empty note adds nothing.
  for (const std::string& tag : split_tags(tags)) packager.tagging_engine.create_tag(tag);
  if (!note.empty()) packager.tagging_engine.add_note("", std::string(note), packager.examiner, "general");
}

void load_allow_list(selectors::SelectorEngine& engine, const std::string& path) {
  // The raw bytes pass through decode_utf8_replace before parsing; each problem add_text returns
  // is printed as a warning that names the file, and the load still goes on to report the entry
  // count.
  const std::string text = base::decode_utf8_replace(base::read_file(path));
  for (const std::string& problem : engine.indicator_scope.allow_list.add_text(text))
    ui::print_status(fmt::format("Allow-list {}, {}", path, problem), "warn");
  ui::print_status(fmt::format("Loaded allow-list from: {} ({} entries)", path,
                               engine.indicator_scope.allow_list.size()),
                   "scan");
}

namespace {

void print_failed() {
  ui::print_line();
  ui::print_line("  " + ui::Colors::RED + "Package generation failed. Check errors above." + ui::Colors::RESET);
  ui::print_line();
}

}  // namespace

packager::CollectionControls collection_controls(const CliOptions& options) {
  packager::CollectionControls controls;
  controls.exclude = options.exclude;
  controls.max_file_size = options.max_file_size;
  // Without a scan limit in the options the packager's default applies; exclusions and the size
  // cap are copied as given.
  controls.scan_limit = options.scan_limit.value_or(packager::DEFAULT_SCAN_LIMIT);
  return controls;
}

void prepare_output_folder(const std::string& output_dir, std::uint64_t evidence_bytes) {
  std::string problem;
  try {
    // The folder is created first so the later check probes a directory that exists; a creation
    // error becomes the problem, and both failures then share one report and exit path.
    fs::create_directories(output_dir);
  } catch (const fs::filesystem_error& e) {
    problem = "Cannot create the output folder: " + base::failure_text(e);
  }
  std::string warning;
  // The room and writability check runs only when creation succeeded. Its optional text becomes
  // the failure, while a non-fatal finding comes back through warning and is printed only once the
  // check has passed.
  if (problem.empty()) problem = packager::output_folder_problem(output_dir, evidence_bytes, &warning).value_or("");
  if (!problem.empty()) {
    ui::print_status(problem, "error");
    print_failed();
    throw ExitStatus{1};
  }
  if (!warning.empty()) ui::print_status(warning, "warn");
}

void finish_packaging(const packager::EvidencePackager& packager, const std::string& zip_path) {
  using ui::Colors;
  // An empty zip path means generation produced no package, which is the status 1 case.
  if (zip_path.empty()) {
    print_failed();
    throw ExitStatus{1};
  }
  ui::print_line();
  // Tested before the plain complete case, so a complete package that lacks its requested
  // timestamp exits with 3, not by returning.
  if (packager.package_complete() && packager.timestamp_missing()) {
    ui::print_line("  " + Colors::YELLOW +
                   "Package sealed, but without the trusted timestamp asked for (see above); request one again "
                   "before submission." +
                   Colors::RESET);
    ui::print_line();
    throw ExitStatus{3};
  }
  if (packager.package_complete()) {
    ui::print_line("  " + Colors::GREEN + "Evidence package ready for law enforcement submission." + Colors::RESET);
    ui::print_line();
    return;
  }
  // Failed items decide the message first; otherwise the package is incomplete through recorded
  // errors alone, and their count comes from packager.errors.
  if (!packager.outcome.failed_items.empty()) {
    ui::print_line("  " + Colors::RED +
                   fmt::format("Package INCOMPLETE: {} item(s) not packaged or not verified (listed above).",
                               packager.outcome.failed_items.size()) +
                   Colors::RESET);
  } else {
    ui::print_line("  " + Colors::RED +
                   fmt::format("Package made with {} error(s) (listed above); check them before submission.",
                               packager.errors.size()) +
                   Colors::RESET);
  }
  ui::print_line();
  throw ExitStatus{3};
}

// The password or the recipients' certificates, settled before any work is done: a
// password that cannot be used, or a certificate that cannot, ends the run with status 1.
void choose_encryption(const CliOptions& options, packager::CaseOptions& chosen) {
  // Certificates are loaded before the password is read, so a bad certificate ends the run first.
  // Any std::exception from either step becomes status 1 after its text is printed.
  try {
    for (const std::string& cert : options.encrypt_to) {
      const core::RecipientCertificate r = core::load_recipient_certificate(base::expand_user(cert));
      // The path the loader returns, not the option text, is what the packager receives; subject
      // and fingerprint are printed so the examiner can check the recipient.
      chosen.recipient_certificates.push_back(r.path);
      ui::print_status(fmt::format("Recipient: {} (SHA-256 {})", r.subject, r.sha256_fingerprint), "info");
    }
    // The password is taken only when encrypt is set, so certificates alone leave chosen.password
    // as it was.
    if (options.encrypt) chosen.password = package_password(options.password_file, true);
  } catch (const std::exception& e) {
    ui::print_status(base::failure_text(e), "error");
    ui::print_line();
    throw ExitStatus{1};
  }
}

namespace {

// The selectors file and the choices of which indicators the takedown and STIX bundle name.
void set_up_scan(packager::EvidencePackager& packager, const CliOptions& options) {
  if (options.selectors) {
    std::error_code ec;
    // The error_code overload keeps the test from throwing; a missing or non-regular path is only
    // a warning, and the run goes on without selectors.
    if (fs::is_regular_file(*options.selectors, ec)) {
      for (const std::string& warning : packager.selector_engine.add_selectors_from_file(*options.selectors))
        ui::print_status(warning, "warn");
      ui::print_status("Loaded selectors from: " + *options.selectors, "scan");
    } else {
      ui::print_status("Selectors file not found: " + *options.selectors, "warn");
    }
  }

  if (options.allow_list) load_allow_list(packager.selector_engine, base::expand_user(*options.allow_list));
  // Whether the default allow-list applies is set from the flag alone, whether or not an
  // allow-list file was loaded above.
  packager.selector_engine.indicator_scope.default_allow_list = !options.no_default_allow_list;
  packager.selector_engine.refang = options.refang;
  // The engine's tlp is replaced only when the options name one.
  if (options.tlp) packager.selector_engine.tlp = selectors::find_tlp(*options.tlp);
}

}  // namespace

void run_batch(const CliOptions& options, const std::vector<std::string>& warnings,
               const packager::SealSettings& sealing, RunReport* report) {
  ui::print_banner();
  for (const std::string& w : warnings) ui::print_status(w, "warn");
  const packager::CollectionControls controls = collection_controls(options);

  std::vector<SourceEntry> sources;
  for (const std::string& value : options.sources) sources.push_back(split_source(value));

  const std::string case_number = options.case_number.value_or("");
  // An absent or empty name falls back to the case number: case "C-17" with no name gives the case
  // name "C-17".
  const std::string case_name = options.name && !options.name->empty() ? *options.name : case_number;

  const std::string output_dir = base::expand_user(options.output);
  // A dry run returns here, before encryption is chosen or the output folder is created; recursion
  // is on unless no_recursive is set.
  if (options.dry_run) {
    run_dry(sources, output_dir, !options.no_recursive, controls);
    return;
  }
  packager::CaseOptions encryption;
  if (options.encrypt || !options.encrypt_to.empty()) choose_encryption(options, encryption);
  std::uint64_t evidence_bytes = 0;
  // The total uses the same recursion flag and controls that collection uses. It sizes the folder
  // check and the progress line's hashing stage: sources of 3 MB and 5 MB give 8 MB.
  for (const SourceEntry& source : sources)
    evidence_bytes += packager::source_bytes(base::expand_user(source.path), !options.no_recursive, controls);
  prepare_output_folder(output_dir, evidence_bytes);
  // The log is opened only after the output folder has passed its check.
  if (report) report->open_log(output_dir, case_number);

  std::optional<std::string> logo;
  if (options.client_logo) {
    std::string path = base::expand_user(*options.client_logo);
    std::error_code ec;
    // A missing logo is a warning only, and the package is built without one.
    if (fs::is_regular_file(path, ec)) {
      logo = path;
    } else {
      ui::print_status("Client logo not found: " + path, "warn");
    }
  }

  ui::print_section("COLLECTING & PACKAGING EVIDENCE");

  // The password and certificate list are moved out of encryption, which is not read again
  // afterwards.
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
      .sealing = sealing,
      .password = std::move(encryption.password),
      .recipient_certificates = std::move(encryption.recipient_certificates),
  });
  // Controls and indicator release are set after construction and before any source is added, so
  // every source is collected under them.
  packager.controls = controls;
  packager.release_indicators = true;

  // Selectors, allow-list, tags and note are all in place before the first source is added.
  set_up_scan(packager, options);

  add_tags_and_note(packager, options.tags.value_or(""), options.notes.value_or(""));

  std::optional<ui::ProgressLine> progress;
  // A progress line exists only when a report asks for one; its first stage is sized by the byte
  // total computed above.
  if (report && report->show_progress()) {
    progress.emplace(PROGRESS_STAGES);
    progress->stage("Hashing", evidence_bytes);
  }
  for (const SourceEntry& source : sources) {
    const std::string path = base::expand_user(source.path);
    std::error_code ec;
    struct stat st {};
    // The directory test uses an error_code, so a path that cannot be examined falls through.
    // lstat then finds anything present without following a final symlink, and a path neither test
    // finds is recorded as missing rather than dropped.
    if (fs::is_directory(path, ec)) {
      packager.add_evidence_directory(path, source.category, !options.no_recursive);
    } else if (::lstat(path.c_str(), &st) == 0) {
      // Anything else that is there (a file, a link, a pipe) is offered as a file, which
      // says why it cannot be collected when it is no regular file.
      packager.add_evidence_file(path, source.category);
    } else {
      packager.add_missing_source(path);
    }
  }

  // With a report, generation goes through it; either way, the returned zip path and the
  // packager's state decide the exit status.
  finish_packaging(packager, report ? report->generate(packager) : packager.generate_package());
}

}  // namespace quarn::cli
