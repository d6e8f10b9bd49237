// Background package generation: the route that starts a run and the run itself, which
// drives one EvidencePackager from a copy of the session on the session's packaging thread,
// publishing its progress.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "base/unicode.hpp"
#include "core/zip_aes.hpp"
#include "packager/evidence_packager.hpp"
#include "ui/console.hpp"
#include "web/http_util.hpp"
#include "web/packaging.hpp"
#include "web/routes.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

// Replaces the extension of a copy of the path, so "out/case.zip" becomes "out/case.sha256". A
// name with no extension just gets ".sha256" appended.
fs::path package_sidecar(const fs::path& zip) {
  fs::path sidecar = zip;
  return sidecar.replace_extension(".sha256");
}

// Any exception from reading the file means nothing is returned. Lines are split on "\n", and
// empty lines and lines starting with '#' are skipped.
std::optional<std::string> sidecar_sha256(const fs::path& sidecar) {
  std::string text;
  try {
    text = base::read_file(sidecar);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const std::string& line : base::split(text, "\n")) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is everything before the first space, tab or carriage return, so "<64 hex>
    // *case.zip" and CRLF files both yield the bare hash. With none of them, npos makes substr
    // take the whole line.
    std::string hash = line.substr(0, line.find_first_of(" \t\r"));
    const bool hex = hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Only the first non-comment line is judged: it must be exactly 64 lowercase hex characters.
    // Uppercase hex or a bad first line yields nothing, and later lines are not tried.
    return hex ? std::optional<std::string>(hash) : std::nullopt;
  }
  return std::nullopt;
}

// The table order fixes the order of the pairs that companions_present reports.
const PackageCompanion PACKAGE_COMPANIONS[3] = {
    {"signature_name", ".sha256.p7s", "Signature file not found"},
    {"timestamp_name", ".tsr", "Timestamp file not found"},
    {"envelope_name", ".key.p7m", "Key envelope not found"},
};

// The ZIP's extension is stripped and the ending is joined as text rather than as an extension, so
// "out/case.zip" with ".sha256.p7s" gives "out/case.sha256.p7s".
fs::path companion_path(const fs::path& zip, const PackageCompanion& companion) {
  fs::path stem = zip;
  stem.replace_extension();
  return stem.string() + companion.ending;
}

std::vector<std::pair<std::string, std::string>> companions_present(const fs::path& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PackageCompanion& c : PACKAGE_COMPANIONS) {
    const fs::path path = companion_path(zip, c);
    std::error_code ec;
    // The error_code overload makes a missing file, or one that cannot be checked, count as absent
    // instead of throwing.
    if (fs::is_regular_file(path, ec)) out.emplace_back(c.status_key, path.filename().string());
  }
  return out;
}

// The max with 1 stops a division by zero when total is 0. Integer division truncates: k=3,
// total=4 gives 15 + 150/4 = 52. The min caps the value at 65 when k exceeds total.
int evidence_progress(std::size_t k, std::size_t total) {
  std::size_t t = std::max<std::size_t>(total, 1);
  return static_cast<int>(std::min<std::size_t>(65, 15 + (k * 50) / t));
}

namespace {

// OPENSSL_cleanse overwrites the bytes in a way that will not be optimised away, and only then is
// the string emptied.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
// Resetting the optional afterwards means callers see no password at all, not an empty one.
void wipe(std::optional<std::string>& text) {
  if (text) wipe(*text);
  text.reset();
}

// The whole status is replaced under the lock, so a zip name or warnings from a previous status do
// not carry over. Everything after the message is left empty.
void set_status(QuarnWebSession& session, const std::string& state, int progress, const std::string& message) {
  session.with_lock([&](SessionState& s) {
    s.packaging_status = PackagingStatus{state, progress, message, std::nullopt, std::nullopt, std::nullopt};
  });
}

struct SelectorCopy {
  std::string value, selector_type, description, priority;
  bool is_regex;
};

struct NoteCopy {
  std::string content, author, note_type;
};

// What a run needs from the session, copied in one locked step.
struct SessionCopy {
  packager::CaseOptions options;
  std::vector<SelectorCopy> selectors;
  std::string allow_list;
  bool refang = false;
  std::vector<EvidenceEntry> evidence;
  std::vector<CaptureEntry> captures;
  std::map<std::string, std::vector<std::string>> tags;
  std::map<std::string, std::vector<NoteCopy>> notes;
  std::vector<NoteCopy> case_notes;
  std::set<std::string> important;
};

// The caller runs this inside the session lock, so the run then works only on these copies. The
// case name falls back to the case number when empty. Recipient certificates are copied only when
// encrypt_for_recipients is set. A note with an empty evidence id becomes a case note.
SessionCopy copy_session(const SessionState& s) {
  SessionCopy c;
  c.options.case_number = s.case_number;
  c.options.case_name = s.case_name.empty() ? s.case_number : s.case_name;
  c.options.examiner = s.examiner;
  c.options.organization = s.organization;
  c.options.output_dir = s.output_dir;
  c.options.agency = s.agency;
  c.options.description = s.description;
  c.options.classification = s.classification;
  c.options.client_logo_path = s.client_logo_path;
  c.options.offline = s.offline;
  if (s.encrypt_for_recipients)
    for (const SessionState::Recipient& r : s.recipients) c.options.recipient_certificates.push_back(r.path);
  for (const selectors::Selector& sel : s.selector_engine.selectors)
    c.selectors.push_back({sel.value, sel.selector_type, sel.description, sel.priority, sel.is_regex});
  c.allow_list = s.allow_list_text;
  c.refang = s.selector_engine.refang;
  c.evidence = s.evidence_files;
  c.captures = s.captures;
  const tagging::TaggingEngine& t = s.tagging_engine;
  for (const auto& [id, names] : t.item_tags) c.tags[id].assign(names.begin(), names.end());
  for (const tagging::Note& n : t.notes) {
    NoteCopy nc{n.content, n.author, n.note_type};
    if (n.evidence_id.empty()) {
      c.case_notes.push_back(nc);
    } else {
      c.notes[n.evidence_id].push_back(nc);
    }
  }
  for (const std::string& id : t.important_items) c.important.insert(id);
  return c;
}

// The errors of a run, one line each, as the error log holds them.
std::vector<std::string> run_warnings(const packager::EvidencePackager& pk, const fs::path& temp_dir) {
  // Server-side temp-dir paths are stripped from each packager error. A missing timestamp adds one
  // final line.
  std::vector<std::string> out;
  for (const std::string& e : pk.errors) out.push_back(without_server_paths(e, temp_dir.string()));
  if (pk.timestamp_missing()) out.push_back("Timestamp missing: " + pk.timestamp_error);
  return out;
}

// The package evidence id of each upload the packager took, by its web id.
using PackageIds = std::map<std::string, std::string>;

// Progress is measured against uploads plus captures, but only uploads advance it. With 2 uploads
// and 2 captures the last update is 15 + 100/4 = 40. An upload for which the packager returns an
// empty id gets no mapping, so its annotations are skipped later.
PackageIds add_evidence(QuarnWebSession& s, const SessionCopy& c, packager::EvidencePackager& pk) {
  const std::size_t total = c.evidence.size() + c.captures.size();
  PackageIds ids;
  for (std::size_t k = 0; k < c.evidence.size(); ++k) {
    const EvidenceEntry& e = c.evidence[k];
    std::string id = pk.add_uploaded_file({e.path, e.filename, e.size, e.sha256, e.upload_time}, e.category);
    if (!id.empty()) ids.emplace(e.id, std::move(id));
    set_status(s, "running", evidence_progress(k + 1, total), "Processing " + e.filename + "...");
  }
  for (const CaptureEntry& cap : c.captures) {
    pk.add_evidence_file(cap.path, "captures");
    std::error_code ec;
    // A capture's sidecar is added only when it exists. A failed check counts as absent.
    if (fs::exists(cap.sidecar_path, ec)) pk.add_evidence_file(cap.sidecar_path, "captures");
  }
  return ids;
}

// Tags, notes and important marks move from the upload ids to the package's evidence ids.
void transfer_annotations(const SessionCopy& c, const PackageIds& package_ids, packager::EvidencePackager& pk) {
  // Only uploads that received a package id carry their tags, notes and important mark across.
  // Captures carry none.
  for (const EvidenceEntry& e : c.evidence) {
    auto found = package_ids.find(e.id);
    if (found == package_ids.end()) continue;
    const std::string& evd = found->second;
    if (auto t = c.tags.find(e.id); t != c.tags.end())
      for (const std::string& name : t->second) pk.tagging_engine.tag_item(evd, name);
    if (auto n = c.notes.find(e.id); n != c.notes.end())
      for (const NoteCopy& note : n->second) pk.tagging_engine.add_note(evd, note.content, note.author, note.note_type);
    if (c.important.count(e.id)) pk.tagging_engine.mark_important(evd);
  }
  // Case-level notes go in with an empty evidence id, matching how copy_session told them apart.
  for (const NoteCopy& note : c.case_notes) pk.tagging_engine.add_note("", note.content, note.author, note.note_type);
}

// Failed items take precedence over plain errors when choosing the message.
std::string outcome_message(const packager::EvidencePackager& pk) {
  if (!pk.outcome.failed_items.empty())
    return fmt::format("Package generated, but INCOMPLETE: {} item(s) not packaged or not verified",
                       pk.outcome.failed_items.size());
  if (!pk.errors.empty()) return fmt::format("Package generated with {} error(s)", pk.errors.size());
  return "Package generated successfully!";
}

void publish_outcome(QuarnWebSession& session, packager::EvidencePackager& pk, const std::string& zip) {
  const std::vector<std::string> warnings = run_warnings(pk, session.temp_dir);
  // An empty ZIP path from generate_package marks a failed run. The error status is set first, and
  // the warnings are attached in a second locked step.
  if (zip.empty()) {
    set_status(session, "error", 0, "Package generation failed. Check evidence items.");
    session.with_lock([&](SessionState& s) { s.packaging_status.warnings = warnings; });
    return;
  }
  std::error_code ec;
  // A failed size lookup sets ec, and the status then shows a size of 0.
  std::uintmax_t size = fs::file_size(zip, ec);
  // Written aside and renamed, so that an answer being sent from the last run's file goes on.
  const fs::path summary = session.temp_dir / "ioc_summary.json";
  const fs::path part = session.temp_dir / "ioc_summary.json.part";
  base::write_json_file(
      part, base::JsonChars::Ascii, [&](base::JsonStream& out) { pk.selector_engine.write_ioc_summary(out); }, -1);
  // This rename has no error_code, so a failure throws, and run_packaging turns it into an error
  // status.
  fs::rename(part, summary);
  // The ZIP path, the complete status and the summary path change in one locked step, so a reader
  // never sees them mismatched.
  session.with_lock([&](SessionState& s) {
    s.package_zip_path = zip;
    s.packaging_status = PackagingStatus{"complete",
                                         100,
                                         outcome_message(pk),
                                         zip,
                                         fs::path(zip).filename().string(),
                                         ui::format_size(static_cast<std::uint64_t>(ec ? 0 : size)),
                                         warnings,
                                         sidecar_sha256(package_sidecar(zip)),
                                         companions_present(zip)};
    s.last_ioc_summary = summary;
  });
}

}  // namespace

// Progress runs 5, 10, 15–65 during evidence, 70, 75, then 100 or an error.
void run_packaging(QuarnWebSession& s, std::optional<std::string> password) {
  try {
    set_status(s, "running", 5, "Initializing packager...");
    SessionCopy c = s.with_lock([](const SessionState& state) { return copy_session(state); });
    // Sealing is read from the session itself, not from the locked copy.
    c.options.sealing = s.sealing;
    c.options.password = std::move(password);
    // Whatever the parameter still holds after the move is wiped and reset.
    wipe(password);
    packager::EvidencePackager pk(c.options);
    // The copy in the options is cleared once the packager is built, so it does not linger through
    // evidence processing.
    wipe(c.options.password);

    set_status(s, "running", 10, "Transferring selectors...");
    for (const SelectorCopy& sel : c.selectors)
      pk.selector_engine.add_selector(sel.value, sel.selector_type, sel.is_regex, sel.description, sel.priority);
    pk.selector_engine.indicator_scope.allow_list.add_text(c.allow_list);
    pk.selector_engine.refang = c.refang;

    set_status(s, "running", 15, "Adding evidence files...");
    const PackageIds ids = add_evidence(s, c, pk);

    set_status(s, "running", 70, "Transferring tags and notes...");
    transfer_annotations(c, ids, pk);

    set_status(s, "running", 75, "Generating package (this may take a while)...");
    std::string zip = pk.generate_package();
    publish_outcome(s, pk, zip);
  } catch (const std::exception& e) {
    // The status is shown in the browser: paths inside the session folder are cut to names.
    set_status(s, "error", 0, "Error: " + without_server_paths(base::failure_text(e), s.temp_dir.string()));
  }
}

// The status is turned into a dictionary inside the lock, so a running update cannot be half-read.
Response api_status(const Request&, QuarnWebSession& session) {
  return json_response(session.with_lock([](const SessionState& s) { return s.packaging_status.to_dict(); }));
}

namespace {

// The encryption the page asks for: "encryption" is "none" (or absent), "password" (with
// "password", at least 12 characters) or "recipients" (the certificates uploaded). The
// password is taken out of the parsed body and wiped there. A refusal, or nothing.
std::optional<Response> take_encryption(base::Json& data, const SessionState& s, std::optional<std::string>& password,
                                        bool& for_recipients) {
  // An absent or empty "encryption" means no encryption.
  const std::string mode = optional_text(data, "encryption").value_or("none");
  // The member is known to exist when indexed, so operator[] adds no key.
  base::Json* given = data.is_object() && data.contains("password") ? &data["password"] : nullptr;
  if (given && given->is_string()) {
    // The password is kept only in "password" mode, but any string given is wiped from the parsed
    // body whatever the mode.
    if (mode == "password") password = given->get<std::string>();
    wipe(given->get_ref<std::string&>());
  }
  // This is set before validation. The caller stores it only when no refusal comes back.
  for_recipients = mode == "recipients";
  if (mode == "none" || mode.empty()) return std::nullopt;
  if (mode == "password") {
    if (!password) return error_response("A package password is required for password encryption");
    if (const auto problem = core::password_problem(*password)) return error_response(*problem);
    return std::nullopt;
  }
  if (for_recipients) {
    if (s.recipients.empty()) return error_response("Upload at least one recipient certificate first");
    return std::nullopt;
  }
  return error_response("Unknown encryption (choose none, password or recipients)");
}

}  // namespace

// All checks, and the switch to "running", happen in one locked step. A second request arriving
// during a run is refused, and a status poll right after this returns shows running at 0.
Response post_package_generate(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::optional<std::string> password;
  std::optional<Response> refusal = session.with_lock([&](SessionState& s) -> std::optional<Response> {
    if (s.packaging_status.state == "running") return error_response("Packaging already in progress");
    if (s.case_number.empty()) return error_response("Case number is required. Set it in Case Setup first.");
    if (s.evidence_files.empty() && s.captures.empty())
      return error_response("No evidence to package. Upload files or take captures first.");
    bool for_recipients = false;
    if (auto no = take_encryption(data, s, password, for_recipients)) return no;
    s.encrypt_for_recipients = for_recipients;
    std::optional<std::string> output_dir = optional_text(data, "output_dir");
    // An empty "output_dir" keeps the previous folder.
    if (output_dir && !output_dir->empty()) s.output_dir = *output_dir;
    if (const base::Json* offline = member(data, "offline")) s.offline = truthy(*offline);
    fs::create_directories(s.output_dir);
    s.packaging_status = PackagingStatus{"running", 0, "Starting...", std::nullopt, std::nullopt, std::nullopt};
    return std::nullopt;
  });
  if (refusal) {
    // A refused request still wipes any password taken from the body.
    wipe(password);
    return std::move(*refusal);
  }
  // The password goes to the run alone, never into the session's state.
  session.start_packaging([pw = std::move(password)](QuarnWebSession& s) mutable { run_packaging(s, std::move(pw)); });
  base::Json out = ok_record();
  out["message"] = "Packaging started";
  return json_response(out);
}

}  // namespace quarn::web
