/*
 * Gathers what a run produced into a RunResult and writes it out at the end, through the run log
 * and, with JSON wanted, one document on standard output. The constructor gives the log its
 * heading and, with JSON, sends console lines to descriptor 2; open_log then gives the log its
 * file, generate wraps the packager call, and _record copies the packager's counts and failures
 * whether that call returns or throws. finish writes the failure details and outcome into the log,
 * flushes it, then prints the document, so it comes last.
 */
#include "cli/run_report.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/fs_util.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

// An absent value is written as JSON null rather than as an empty string.
base::Json text_or_null(const std::string& text) {
  return text.empty() ? base::Json(nullptr) : base::Json(text);
}

// "/out/QUARN_X.zip" gives "/out/QUARN_X.sha256"; no package gives "", which to_dict writes as
// null.
std::string sidecar_of(const std::string& package) {
  if (package.empty()) return "";
  return fs::path(package).replace_extension(".sha256").string();
}

// The failures as the log keeps them: every field in full, on one line each, so that a
// reader has the whole path and reason where the console line had to be short.
std::string failure_details(const RunResult& r) {
  std::string text;
  if (!r.failed_items.empty()) {
    text += fmt::format("Failed items ({}), in full:\n", r.failed_items.size());
    // An empty evidence id is shown as "-"; path and reason are escaped so that a newline in them
    // cannot split one record over two lines.
    for (const reports::FailedItemRecord& f : r.failed_items)
      text += fmt::format("  evidence id: {} | stage: {} | path: {} | reason: {}\n",
                          f.evidence_id.empty() ? "-" : f.evidence_id, f.stage,
                          base::escape_control_chars(f.path), base::escape_control_chars(f.reason));
  }
  if (!r.errors.empty()) {
    text += fmt::format("Errors recorded ({}), in full:\n", r.errors.size());
    for (const std::string& e : r.errors) text += "  " + base::escape_control_chars(e) + "\n";
  }
  return text;
}

}  // namespace

// The checks run in this order, so a status above 128 outranks a fatal error, and failed items
// outrank recorded errors. No package with cancelled and status 0 gives "cancelled", with status 1
// "failed".
std::string RunResult::outcome(int exit_status) const {
  if (exit_status > 128) return "interrupted";
  if (!fatal_error.empty()) return "fatal_error";
  if (package.empty()) return cancelled && exit_status == 0 ? "cancelled" : "failed";
  if (!failed_items.empty()) return "incomplete";
  if (!errors.empty()) return "errors";
  return "complete";
}

base::Json RunResult::to_dict(int exit_status) const {
  base::Json failed = base::Json::array();
  for (const reports::FailedItemRecord& f : failed_items) failed.push_back(f.to_dict());
  base::Json doc = {
      {"tool", ui::TOOL_NAME},
      {"version", ui::VERSION},
      {"mode", mode},
      {"outcome", outcome(exit_status)},
      {"exit_status", exit_status},
      {"case_number", case_number},
      {"package", text_or_null(package)},
      {"sha256", text_or_null(sha256)},
      {"sidecar", text_or_null(sidecar_of(package))},
      {"log", text_or_null(log)},
      {"counts",
       {{"evidence_items", evidence_items},
        {"failed_items", failed_items.size()},
        {"errors", errors.size()},
        {"selector_hits", selector_hits},
        {"iocs", iocs},
        {"symlinks_not_followed", symlinks}}},
      {"failed_items", failed},
      {"errors", errors},
  };
  // Present only when there was one, unlike the fixed keys above.
  if (!fatal_error.empty()) doc["fatal_error"] = fatal_error;
  return doc;
}

RunReport::RunReport(std::string mode, const CliOptions& options) : _json(options.json) {
  _result.mode = std::move(mode);
  _log.detail(fmt::format("{} v{}: run log of a {} run\n", ui::TOOL_FULL_NAME, ui::VERSION, _result.mode));
  // With --json, standard output must carry nothing but the document.
  if (_json) ui::set_console_fd(2);
  _show_progress = ui::progress_wanted(options.no_progress);
}

void RunReport::open_log(const std::string& output_dir, const std::string& case_number) {
  _result.case_number = case_number;
  // Named like the package, with this second's stamp; a name another run holds is never
  // taken over: the next second's is tried instead.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Up to three tries. A failure where no file holds the name is some other problem and ends at
    // once; a name already held waits for the next second so the stamp changes.
    const std::string name = "QUARN_" + packager::safe_case_name(case_number) + "_" +
                             base::local_strftime(base::now_us(), "%Y%m%d_%H%M%S") + ".log";
    const std::optional<std::string> problem = _log.open(base::absolute_path(output_dir) / name);
    if (!problem) return;
    if (!fs::exists(fs::path(output_dir) / name)) {
      ui::print_status("No run log is kept: " + *problem, "warn");
      return;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(1000 - base::now_us().time_since_epoch().count() / 1000 % 1000));
  }
  ui::print_status("No run log is kept: every name for it is taken", "warn");
}

std::string RunReport::generate(packager::EvidencePackager& packager) {
  // Renames the log to the package's name plus ".log" in its folder; with no log file open the
  // path is empty and nothing is renamed.
  packager.on_package_named = [this](const std::string& name) {
    const fs::path current = _log.path();
    if (!current.empty()) _log.rename_to(current.parent_path() / (name + ".log"));
  };
  std::string zip;
  try {
    zip = packager.generate_package();
  } catch (...) {
    // A failed run is still recorded, with no package, and the exception goes on to the caller's
    // guard.
    _record(packager, "");
    throw;
  }
  _record(packager, zip);
  return zip;
}

void RunReport::_record(const packager::EvidencePackager& packager, const std::string& zip_path) {
  _result.case_number = packager.case_number;
  _result.package = zip_path;
  // Without a package the hash stays empty and the document shows null.
  _result.sha256 = zip_path.empty() ? "" : packager.package_hash;
  _result.evidence_items = packager.evidence_items.size();
  _result.selector_hits = packager.selector_engine.hit_count();
  _result.iocs = packager.selector_engine.ioc_count();
  _result.symlinks = packager.outcome.symlinks.size();
  _result.failed_items = packager.outcome.failed_items;
  _result.errors = packager.errors;
  // Closes the progress line before any later console line is printed.
  ui::progress_end();
}

void RunReport::finish(int status, const std::string& fatal_error) {
  _result.fatal_error = fatal_error;
  // Taken before the last lines, from the log's final name after any rename.
  _result.log = _log.path().string();
  _log.detail(failure_details(_result));
  _log.detail(fmt::format("Run ended: outcome {}, exit status {}\n", _result.outcome(status), status));
  _log.flush();
  // Checked after the flush, so a failure to write the buffered lines is reported too.
  if (const std::string error = _log.write_error(); !error.empty())
    ui::print_status("The run log could not be written in full: " + error, "warn");
  if (_json) {
    // ASCII escaping keeps the document plain ASCII whatever the paths hold.
    std::string doc = base::json_dump_indented(_result.to_dict(status), base::JsonChars::Ascii);
    doc += '\n';
    try {
      base::write_all(1, doc.data(), doc.size(), "<stdout>");
    } catch (const std::exception&) {
      // Standard output is gone (a closed pipe): there is no one to tell.
    }
  }
}

}  // namespace quarn::cli
