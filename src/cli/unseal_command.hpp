#pragma once
// `quarn unseal PACKAGE.zip --key KEY.pem [--cert CERT.pem] --out DIR`: opens the recipients'
// envelope beside an encrypted package ("{package}.key.p7m") with the private key, decrypts
// and extracts every member under DIR, and checks each one as it is written against the
// package's checklist (`checksums.sha256` at the package folder's top, in sha256sum form) or,
// in a package without one, the evidence hashes of `evidence_manifest.json`. Without --key the
// password comes from --password-file, QUARN_PACKAGE_PASSWORD or the terminal. A member
// is given its final name only once all of it has been read and checked; nothing already
// under DIR is replaced. Exit status 0 only when every member was extracted and every listed
// one matched; 1 otherwise.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arg_parser.hpp"

namespace quarn::cli {

// The hashes a checklist in sha256sum form gives, by path ("HASH  PATH" or "HASH *PATH"; other
// lines are left out). Hashes in lower case.
std::map<std::string, std::string> parse_checksums(std::string_view text);

// Whether a member name is safe to extract under a folder: relative, "/" separators, no empty,
// "." or ".." component, no backslash or control character.
bool safe_member_name(std::string_view name);

void handle_unseal_command(const CliOptions& options);

}  // namespace quarn::cli
