#include "web/server.hpp"

#include <chrono>
#include <optional>
#include <csignal>
#include <thread>

#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "ui/console.hpp"
#include "web/browser.hpp"

namespace quarn::web {
namespace {

// A packaging run sees the same interrupt and unwinds, removing its working folder and any
// unfinished ZIP; the process must not end under it.
void wait_for_packaging(const QuarnWebSession& session) {
  for (bool announced = false; session.packaging_running(); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (!announced) ui::print_line("  " + ui::Colors::YELLOW + "Stopping the packaging run..." + ui::Colors::RESET);
    announced = true;
  }
}

}  // namespace

int start_server(int port, bool no_browser) {
  ServerOptions options;
  options.port = port;
  options.no_browser = no_browser;
  return start_server(options);
}

int start_server(const ServerOptions& options) {
  ui::prepare_console();
  ui::print_banner();
  ui::print_section("WEB UI SERVER");
  auto session = std::make_shared<QuarnWebSession>();
  session->sealing = options.sealing;
  auto server = std::make_shared<ThreadedHTTPServer>("127.0.0.1", options, session);
  base::install_sigint_handler();

  const std::string address = server->origin();
  ui::print_status("Server running at " + address, "ok");
  ui::print_status("Open this address to sign the browser in: " + server->login_url(), "info");
  ui::print_status("Temp dir: " + session->temp_dir.string(), "info");
  ui::print_status("Press Ctrl+C to stop the server", "info");
  ui::print_line();

  std::optional<BrowserLauncher> browser;
  if (!options.no_browser) browser.emplace(server->login_url(), base::platform_name(), std::chrono::milliseconds(500));

  server->serve_forever();
  browser.reset();

  ui::print_line();
  ui::print_line("  " + ui::Colors::YELLOW + "Shutting down..." + ui::Colors::RESET);
  wait_for_packaging(*session);
  server.reset();  // the connections still open are shut down and their threads joined
  session->join_packaging();
  ui::print_line("  " + ui::Colors::GREEN + "Server stopped." + ui::Colors::RESET);
  ui::print_line();
  // Ctrl+C is the way to stop the server; a SIGTERM or SIGHUP ends it as those end a run.
  const int sig = base::interrupt_signal();
  base::clear_interrupt();
  return sig == SIGTERM || sig == SIGHUP ? 128 + sig : 0;
}

}  // namespace quarn::web
