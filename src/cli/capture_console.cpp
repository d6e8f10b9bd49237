#include "cli/capture_console.hpp"

#include "ui/console.hpp"

namespace quarn::cli {

int run_capture_console(const std::optional<std::string>&, const std::optional<std::string>&) {
  ui::print_status("Capture session is not available in this build", "error");
  return 1;
}

}  // namespace quarn::cli
