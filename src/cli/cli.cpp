#include "cli/cli.hpp"

#include "ui/console.hpp"

namespace quarn::cli {

int run_guarded(int, char**) {
  ui::print_banner();
  return 0;
}

}  // namespace quarn::cli
