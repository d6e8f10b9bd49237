#pragma once
// An orderly end of the program with an explicit exit status. Thrown where a command decides
// the status (a parse error, a failed batch run, a missing package) and turned into the
// process status by the top-level guard, which lets it pass unchanged.
namespace quarn::cli {

struct ExitStatus {
  int code;
};

}  // namespace quarn::cli
