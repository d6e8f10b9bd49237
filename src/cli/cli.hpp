#pragma once
#include <string>
#include <vector>

namespace quarn::cli {

// The program's entry: runs cli_mode inside the top-level guard and returns the exit status.
int run_guarded(int argc, char** argv);

// Parses the command line and dispatches to the subcommand, the guided mode or the batch
// run. Returns normally for status 0; other statuses leave it as ExitStatus.
void cli_mode(const std::string& prog, const std::vector<std::string>& args);

}  // namespace quarn::cli
