#include "cli/cli.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <memory>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "base/unicode.hpp"
#include "cli/arg_parser.hpp"
#include "cli/batch_run.hpp"
#include "cli/capture_console.hpp"
#include "cli/exit_status.hpp"
#include "cli/interactive_mode.hpp"
#include "cli/profile.hpp"
#include "cli/run_report.hpp"
#include "cli/sealing.hpp"
#include "cli/unseal_command.hpp"
#include "cli/verify_command.hpp"
#include "selectors/tlp.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "web/server.hpp"

namespace quarn::cli {

namespace {

// The failure and every failure nested inside it, outermost first, for standard error.
void write_diagnostic(const std::exception& e, int depth = 0) {
  ui::print_error_line(std::string(depth * 2, ' ') + base::escape_control_chars(base::failure_text(e)));
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    write_diagnostic(inner, depth + 1);
  } catch (...) {
  }
}

// Ends an interrupted run; the status is 128 plus the signal's number (130 for Ctrl+C,
// 143 for SIGTERM, 129 for SIGHUP).
int print_cancelled() {
  const int sig = base::interrupt_signal() != 0 ? base::interrupt_signal() : SIGINT;
  ui::print_line();
  ui::print_line();
  const std::string text = sig == SIGINT    ? "Operation cancelled by user."
                           : sig == SIGTERM ? "Operation cancelled: terminated (SIGTERM)."
                           : sig == SIGHUP  ? "Operation cancelled: terminal hung up (SIGHUP)."
                                            : fmt::format("Operation cancelled by signal {}.", sig);
  ui::print_line("  " + ui::Colors::YELLOW + text + ui::Colors::RESET);
  ui::print_line();
  return 128 + sig;
}

// The options with the profile's defaults filled in, and what the run should warn about.
std::pair<CliOptions, std::vector<std::string>> with_profile(const std::string& prog, const CliOptions& given) {
  CliOptions options = given;
  ProfileResult profile;
  try {
    profile = apply_profile(options);
  } catch (const ProfileError& e) {
    ui::print_error_line(fmt::format("{}: error: {}", prog, base::escape_control_chars(e.what())));
    throw ExitStatus{2};
  }
  std::vector<std::string> warnings = profile.warnings;
  if (options.command.empty() && !options.interactive && profile.examiner_from_login)
    warnings.push_back(fmt::format(
        "No examiner named (--examiner or 'examiner' in the profile): the login name '{}' is recorded as examiner",
        options.examiner));
  if (options.command == "config") {
    // The settings go to standard output (they can start a profile); the warnings beside them.
    for (const std::string& w : warnings) ui::print_error_line("warning: " + w);
    ui::print_raw(show_settings(profile));
  }
  return {std::move(options), std::move(warnings)};
}

// The guided mode's defaults: the built-in ones with the profile's over them. The other
// options of its command line are not used (--config excepted), as the guided mode asks.
GuidedDefaults guided_defaults(const std::string& prog, const ArgParser& parser, const CliOptions& given) {
  CliOptions defaults = parser.parse({}).options;
  defaults.interactive = true;
  defaults.config = given.config;
  const auto [options, warnings] = with_profile(prog, defaults);
  for (const std::string& w : warnings) ui::print_error_line("warning: " + w);
  return {options.examiner, options.org, options.agency, options.classification, options.output, options.offline};
}

// The TLP level must be one of the five, and an allow-list must be readable: a run that
// silently accused the victim's own hosts would be worse than no run.
void check_indicator_options(const ArgParser& parser, const CliOptions& o) {
  if (o.tlp && !selectors::find_tlp(*o.tlp))
    throw parser.error(fmt::format("argument --tlp: invalid choice: '{}' (choose from 'clear', 'green', 'amber', "
                                   "'amber+strict', 'red')",
                                   *o.tlp));
  if (o.allow_list) {
    try {
      (void)base::read_file(base::expand_user(*o.allow_list));
    } catch (const std::runtime_error& e) {
      throw parser.error(fmt::format("argument --allow-list: can't open '{}': {}", *o.allow_list, e.what()));
    }
  }
}

// What opens an encrypted package is used by the deep check only, and comes from one place.
void check_verify_options(const ArgParser& parser, const CliOptions& o) {
  if ((o.password_file || o.unseal_key) && !o.deep)
    throw parser.error("--password-file and --key need --deep");
  if (o.password_file && o.unseal_key)
    throw parser.error("--password-file and --key cannot be used together");
  if (o.unseal_cert && !o.unseal_key) throw parser.error("--cert needs --key");
}

// The options that must go together, whether typed or taken from the profile.
void check_run_options(const ArgParser& parser, const CliOptions& o) {
  if (auto problem = seal_options_problem(o)) throw parser.error(*problem);
  check_indicator_options(parser, o);
  if (o.encrypt && !o.encrypt_to.empty()) throw parser.error("--encrypt and --encrypt-to cannot be used together");
}

}  // namespace

void cli_mode(const std::string& prog, const std::vector<std::string>& args) {
  std::unique_ptr<RunReport> report;
  cli_mode(prog, args, report);
  if (report) report->finish(0, "");
}

void cli_mode(const std::string& prog, const std::vector<std::string>& args, std::unique_ptr<RunReport>& report) {
  const std::string default_output = (std::filesystem::path(base::home_dir()) / "QUARN_Output").string();
  const ArgParser parser(prog, base::login_name(), default_output);

  ParseOutcome outcome;
  try {
    outcome = parser.parse(args);
    if (outcome.kind != ParseOutcome::Kind::Run) {
      ui::print_raw(outcome.text);
      return;
    }
    const CliOptions& o = outcome.options;
    if (o.command.empty() && !o.interactive && (o.case_number || !o.sources.empty())) {
      if (!o.case_number && !o.dry_run) throw parser.error("--case is required in CLI mode");
      if (o.sources.empty()) throw parser.error("--source is required in CLI mode");
    }
    check_run_options(parser, o);
    if (o.command == "unseal" && !o.unseal_out) throw parser.error("unseal needs --out DIR");
    if (o.command == "verify") check_verify_options(parser, o);
  } catch (const ParseError& e) {
    ui::print_error_line(e.report().substr(0, e.report().size() - 1));
    throw ExitStatus{2};
  }

  const CliOptions& o = outcome.options;
  const bool guided = o.command.empty() && (o.interactive || (!o.case_number && o.sources.empty()));
  if (o.command.empty()) report = std::make_unique<RunReport>(guided ? "guided" : "batch", o);
  ui::apply_color_mode(o.color == "always" ? ui::ColorMode::Always
                       : o.color == "never" ? ui::ColorMode::Never
                                            : ui::ColorMode::Auto);
  if (o.command == "verify") {
    handle_verify_command(o);
    return;
  }
  if (o.command == "unseal") {
    handle_unseal_command(o);
    return;
  }
  if (o.command == "capture") {
    if (int rc = run_capture_console(o.capture_output, o.capture_examiner); rc != 0) throw ExitStatus{rc};
    return;
  }
  if (o.command == "serve") {
    web::ServerOptions server;
    server.port = o.port;
    server.no_browser = o.no_browser;
    if (o.max_upload_mb) server.max_upload_bytes = static_cast<std::uint64_t>(*o.max_upload_mb) << 20;
    server.sealing = load_sealing(o);
    if (int rc = web::start_server(server); rc != 0) throw ExitStatus{rc};
    return;
  }
  if (o.command == "config") {
    with_profile(prog, o);
    return;
  }
  if (guided) {
    interactive_mode(guided_defaults(prog, parser, o), load_sealing(o), report.get());
    return;
  }
  const auto [options, warnings] = with_profile(prog, o);
  try {
    // What the profile filled in must go together with what the command line gave.
    check_run_options(parser, options);
  } catch (const ParseError& e) {
    ui::print_error_line(e.report().substr(0, e.report().size() - 1));
    throw ExitStatus{2};
  }
  run_batch(options, warnings, load_sealing(options), report.get());
}

int run_guarded(int argc, char** argv) {
  base::install_sigint_handler();
  ui::prepare_console();
  const std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quarn";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<RunReport> report;
  int status = 0;
  std::string fatal;
  try {
    cli_mode(prog.empty() ? "quarn" : prog, args, report);
    // An interrupt that arrived where nothing was waiting to notice it still ends the run
    // as interrupted.
    base::check_interrupt();
  } catch (const ExitStatus& s) {
    status = s.code;
  } catch (const Interrupted&) {
    ui::progress_end();
    status = print_cancelled();
  } catch (const std::exception& e) {
    ui::progress_end();
    ui::print_line();
    // The message can quote a path or a tool's output; it is shown escaped like a status line.
    fatal = base::escape_control_chars(base::failure_text(e));
    ui::print_line("  " + ui::Colors::RED + "Fatal error: " + fatal + ui::Colors::RESET);
    ui::print_line();
    write_diagnostic(e);
    status = 1;
  } catch (...) {
    ui::progress_end();
    ui::print_line();
    fatal = "unknown failure";
    ui::print_line("  " + ui::Colors::RED + "Fatal error: unknown failure" + ui::Colors::RESET);
    ui::print_line();
    ui::print_error_line("unknown exception (not derived from std::exception)");
    status = 1;
  }
  if (report) report->finish(status, fatal);
  return status;
}

}  // namespace quarn::cli
