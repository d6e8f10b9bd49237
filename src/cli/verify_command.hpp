#pragma once
// `quarn verify PACKAGE.zip`: the package's SHA-256 against its ".sha256" sidecar; the
// detached signature ".sha256.p7s" and the timestamp ".tsr" when they lie beside it (or are
// required by --ca-file and --tsa-ca-file); with --deep every member inside the ZIP. Exit
// status 0 only when the package is verified; 1 for a mismatch, a missing sidecar, a sidecar
// without a hash line, a package or sidecar that cannot be read, a signature or timestamp
// that fails, and any member that is not matched, so that scripts can rely on the status
// alone. A signature or timestamp that matches but whose signer no CA file vouches for is
// reported and does not fail the command.
#include <optional>
#include <string>
#include <string_view>

#include "cli/arg_parser.hpp"

namespace quarn::cli {

// The expected hash from sidecar text: the first field of the first line that is neither
// empty nor a "#" comment (lines stripped first, a leading UTF-8 byte-order mark dropped);
// absent when there is no such line.
std::optional<std::string> read_sidecar_hash(std::string_view text);

// Whether a sidecar's hash names the computed one (lower-case hex). Hex digits compare in
// either case, as `sha256sum -c` reads them.
bool sidecar_hash_matches(std::string_view expected, std::string_view computed);

// The sidecar beside a package: its ".zip" ending replaced by ".sha256"; absent when the
// path does not end in ".zip".
std::optional<std::string> sidecar_path_for(const std::string& package_path);

// Prints the findings; throws ExitStatus{1} unless the package is verified.
void handle_verify_command(const CliOptions& options);

}  // namespace quarn::cli
