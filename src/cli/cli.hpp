#pragma once
#include <memory>
#include <string>
#include <vector>

namespace quarn::cli {

// The program's entry: runs cli_mode inside the top-level guard and returns the exit status.
int run_guarded(int argc, char** argv);

// Parses the command line and dispatches to the subcommand, the guided mode or the batch
// run. Returns normally for status 0; other statuses leave it as ExitStatus.
void cli_mode(const std::string& prog, const std::vector<std::string>& args);

class RunReport;
// The same, handing a batch or guided run's report to the caller, which ends it (the run
// log's last lines and the --json document come after the guard's).
void cli_mode(const std::string& prog, const std::vector<std::string>& args, std::unique_ptr<RunReport>& report);

}  // namespace quarn::cli
