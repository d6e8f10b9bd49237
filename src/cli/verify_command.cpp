/*
 * Checks a package ZIP step by step and gathers every finding in one VerifyRun, which either
 * prints console lines or builds a JSON document. handle_verify_command hashes the package,
 * compares the hash with the sidecar, checks the detached signature over the sidecar and the
 * timestamp token, and with --deep checks each member. For --deep it decrypts with a password or a
 * key envelope when any member is encrypted. Each check writes its result under its own key of the
 * document and calls fail() on a problem, so the later checks still run. finish() then ends the
 * command by throwing ExitStatus, 0 only when nothing failed.
 */
#include "cli/verify_command.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "cli/exit_status.hpp"
#include "cli/package_password.hpp"
#include "core/hashing.hpp"
#include "core/recipient_envelope.hpp"
#include "core/zip_reader.hpp"
#include "seal/deep_verify.hpp"
#include "seal/signature.hpp"
#include "seal/timestamp.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

// For example, "\n# made by hand\nAB12  case.zip" yields "AB12". The file name after the hash is
// never compared with the package's name.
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

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What one verification found, gathered for the console lines or the JSON document.
class VerifyRun {
 public:
  // _o is held by reference, so the options must outlive the run. _json decides for the whole run
  // whether say() prints or stays silent.
  explicit VerifyRun(const CliOptions& o) : _o(o), _json(o.json) {
    _doc["package"] = o.package_path;
    _doc["verified"] = false;
  }

  // In JSON mode nothing is printed here; the findings reach the user only through the document
  // that finish() prints.
  void say(const std::string& message, const char* level) const {
    if (!_json) ui::print_status(message, level);
  }
  // Only clears the flag: the remaining checks still run, and the status is decided in finish().
  void fail() { _ok = false; }
  base::Json& doc() { return _doc; }
  const CliOptions& options() const { return _o; }

  // Ends the command: the closing empty line or the JSON document, then the status.
  [[noreturn]] void finish() {
    _doc["verified"] = _ok;
    if (_json) {
      ui::print_raw(_doc.dump(2) + "\n");
    } else {
      ui::print_line();
    }
    // The status is thrown rather than returned, so the command unwinds from any depth. It is 0
    // only when no step called fail().
    throw ExitStatus{_ok ? 0 : 1};
  }
  // A problem that ends the command before anything was checked.
  [[noreturn]] void stop(const std::string& message) {
    say(message, "error");
    _doc["error"] = message;
    _ok = false;
    // In JSON mode finish() prints the document with its error and throws 1, since _ok is now
    // false. Otherwise the message has already been printed and 1 is thrown here.
    if (_json) finish();
    throw ExitStatus{1};
  }

 private:
  const CliOptions& _o;
  bool _json;
  bool _ok = true;
  base::Json _doc = base::Json::object();
};

// Interrupted is rethrown so that a user interrupt ends the command instead of being reported as
// an unreadable file. Any other error is printed and becomes nullopt, so the caller can record an
// "unreadable" status.
std::optional<std::string> read_text(VerifyRun& run, const std::string& path, const char* what) {
  try {
    return base::read_file(path);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    run.say(std::string("Could not read the ") + what + ": " + e.what(), "error");
    return std::nullopt;
  }
}

// Records the path, the computed hash, the status and, once read, the expected hash under
// "sidecar". Every status except "verified" fails the run, including a missing sidecar, which the
// console shows only at warning level.
void check_sidecar(VerifyRun& run, const std::string& sidecar, const std::string& computed) {
  base::Json j{{"path", sidecar}, {"computed_sha256", computed}};
  auto finish = [&](const char* status) {
    j["status"] = status;
    run.doc()["sidecar"] = j;
    if (std::string_view(status) != "verified") run.fail();
  };
  std::error_code ec;
  // With an error_code the call does not throw. A directory or a path that cannot be examined
  // counts as missing.
  if (!fs::is_regular_file(sidecar, ec)) {
    run.say("No .sha256 sidecar file found. Showing computed hash only.", "warn");
    return finish("missing");
  }
  const std::optional<std::string> text = read_text(run, sidecar, "sidecar file");
  if (!text) return finish("unreadable");
  const std::optional<std::string> expected = read_sidecar_hash(*text);
  if (!expected) {
    run.say("INTEGRITY FAILURE - sidecar file holds no hash line", "error");
    return finish("no_hash_line");
  }
  j["expected_sha256"] = *expected;
  if (!sidecar_hash_matches(*expected, computed)) {
    run.say("INTEGRITY FAILURE - hash does not match!", "error");
    run.say("Expected: " + *expected, "error");
    run.say("Actual:   " + computed, "error");
    return finish("mismatch");
  }
  run.say("INTEGRITY VERIFIED - hash matches sidecar file", "ok");
  finish("verified");
}

// Whether the file `path` is there to be checked. Missing where a CA file was given for it
// (`option`), it is a failure: the recipient expected it.
bool present(VerifyRun& run, const std::string& path, const char* option, bool required, const char* key,
             const char* what) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return true;
  if (required) {
    run.say(fmt::format("{} MISSING - {} given, but there is no {}", what, option, fs::path(path).filename().string()),
            "error");
    run.doc()[key] = base::Json{{"status", "missing"}, {"ok", false}};
    run.fail();
  }
  return false;
}

void check_signature(VerifyRun& run, const std::string& sidecar, const std::string& p7s) {
  const std::optional<std::string>& ca = run.options().ca_file;
  if (!present(run, p7s, "--ca-file", ca.has_value(), "signature", "SIGNATURE")) return;
  const std::optional<std::string> der = read_text(run, p7s, "signature file");
  // The sidecar is read only after the signature was, because the signature is checked against the
  // sidecar's bytes, not against the ZIP.
  const std::optional<std::string> content = der ? read_text(run, sidecar, "sidecar file") : std::nullopt;
  // A read failure becomes an "unreadable" check, so both the JSON and the final else branch treat
  // it as a signature failure.
  seal::SignatureCheck check = content ? seal::verify_signature(*der, *content, ca)
                                       : seal::SignatureCheck{"unreadable", std::nullopt, "cannot be read"};
  run.doc()["signature"] = check.to_dict();
  const std::string who = check.signer ? fmt::format("{} (certificate SHA-256 {})", check.signer->subject,
                                                     check.signer->fingerprint)
                                       : "an unknown signer";
  if (check.status == "valid") {
    run.say("SIGNATURE VALID - sidecar signed by " + who, "ok");
  } else if (check.status == "untrusted") {
    run.say("SIGNATURE MATCHES, SIGNER UNTRUSTED - signed by " + who + "; give --ca-file to check the signer", "warn");
  } else if (check.status == "invalid_chain") {
    run.say("SIGNATURE NOT TRUSTED - signed by " + who + ": " + check.detail, "error");
    run.fail();
  } else {
    run.say("SIGNATURE FAILURE - " + fs::path(p7s).filename().string() + ": " + check.detail, "error");
    run.fail();
  }
}

void check_timestamp(VerifyRun& run, const std::string& tsr, const std::string& p7s, const std::string& computed) {
  const std::optional<std::string>& ca = run.options().tsa_ca_file;
  if (!present(run, tsr, "--tsa-ca-file", ca.has_value(), "timestamp", "TIMESTAMP")) return;
  std::error_code ec;
  // The token stamps the signature when the package is signed, else the ZIP itself.
  const bool signed_package = fs::is_regular_file(p7s, ec);
  std::optional<std::string> signature = signed_package ? read_text(run, p7s, "signature file") : std::nullopt;
  const std::optional<std::string> der = read_text(run, tsr, "timestamp file");
  seal::TimestampCheck check{"unreadable", "", "", "", "cannot be read"};
  // When the .p7s exists but cannot be read, the token is not checked at all and keeps the
  // "unreadable" default.
  if (der && (signature || !signed_package))
    check = seal::verify_timestamp(*der, signature ? core::sha256_of(*signature) : *core::sha256_from_hex(computed), ca);
  base::Json j = check.to_dict();
  // The file the token covers depends on whether the .p7s exists, so it is named in the record.
  j["stamped_file"] = fs::path(signed_package ? p7s : run.options().package_path).filename().string();
  run.doc()["timestamp"] = j;
  const std::string what = signed_package ? "the signature" : "the package";
  if (check.status == "valid") {
    run.say("TIMESTAMP VALID - " + what + " existed at " + check.time + " (TSA: " + check.tsa_name + ")", "ok");
  } else if (check.status == "untrusted") {
    run.say("TIMESTAMP MATCHES, TSA UNTRUSTED - " + what + " existed at " + check.time + " (TSA: " +
                check.tsa_name + "); give --tsa-ca-file to check the TSA",
            "warn");
  } else {
    run.say("TIMESTAMP FAILURE - " + fs::path(tsr).filename().string() + ": " + check.detail, "error");
    run.fail();
  }
}

void print_deep(const VerifyRun& run, const seal::DeepVerification& d) {
  for (const seal::MemberCheck& m : d.members) {
    if (m.status == "matched") continue;
    if (m.status == "changed") {
      // Shows the checklist hash and falls back to the manifest hash when the checklist gives none
      // for the member.
      const std::string expected = m.expected_sha256.value_or(m.manifest_sha256.value_or(""));
      run.say(fmt::format("CHANGED: {} (expected SHA-256 {}, found {})", m.path, expected, m.actual_sha256.value_or("")),
              "error");
    } else if (m.status == "encrypted") {
      run.say("ENCRYPTED: " + m.path + " (not opened, so not checked)", "warn");
    } else {
      // Any other status is shown in capitals, for example "MISSING: docs/a.txt".
      run.say(upper(m.status) + ": " + m.path + (m.detail.empty() ? "" : " (" + m.detail + ")"), "error");
    }
  }
  // When both lists are encrypted, the separate messages about a missing checklist or an unusable
  // manifest are not printed, because neither list could be read.
  if (d.lists_encrypted) {
    run.say(
        "The checklist and the evidence manifest are encrypted and were not opened: no member can be checked",
        "error");
  } else {
    if (!d.checklist_found)
      run.say("No checksums.sha256 in the package: its members cannot be checked one by one", "error");
    if (!d.manifest_found) run.say("The evidence manifest cannot be used: " + d.manifest_problem, "error");
  }
  for (const std::string& line : d.checklist_malformed) run.say("Checklist line not understood: " + line, "error");
  for (const std::string& text : d.disagreements) run.say("Manifest and checklist disagree: " + text, "error");
  if (d.manifest_agrees()) run.say("Manifest and checklist agree on every evidence copy", "ok");
  run.say(fmt::format("Members: {} matched, {} changed, {} missing, {} extra, {} encrypted, {} unreadable",
                      d.count("matched"), d.count("changed"), d.count("missing"), d.count("extra"),
                      d.count("encrypted"), d.count("unreadable")),
          d.ok() ? "ok" : "error");
}

// How the encrypted members were to be opened: where the password came from ("password_file",
// "environment", "terminal" or "key", the .key.p7m beside the package) and what became of it
// ("opened", "wrong_password", "wrong_key", "no_password", "no_envelope" or "unreadable").
// The password itself is wiped when the check is done and is never reported.
struct Opening {
  std::string method, status, detail;
  std::optional<std::string> secret;

  Opening() = default;
  // Copying is deleted so that the password exists in one object and is wiped once, by this
  // destructor.
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler does not optimise away.
    if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  }
  // The secret is never part of the report.
  base::Json to_dict() const {
    base::Json j{{"method", method}, {"status", status}};
    if (!detail.empty()) j["detail"] = detail;
    return j;
  }
};

// A single encrypted entry is enough to make the command ask for a password or a key.
bool any_encrypted(const core::ZipReader& zip) {
  const std::vector<core::ZipEntryInfo> entries = zip.entries();
  return std::any_of(entries.begin(), entries.end(), [](const core::ZipEntryInfo& e) { return e.encrypted; });
}

void secret_from_envelope(const CliOptions& o, Opening& out) {
  out.method = "key";
  // Replaces the four characters of ".zip", so "case.zip" becomes "case.key.p7m". Earlier,
  // handle_verify_command stops unless the path ends in ".zip".
  const std::string envelope = o.package_path.substr(0, o.package_path.size() - 4) + ".key.p7m";
  std::error_code ec;
  if (!fs::is_regular_file(envelope, ec)) {
    out.status = "no_envelope";
    out.detail = "no key envelope beside the package: " + fs::path(envelope).filename().string();
    return;
  }
  std::optional<fs::path> cert;
  if (o.unseal_cert) cert = base::expand_user(*o.unseal_cert);
  try {
    // This runs only when --key was given, because open_package calls it only when unseal_key is
    // set.
    out.secret = core::open_envelope(base::read_file(envelope), base::expand_user(*o.unseal_key), cert);
    out.status = "opened";
  } catch (const Interrupted&) {
    throw;
  } catch (const core::WrongKey& e) {
    out.status = "wrong_key";
    out.detail = e.what();
  } catch (const std::exception& e) {
    out.status = "unreadable";
    out.detail = e.what();
  }
}

// The password from --password-file, the variable or the terminal (asked once), or the one in
// the envelope opened with --key.
void open_package(const CliOptions& o, Opening& out) {
  if (o.unseal_key) return secret_from_envelope(o, out);
  // The method only names the source for the report. With neither a file nor the variable set, it
  // is "terminal".
  out.method = o.password_file                ? "password_file"
               : std::getenv(PASSWORD_VARIABLE) ? "environment"
                                                : "terminal";
  try {
    out.secret = package_password(o.password_file, false);
    out.status = "opened";
  } catch (const PasswordError& e) {
    // A password file that fails counts as "unreadable"; any other failure means no password could
    // be obtained.
    out.status = o.password_file ? "unreadable" : "no_password";
    out.detail = e.what();
  }
}

void report_opening(VerifyRun& run, const Opening& k) {
  static const std::map<std::string, std::string> FROM = {{"password_file", "the password file"},
                                                          {"environment", PASSWORD_VARIABLE},
                                                          {"terminal", "the terminal"},
                                                          {"key", "the key envelope"}};
  if (k.status == "opened") {
    // Each method set by open_package and secret_from_envelope is a key of FROM, so at() finds it.
    run.say("DECRYPTED - encrypted members opened with the password from " + FROM.at(k.method), "ok");
  } else if (k.status == "no_password") {
    run.say("Encrypted members not opened: " + k.detail, "warn");
  } else if (k.status == "wrong_password") {
    const char* whose = k.method == "key" ? "the password in the key envelope" : "the password given";
    run.say(fmt::format("WRONG PASSWORD - {} does not open the encrypted members", whose), "error");
  } else if (k.status == "wrong_key") {
    run.say("WRONG KEY - " + k.detail, "error");
  } else {
    run.say("DECRYPTION FAILURE - " + k.detail, "error");
  }
  // Every outcome except "opened" fails the run, including "no_password", which is printed only as
  // a warning.
  if (k.status != "opened") run.fail();
}

void check_members(VerifyRun& run, const std::string& path) {
  try {
    const core::ZipReader zip(path);
    std::optional<Opening> opening;
    // A password is sought only when some member is encrypted, so a plain package never prompts at
    // the terminal.
    if (any_encrypted(zip)) open_package(run.options(), opening.emplace());
    // When no secret was obtained the pointer is null, and deep_verify runs without a password.
    const std::string* password = opening && opening->secret ? &*opening->secret : nullptr;
    const seal::DeepVerification d = seal::deep_verify(zip, password);
    run.doc()["deep"] = d.to_dict();
    if (opening) {
      // Getting the password cannot show whether it is right. Only deep_verify's attempt to
      // decrypt shows that, so the status is corrected afterwards.
      if (password && d.password_rejected) opening->status = "wrong_password";
      run.doc()["deep"]["decryption"] = opening->to_dict();
      report_opening(run, *opening);
    }
    print_deep(run, d);
    if (!d.ok()) run.fail();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    run.say(std::string("DEEP CHECK FAILURE - the ZIP cannot be read: ") + e.what(), "error");
    run.doc()["deep"] = base::Json{{"ok", false}, {"error", e.what()}};
    run.fail();
  }
}

}  // namespace

void handle_verify_command(const CliOptions& options) {
  const std::string& path = options.package_path;
  VerifyRun run(options);
  std::error_code ec;
  // stop() throws, so the lines below run only for an existing regular file.
  if (!fs::is_regular_file(path, ec)) run.stop("File not found: " + path);
  const std::optional<std::string> sidecar = sidecar_path_for(path);
  // Without the ".zip" ending there is no sidecar name to derive; guessing one could
  // compare the package with itself.
  if (!sidecar) run.stop("Not a package ZIP (the name must end in .zip): " + path);

  if (!options.json) {
    ui::print_section("PACKAGE VERIFICATION");
    ui::print_status("Verifying: " + fs::path(path).filename().string(), "info");
  }
  std::string computed;
  try {
    // A failed hash ends the run at once: finish() throws, so `computed` is only used once it
    // holds a hash.
    computed = core::compute_package_hash(path);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    run.say(std::string("Could not read the package: ") + e.what(), "error");
    run.doc()["error"] = std::string("Could not read the package: ") + e.what();
    run.fail();
    run.finish();
  }
  run.say("Computed SHA-256: " + computed, "hash");
  // The signature and timestamp checks still run after a failed sidecar check, each recording its
  // own result.
  check_sidecar(run, *sidecar, computed);
  const std::string p7s = *sidecar + ".p7s";
  check_signature(run, *sidecar, p7s);
  // Replaces ".zip" with ".tsr", so "case.zip" becomes "case.tsr".
  check_timestamp(run, path.substr(0, path.size() - 4) + ".tsr", p7s, computed);
  if (options.deep) check_members(run, path);
  run.finish();
}

}  // namespace quarn::cli
