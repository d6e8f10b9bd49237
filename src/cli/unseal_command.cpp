/*
 * Opens a sealed package: checks it against its .sha256 sidecar, obtains the password from the
 * password sources or a recipient key envelope, reads a checklist of expected member hashes from
 * inside the package, then extracts every member and compares each hash. handle_unseal_command
 * drives these steps in that order; a step that cannot go on ends through not_unsealed, which
 * prints the reason and throws ExitStatus 1. The password is held in a Secret whose destructor
 * wipes it, and each member goes through extract_one into a temporary file that takes its real
 * name only after its hash checks.
 */
#include "cli/unseal_command.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/hex.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "cli/exit_status.hpp"
#include "cli/package_password.hpp"
#include "cli/verify_command.hpp"
#include "core/hashing.hpp"
#include "core/member_reader.hpp"
#include "core/recipient_envelope.hpp"
#include "core/zip_reader.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_unsealed(const std::string& why) {
  // The reason may carry a member name, so control characters are escaped before printing.
  ui::print_status(base::escape_control_chars(why), "error");
  ui::print_line();
  throw ExitStatus{1};
}

struct Secret {
  std::string text;
  // Overwrites the password's bytes when the Secret leaves scope, also when not_unsealed throws.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The package's hash against its sidecar, when there is one: a package altered in transit is
// not opened.
void check_sidecar(const std::string& zip) {
  const std::optional<std::string> sidecar = sidecar_path_for(zip);
  std::error_code ec;
  // A missing sidecar only warns; one that cannot be parsed or does not match stops before any
  // password is asked.
  if (!sidecar || !fs::is_regular_file(*sidecar, ec)) {
    ui::print_status("No .sha256 sidecar beside the package; its members are still checked", "warn");
    return;
  }
  const std::optional<std::string> expected = read_sidecar_hash(base::read_file(*sidecar));
  if (!expected || !sidecar_hash_matches(*expected, core::compute_package_hash(zip)))
    not_unsealed("INTEGRITY FAILURE - the package does not match its .sha256 sidecar; nothing extracted");
  ui::print_status("Package SHA-256 matches its sidecar", "ok");
}

std::string package_secret(const CliOptions& o) {
  // Without a recipient key the password comes from the usual sources, with no length check and a
  // single prompt.
  if (!o.unseal_key) return package_password(o.password_file, false);
  const std::string zip = o.package_path;
  // The caller has checked the ".zip" ending, so dropping four characters gives "case.key.p7m" for
  // "case.zip".
  const std::string envelope = zip.substr(0, zip.size() - 4) + ".key.p7m";
  std::error_code ec;
  if (!fs::is_regular_file(envelope, ec)) not_unsealed("No key envelope beside the package: " + envelope);
  std::optional<fs::path> cert;
  if (o.unseal_cert) cert = base::expand_user(*o.unseal_cert);
  return core::open_envelope(base::read_file(envelope), base::expand_user(*o.unseal_key), cert);
}

// What each member should hash to, by member name, and where that comes from.
struct Checklist {
  // Keyed by full member name, top folder included.
  std::map<std::string, std::string> sha256;
  std::string source;
};

Checklist manifest_checklist(const std::string& top, const std::string& manifest_text) {
  const nlohmann::json m = nlohmann::json::parse(manifest_text);
  std::map<std::string, std::string> by_id;
  // Evidence ids map to hashes; a repeated id keeps the last one.
  for (const auto& item : m.at("evidence_items")) by_id[item.at("evidence_id")] = item.at("sha256");
  Checklist list{{}, "evidence_manifest.json"};
  for (const auto& f : m.at("file_mapping")) {
    auto it = by_id.find(f.at("evidence_id"));
    // Top "CASE1" and package_path "evidence/a.bin" give "CASE1/evidence/a.bin"; a mapping whose
    // id has no item is skipped.
    if (it != by_id.end()) list.sha256[top + "/" + f.at("package_path").get<std::string>()] = it->second;
  }
  return list;
}

Checklist load_checklist(const core::ZipReader& zip, const std::vector<std::string>& names,
                         std::string_view password) {
  // The top folder is the first name up to its first "/", e.g. "CASE1" from
  // "CASE1/documentation/x"; a name with no "/" is taken whole.
  const std::string top = names.empty() ? "" : names.front().substr(0, names.front().find('/'));
  auto read_whole = [&](const std::string& name) {
    std::string text;
    core::read_member(zip, name, password, [&](std::string_view p) { text.append(p); });
    return text;
  };
  // checksums.sha256 is preferred over the manifest wherever either sits in the archive order.
  for (const std::string& n : names) {
    if (n == top + "/checksums.sha256") {
      Checklist list{{}, "checksums.sha256"};
      for (auto& [path, hash] : parse_checksums(read_whole(n))) list.sha256[top + "/" + path] = hash;
      return list;
    }
  }
  for (const std::string& n : names) {
    if (n == top + "/documentation/evidence_manifest.json") return manifest_checklist(top, read_whole(n));
  }
  // An empty source tells the caller there is no checklist.
  return {};
}

// Writes one member under `out` through a temporary name, hashing it; it takes its own name
// only once read whole and checked, and never over an existing file. The hash, or an error.
std::string extract_one(const core::ZipReader& zip, const std::string& name, std::string_view password,
                        const fs::path& out, const std::optional<std::string>& expected) {
  const fs::path dest = out / name;
  fs::create_directories(dest.parent_path());
  // The temporary file sits in the target folder, so link() stays on one file system; O_EXCL
  // refuses a leftover of the same name.
  const fs::path tmp = dest.parent_path() / (".unseal-" + dest.filename().string() + ".part");
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw std::runtime_error(base::errno_text(errno, tmp.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  try {
    // The member is read once, each piece both hashed and written.
    core::read_member(zip, name, password, [&](std::string_view piece) {
      EVP_DigestUpdate(md.get(), piece.data(), piece.size());
      base::write_all(fd.get(), piece.data(), piece.size(), tmp);
    });
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string hash = base::to_hex(digest, len);
  // Data is synced before it can take its name; link() fails when the target exists, so no
  // existing file is overwritten. errno is kept before unlink can change it.
  if (::fsync(fd.get()) != 0 || (expected && *expected != hash) || ::link(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (expected && *expected != hash) throw std::runtime_error(fmt::format("{}: SHA-256 does not match the checklist", name));
    throw std::runtime_error(base::errno_text(err, dest.string()));
  }
  ::unlink(tmp.c_str());
  return hash;
}

// Every member extracted and checked in archive order; the run goes on past a member that
// fails, and ends not unsealed when any did or a listed one is missing.
void unseal_members(const core::ZipReader& zip, const std::vector<std::string>& names, std::string_view password,
                    const Checklist& list, const fs::path& out) {
  std::size_t done = 0, checked = 0, failed = 0;
  // Entries leave this copy as their members are met, extracted or not, so what remains is listed
  // but absent from the archive.
  std::map<std::string, std::string> left = list.sha256;
  for (const std::string& name : names) {
    base::check_interrupt();
    if (!base::ends_with(name, "/") && !safe_member_name(name)) {
      ui::print_status("Member left out (unsafe name): " + base::escape_control_chars(name), "error");
      ++failed;
      continue;
    }
    // Folder entries need no extraction, since extract_one creates parent folders as needed.
    if (base::ends_with(name, "/")) continue;
    const auto it = left.find(name);
    const std::optional<std::string> expected = it != left.end() ? std::optional(it->second) : std::nullopt;
    try {
      extract_one(zip, name, password, out, expected);
      ++done;
      // The comma joins both steps under the if.
      if (expected) ++checked, left.erase(it);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      ui::print_status(base::escape_control_chars(base::failure_text(e)), "error");
      ++failed;
      if (expected) left.erase(it);
    }
  }
  for (const auto& entry : left) {
    ui::print_status("Listed but missing from the package: " + base::escape_control_chars(entry.first), "error");
    ++failed;
  }
  ui::print_status(fmt::format("Extracted {} member(s) to {}; {} checked against {}", done, out.string(), checked,
                               list.source.empty() ? "no checklist" : list.source),
                   failed == 0 ? "ok" : "warn");
  // Summary first, then the verdict; one failure or missing entry is enough to end not unsealed.
  if (failed > 0) not_unsealed(fmt::format("UNSEAL FAILED - {} member(s) not extracted or not matching", failed));
  ui::print_status("UNSEALED - every member extracted and matching", "ok");
  ui::print_line();
}

}  // namespace

std::map<std::string, std::string> parse_checksums(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string line : base::split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line must hold 64 hex digits, a space, a space or "*", then at least one character of name
    // from column 66; any other line is skipped.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
    // Lowercased before the hex check, so upper-case digits are accepted; a repeated name keeps
    // its last hash.
    const std::string hash = base::ascii_lower(line.substr(0, 64));
    if (hash.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    out[line.substr(66)] = hash;
  }
  return out;
}

bool safe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  for (const std::string& part : base::split(name, "/"))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

void handle_unseal_command(const CliOptions& o) {
  ui::print_section("UNSEAL PACKAGE");
  std::error_code ec;
  if (!base::ends_with(o.package_path, ".zip") || !fs::is_regular_file(o.package_path, ec))
    not_unsealed("Not a package ZIP: " + o.package_path);
  ui::print_status("Package: " + fs::path(o.package_path).filename().string(), "info");
  // The sidecar is checked before the password, so an altered package never prompts.
  check_sidecar(o.package_path);
  Secret secret;
  try {
    secret.text = package_secret(o);
  } catch (const core::WrongKey& e) {
    not_unsealed(e.what());
  } catch (const PasswordError& e) {
    not_unsealed(e.what());
  }
  // Opened only once a password is in hand.
  const core::ZipReader zip(o.package_path);
  const std::vector<std::string> names = zip.names();
  Checklist list;
  try {
    // The first use of the password: a wrong one shows here when a checklist member exists,
    // otherwise only while extracting.
    list = load_checklist(zip, names, secret.text);
  } catch (const core::WrongPassword&) {
    not_unsealed(o.unseal_key ? "The envelope's password does not open the package" : "Wrong password for this package");
  }
  if (list.source.empty()) ui::print_status("The package holds no checklist; members are extracted unchecked", "warn");
  else ui::print_status(fmt::format("Checking {} member(s) against {}", list.sha256.size(), list.source), "info");
  // The output folder is created before extraction starts, even if no member ends up extracted.
  const fs::path out = base::expand_user(*o.unseal_out);
  fs::create_directories(out);
  unseal_members(zip, names, secret.text, list, out);
}

}  // namespace quarn::cli
