#pragma once
// The sealing options of a packaging run: checked with the command line, and the signing key
// loaded (its passphrase asked for) before any evidence is touched, so that a wrong key or
// passphrase costs nothing.
#include <optional>
#include <string>

#include "cli/arg_parser.hpp"
#include "packager/evidence_packager.hpp"

namespace quarn::cli {

inline constexpr const char* PASSPHRASE_VARIABLE = "QUARN_SIGN_PASSPHRASE";

// Why the sealing options do not go together (a key without its certificate, a chain or
// passphrase file without a key, a TSA URL that is not http:// or https://), or nothing.
std::optional<std::string> seal_options_problem(const CliOptions& options);

// The passphrase from the first line of `path` (its line end dropped).
std::string passphrase_from_file(const std::string& path);

// Loads the signer when one is asked for. The key's passphrase, only when the key is
// encrypted, comes from --sign-pass-file, else QUARN_SIGN_PASSPHRASE, else a prompt on the
// terminal with echo off. A key that cannot be used prints an error and ends with status 1.
packager::SealSettings load_sealing(const CliOptions& options);

}  // namespace quarn::cli
