#include "web/server.hpp"

#include <chrono>
#include <thread>

#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "ui/console.hpp"
#include "web/browser.hpp"

namespace quarn::web {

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
  auto server = std::make_shared<ThreadedHTTPServer>("127.0.0.1", options, session);
  base::install_sigint_handler();

  const std::string address = server->origin();
  ui::print_status("Server running at " + address, "ok");
  ui::print_status("Open this address to sign the browser in: " + server->login_url(), "info");
  ui::print_status("Temp dir: " + session->temp_dir.string(), "info");
  ui::print_status("Press Ctrl+C to stop the server", "info");
  ui::print_line();

  if (!options.no_browser) {
    std::thread([url = server->login_url()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      _open_browser(url, base::platform_name());
    }).detach();
  }

  server->serve_forever();

  ui::print_line();
  ui::print_line("  " + ui::Colors::YELLOW + "Shutting down..." + ui::Colors::RESET);
  server.reset();  // the listening socket closes once no request thread holds the server
  ui::print_line("  " + ui::Colors::GREEN + "Server stopped." + ui::Colors::RESET);
  ui::print_line();
  base::clear_interrupt();
  return 0;
}

}  // namespace quarn::web
