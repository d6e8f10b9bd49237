#pragma once
#include <optional>
#include <string>

namespace quarn::cli {

// The interactive capture session (`quarn capture`). Returns the exit status.
int run_capture_console(const std::optional<std::string>& capture_output,
                        const std::optional<std::string>& capture_examiner);

}  // namespace quarn::cli
