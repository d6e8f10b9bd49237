#pragma once
// Background package generation (the run behind "/api/package/generate").
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/web_session.hpp"

namespace quarn::web {

// The ".sha256" sidecar beside a package ZIP.
std::filesystem::path package_sidecar(const std::filesystem::path& zip);
// The SHA-256 a sidecar states (its first line that is not a comment), or nothing when it
// cannot be read or states none.
std::optional<std::string> sidecar_sha256(const std::filesystem::path& sidecar);

// A file the run may write beside a package ZIP when it signs, timestamps or seals a
// password for recipients. Its route ("/download/p7s", "/download/tsr", "/download/p7m")
// sends it; the packaging status names it in `status_key` when the run wrote it.
struct PackageCompanion {
  const char* status_key;
  const char* ending;   // replaces the ZIP's ".zip"
  const char* missing;  // the 404 text when the package has none
};
// The detached signature (".sha256.p7s"), the timestamp (".tsr"), the key envelope (".key.p7m").
extern const PackageCompanion PACKAGE_COMPANIONS[3];
// The companion's path beside `zip`.
std::filesystem::path companion_path(const std::filesystem::path& zip, const PackageCompanion& companion);
// The name of each companion lying beside `zip` as a regular file, by its status key.
std::vector<std::pair<std::string, std::string>> companions_present(const std::filesystem::path& zip);

// Progress after the k-th evidence entry (k from 1) of `total` entries and captures:
// 15 + the whole part of k / total x 50, at most 65.
int evidence_progress(std::size_t k, std::size_t total);

// One packaging run over a copy of the session; never throws (failures become the status).
// With `password`, every member is encrypted with it; it is wiped once the packager has it.
void run_packaging(QuarnWebSession& session, std::optional<std::string> password = std::nullopt);

}  // namespace quarn::web
