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
#include "cli/unseal_command.hpp"
#include "cli/verify_command.hpp"
#include "ui/console.hpp"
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

}  // namespace

void cli_mode(const std::string& prog, const std::vector<std::string>& args) {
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
      if (!o.case_number) throw parser.error("--case is required in CLI mode");
      if (o.sources.empty()) throw parser.error("--source is required in CLI mode");
    }
    if (o.encrypt && !o.encrypt_to.empty()) throw parser.error("--encrypt and --encrypt-to cannot be used together");
    if (o.command == "unseal" && !o.unseal_out) throw parser.error("unseal needs --out DIR");
  } catch (const ParseError& e) {
    ui::print_error_line(e.report().substr(0, e.report().size() - 1));
    throw ExitStatus{2};
  }

  const CliOptions& o = outcome.options;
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
    if (int rc = web::start_server(server); rc != 0) throw ExitStatus{rc};
    return;
  }
  if (o.interactive || (!o.case_number && o.sources.empty())) {
    interactive_mode();
    return;
  }
  run_batch(o);
}

int run_guarded(int argc, char** argv) {
  base::install_sigint_handler();
  ui::prepare_console();
  const std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quarn";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    cli_mode(prog.empty() ? "quarn" : prog, args);
    // An interrupt that arrived where nothing was waiting to notice it still ends the run
    // as interrupted.
    base::check_interrupt();
    return 0;
  } catch (const ExitStatus& s) {
    return s.code;
  } catch (const Interrupted&) {
    return print_cancelled();
  } catch (const std::exception& e) {
    ui::print_line();
    // The message can quote a path or a tool's output; it is shown escaped like a status line.
    ui::print_line("  " + ui::Colors::RED + "Fatal error: " + base::escape_control_chars(base::failure_text(e)) +
                   ui::Colors::RESET);
    ui::print_line();
    write_diagnostic(e);
    return 1;
  } catch (...) {
    ui::print_line();
    ui::print_line("  " + ui::Colors::RED + "Fatal error: unknown failure" + ui::Colors::RESET);
    ui::print_line();
    ui::print_error_line("unknown exception (not derived from std::exception)");
    return 1;
  }
}

}  // namespace quarn::cli
