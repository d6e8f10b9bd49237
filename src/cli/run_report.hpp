#pragma once
// What a batch or guided run leaves besides its package: the run log beside it
// ("QUARN_{case}_{stamp}.log", named after the package once the packager has claimed its
// name) and, with --json, one result document on standard output after the run, while the
// console lines go to standard error. One report lives through the whole run, the top-level
// guard's last lines included, so that a fatal error or an interrupt is in both.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_writer.hpp"
#include "cli/arg_parser.hpp"
#include "packager/evidence_packager.hpp"
#include "ui/run_log.hpp"

namespace quarn::cli {

// What the result document says about a run.
struct RunResult {
  std::string mode;  // "batch" or "guided"
  std::string case_number;
  std::string package, sha256, log;  // "" when there is none
  std::size_t evidence_items = 0, selector_hits = 0, iocs = 0, symlinks = 0;
  std::vector<reports::FailedItemRecord> failed_items;
  std::vector<std::string> errors;
  bool cancelled = false;  // the guided mode's confirmation was answered no
  std::string fatal_error;

  // The document: outcome and exit status, the package, its sidecar and its SHA-256, the
  // log, the counts, the failed items and the errors.
  base::Json to_dict(int exit_status) const;
  // "complete", "incomplete" (an item failed), "errors" (an error was recorded), "failed" (no
  // package), "cancelled", "interrupted" or "fatal_error".
  std::string outcome(int exit_status) const;
};

class RunReport {
 public:
  // Takes the console's lines from now on; with `json` they go to standard error.
  RunReport(std::string mode, const CliOptions& options);

  // Whether the run shows the live progress line.
  bool show_progress() const { return _show_progress; }
  // Opens the log in `output_dir`, named after the case and the time now. A log that cannot
  // be opened is reported as a warning; the run goes on without one.
  void open_log(const std::string& output_dir, const std::string& case_number);
  // Runs generate_package with the log taking the package's name as it is claimed, and
  // records the result (its failures in full in the log) however the call ends.
  std::string generate(packager::EvidencePackager& packager);
  void cancelled() { _result.cancelled = true; }
  // Ends the run with `status`: the last log lines, then the document on standard output
  // (with --json). `fatal_error` is the fatal-error line's text, if there was one.
  void finish(int status, const std::string& fatal_error);

 private:
  void _record(const packager::EvidencePackager& packager, const std::string& zip_path);

  ui::RunLog _log;
  RunResult _result;
  bool _json = false;
  bool _show_progress = false;
};

}  // namespace quarn::cli
