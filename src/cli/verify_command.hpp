#pragma once
// `quarn verify PACKAGE.zip`: the package's SHA-256 against its ".sha256" sidecar.
#include <optional>
#include <string>
#include <string_view>

#include "cli/arg_parser.hpp"

namespace quarn::cli {

// The expected hash from sidecar text: the first field of the first line that is neither
// empty nor a "#" comment (lines stripped first); absent when there is no such line.
std::optional<std::string> read_sidecar_hash(std::string_view text);

// The sidecar beside a package: its ".zip" ending replaced by ".sha256"; absent when the
// path does not end in ".zip".
std::optional<std::string> sidecar_path_for(const std::string& package_path);

// Prints the findings; throws ExitStatus{1} when the package is missing or is no ".zip" file.
void handle_verify_command(const CliOptions& options);

}  // namespace quarn::cli
