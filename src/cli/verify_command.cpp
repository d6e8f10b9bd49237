#include "cli/verify_command.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "cli/exit_status.hpp"
#include "core/hashing.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Ends the command as not verified, after the closing empty line.
[[noreturn]] void not_verified() {
  ui::print_line();
  throw ExitStatus{1};
}

}  // namespace

std::optional<std::string> read_sidecar_hash(std::string_view text) {
  // Editors on Windows save "UTF-8" with a byte-order mark; it is no part of the first line.
  if (base::starts_with(text, UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  const std::string decoded = base::decode_utf8_replace_newlines(text);
  for (const std::string& raw : base::split(decoded, "\n")) {
    const std::string line = base::strip(raw);
    if (line.empty() || line[0] == '#') continue;
    return base::split_whitespace(line).front();
  }
  return std::nullopt;
}

bool sidecar_hash_matches(std::string_view expected, std::string_view computed) {
  return base::ascii_lower(expected) == computed;
}

std::optional<std::string> sidecar_path_for(const std::string& package_path) {
  if (!base::ends_with(package_path, ".zip")) return std::nullopt;
  return package_path.substr(0, package_path.size() - 4) + ".sha256";
}

void handle_verify_command(const CliOptions& options) {
  const std::string& path = options.package_path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    ui::print_status("File not found: " + path, "error");
    throw ExitStatus{1};
  }
  const std::optional<std::string> sidecar = sidecar_path_for(path);
  if (!sidecar) {
    // Without the ".zip" ending there is no sidecar name to derive; guessing one could
    // compare the package with itself.
    ui::print_status("Not a package ZIP (the name must end in .zip): " + path, "error");
    throw ExitStatus{1};
  }

  ui::print_section("PACKAGE VERIFICATION");
  ui::print_status("Verifying: " + fs::path(path).filename().string(), "info");
  std::string computed;
  try {
    computed = core::compute_package_hash(path);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ui::print_status(std::string("Could not read the package: ") + e.what(), "error");
    not_verified();
  }
  ui::print_status("Computed SHA-256: " + computed, "hash");

  if (!fs::is_regular_file(*sidecar, ec)) {
    ui::print_status("No .sha256 sidecar file found. Showing computed hash only.", "warn");
    not_verified();
  }
  std::string text;
  try {
    text = base::read_file(*sidecar);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ui::print_status(std::string("Could not read the sidecar file: ") + e.what(), "error");
    not_verified();
  }
  const std::optional<std::string> expected = read_sidecar_hash(text);
  if (!expected) {
    ui::print_status("INTEGRITY FAILURE - sidecar file holds no hash line", "error");
    not_verified();
  }
  if (!sidecar_hash_matches(*expected, computed)) {
    ui::print_status("INTEGRITY FAILURE - hash does not match!", "error");
    ui::print_status("Expected: " + *expected, "error");
    ui::print_status("Actual:   " + computed, "error");
    not_verified();
  }
  ui::print_status("INTEGRITY VERIFIED - hash matches sidecar file", "ok");
  ui::print_line();
}

}  // namespace quarn::cli
