#include "web/server.hpp"

#include "ui/console.hpp"

namespace quarn::web {

int start_server(int, bool) {
  ui::print_status("Web interface is not available in this build", "error");
  return 1;
}

}  // namespace quarn::web
