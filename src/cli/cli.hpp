#pragma once

namespace quarn::cli {

// The program's entry: runs cli_mode inside the top-level guard and returns the exit status.
int run_guarded(int argc, char** argv);

}  // namespace quarn::cli
