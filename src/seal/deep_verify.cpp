// The members are matched by their path inside the package folder: the checklist names
// every member but itself, the manifest's file mapping names each evidence copy with its
// evidence id, whose record holds the hashes taken at collection. A member is read once,
// feeding SHA-256 and (for evidence copies) MD5 together.
#include "seal/deep_verify.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "core/member_reader.hpp"
#include "core/zip_aes.hpp"
#include "seal/checklist.hpp"

namespace quarn::seal {

namespace {

// The lists are small beside the evidence; anything far larger is no list of ours.
constexpr std::size_t MAX_LIST_BYTES = std::size_t{512} << 20;

// Both hashes come from the evidence record, lowered by manifest_entries, and are joined to the
// package path that file_mapping gives.
struct ManifestEntry {
  std::string evidence_id, md5, sha256;
};

// The plain bytes of one member to `sink`. An encrypted member is read by core::read_member,
// which checks its authentication code and throws core::WrongPassword when `password` is
// missing or does not open it.
void stream_member(const core::ZipReader& zip, const core::ZipEntryInfo& e, const std::string* password,
                   const std::function<void(const char*, std::size_t)>& sink) {
  // Plain members go straight to ZipReader::stream; only encrypted ones pass through read_member
  // with the optional password.
  if (!e.encrypted) return zip.stream(e.index, sink);
  std::optional<std::string_view> pw;
  if (password) pw = *password;
  core::read_member(zip, e.name, pw, [&](std::string_view piece) { sink(piece.data(), piece.size()); });
}

std::string read_small(const core::ZipReader& zip, const core::ZipEntryInfo& e, const std::string* password) {
  // The listed size is checked before any byte is read, so an oversized list throws here and
  // read_lists records it instead of buffering it.
  if (e.size > MAX_LIST_BYTES) throw std::runtime_error("too large for a package list");
  std::string out;
  stream_member(zip, e, password, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

void not_opened(MemberCheck& m, const std::string* password) {
  m.status = "encrypted";
  // The two texts tell apart "no password given" from "a password given and refused".
  m.detail = password ? "encrypted member; the password given does not open it"
                      : "encrypted member; not opened, so not checked";
}

// The top folder that holds the checklist, or else the first folder all members share.
std::string package_folder(const std::vector<core::ZipEntryInfo>& entries) {
  for (const core::ZipEntryInfo& e : entries) {
    const std::size_t slash = e.name.find('/');
    // Only the first slash is looked at, so only a checklist one folder deep matches; the first
    // such entry wins and the prefix keeps its trailing slash, e.g. "pkg/checksums.sha256" gives
    // "pkg/".
    if (slash != std::string::npos && e.name.substr(slash + 1) == CHECKLIST_NAME) return e.name.substr(0, slash + 1);
  }
  if (entries.empty()) return "";
  const std::size_t slash = entries.front().name.find('/');
  // A member at the archive's top level means no common folder; "" then makes every member count
  // as inside it.
  if (slash == std::string::npos) return "";
  const std::string top = entries.front().name.substr(0, slash + 1);
  // The fallback needs every entry, folder entries included, to start with the first entry's top
  // folder.
  for (const core::ZipEntryInfo& e : entries)
    if (!base::starts_with(e.name, top)) return "";
  return top;
}

// Evidence copies by package path, from the manifest's file mapping and evidence items.
std::map<std::string, ManifestEntry> manifest_entries(std::string_view text) {
  const base::Json m = base::Json::parse(text);
  std::map<std::string, std::pair<std::string, std::string>> hashes;  // id -> md5, sha256
  // An evidence id repeated in evidence_items keeps its last record; a package path repeated in
  // file_mapping below keeps its last mapping.
  for (const base::Json& item : m.at("evidence_items"))
    hashes[item.at("evidence_id").get<std::string>()] = {item.at("md5").get<std::string>(),
                                                         item.at("sha256").get<std::string>()};
  std::map<std::string, ManifestEntry> out;
  for (const base::Json& map : m.at("file_mapping")) {
    const std::string id = map.at("evidence_id").get<std::string>();
    const std::string path = map.at("package_path").get<std::string>();
    auto h = hashes.find(id);
    // read_lists turns this into manifest_problem; lists.manifest then stays empty and
    // manifest_found false.
    if (h == hashes.end()) throw std::runtime_error("file mapping names " + id + ", which has no evidence record");
    out[path] = {id, base::ascii_lower(h->second.first), base::ascii_lower(h->second.second)};
  }
  return out;
}

// Streams one member through the digests it is listed with and settles its status.
void check_member(const core::ZipReader& zip, const core::ZipEntryInfo& e, const std::string* password,
                  MemberCheck& m, DeepVerification& out) {
  // Without a password an encrypted member is not read at all; password_rejected is set only when
  // a given password is refused below.
  if (e.encrypted && password == nullptr) return not_opened(m, password);
  base::Digest sha(base::DigestAlgorithm::Sha256);
  std::optional<base::Digest> md5;
  // MD5 is taken only for members the manifest lists, so other members are read for SHA-256 alone.
  if (m.manifest_md5) md5.emplace(base::DigestAlgorithm::Md5);
  try {
    stream_member(zip, e, password, [&](const char* p, std::size_t n) {
      sha.update(p, n);
      if (md5) md5->update(p, n);
    });
  } catch (const Interrupted&) {
    throw;
  } catch (const core::WrongPassword&) {
    out.password_rejected = true;
    return not_opened(m, password);
  } catch (const std::exception& ex) {
    m.status = "unreadable";
    m.detail = ex.what();
    return;
  }
  m.actual_sha256 = sha.hex();
  if (md5) m.actual_md5 = md5->hex();
  // Each listed hash is compared only when present. An evidence copy whose SHA-256 agrees with
  // both lists but whose MD5 differs from the manifest is "changed".
  const bool changed = (m.expected_sha256 && *m.expected_sha256 != *m.actual_sha256) ||
                       (m.manifest_sha256 && *m.manifest_sha256 != *m.actual_sha256) ||
                       (m.manifest_md5 && *m.manifest_md5 != *m.actual_md5);
  m.status = changed ? "changed" : "matched";
}

void compare_lists(const std::map<std::string, std::string>& checklist,
                   const std::map<std::string, ManifestEntry>& manifest, std::vector<std::string>& out) {
  for (const auto& [path, entry] : manifest) {
    auto c = checklist.find(path);
    if (c == checklist.end()) {
      out.push_back(path + " (" + entry.evidence_id + ") is in the manifest but not in the checklist");
    } else if (c->second != entry.sha256) {
      out.push_back(path + " (" + entry.evidence_id + "): the manifest's SHA-256 " + entry.sha256 +
                    " differs from the checklist's " + c->second);
    }
  }
  // Only checklist paths under "evidence/" are expected in the manifest; every other member may
  // appear in the checklist alone.
  for (const auto& [path, hash] : checklist)
    if (base::starts_with(path, "evidence/") && !manifest.count(path))
      out.push_back(path + " is an evidence copy in the checklist but not in the manifest");
}

struct Lists {
  Checklist checklist;
  std::map<std::string, ManifestEntry> manifest;
};

Lists read_lists(const core::ZipReader& zip, const std::vector<core::ZipEntryInfo>& entries,
                 const std::string* password, DeepVerification& out) {
  Lists lists;
  // package_folder is "" or ends in "/", so the names are joined directly.
  const std::string checklist_name = out.package_folder + std::string(CHECKLIST_NAME);
  const std::string manifest_name = out.package_folder + "documentation/evidence_manifest.json";
  // Every entry is scanned; if a list name appears twice, the later entry overwrites what the
  // earlier one set.
  for (const core::ZipEntryInfo& e : entries) {
    try {
      if (e.name == checklist_name) {
        lists.checklist = parse_checklist(read_small(zip, e, password));
        out.checklist_found = true;
        out.checklist_malformed = lists.checklist.malformed;
        // Repeated paths are folded into checklist_malformed, which makes ok() false.
        for (const std::string& d : lists.checklist.duplicates) out.checklist_malformed.push_back("listed twice: " + d);
      } else if (e.name == manifest_name) {
        lists.manifest = manifest_entries(read_small(zip, e, password));
        out.manifest_found = true;
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const core::WrongPassword&) {
      // Set whether or not a password was given; password_rejected marks only the case where one
      // was refused.
      out.lists_encrypted = true;
      if (password) out.password_rejected = true;
    } catch (const std::exception& ex) {
      // A checklist that cannot be read or parsed lands in checklist_malformed while
      // checklist_found stays false.
      if (e.name == manifest_name) out.manifest_problem = ex.what();
      else out.checklist_malformed.push_back(std::string("cannot be read: ") + ex.what());
    }
  }
  // A reason is filled in only when none was recorded by an exception above.
  if (!out.manifest_found && out.manifest_problem.empty())
    out.manifest_problem = out.lists_encrypted ? "encrypted; not opened" : "no evidence_manifest.json";
  return lists;
}

}  // namespace

DeepVerification deep_verify(const core::ZipReader& zip, const std::string* password) {
  DeepVerification out;
  const std::vector<core::ZipEntryInfo> entries = zip.entries();
  // The folder is found first because read_lists builds the list names from it.
  out.package_folder = package_folder(entries);
  const Lists lists = read_lists(zip, entries, password, out);
  std::set<std::string> seen;
  for (const core::ZipEntryInfo& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') continue;  // a folder entry holds nothing
    if (e.encrypted) out.has_encrypted = true;
    const bool inside = base::starts_with(e.name, out.package_folder);
    // "extra" stands unless check_member or not_opened settles the member below.
    MemberCheck m{inside ? e.name.substr(out.package_folder.size()) : e.name, "extra"};
    const bool checklist_itself = inside && m.path == CHECKLIST_NAME;
    // The checklist itself is skipped only when it was read, or when it is encrypted and could not
    // be opened; otherwise it is reported like any other member, usually as "extra".
    if (checklist_itself && (out.checklist_found || (e.encrypted && out.lists_encrypted))) continue;
    // Only members inside the folder are recorded, so a member outside it never satisfies a list
    // entry.
    if (inside) seen.insert(m.path);
    auto c = lists.checklist.entries.find(m.path);
    if (inside && c != lists.checklist.entries.end()) m.expected_sha256 = c->second;
    auto me = lists.manifest.find(m.path);
    if (inside && me != lists.manifest.end()) {
      m.evidence_id = me->second.evidence_id;
      m.manifest_sha256 = me->second.sha256;
      m.manifest_md5 = me->second.md5;
    }
    // A member with no listed hash is not read; while the lists are encrypted, an encrypted member
    // is reported "encrypted", since the unopened lists may name it.
    if (m.expected_sha256 || m.manifest_sha256) check_member(zip, e, password, m, out);
    else if (e.encrypted && out.lists_encrypted) not_opened(m, password);
    out.members.push_back(std::move(m));
  }
  for (const auto& [path, hash] : lists.checklist.entries)
    if (!seen.count(path)) out.members.push_back({path, "missing", "", hash});
  for (const auto& [path, entry] : lists.manifest)
    if (!seen.count(path) && !lists.checklist.entries.count(path))
      out.members.push_back({path, "missing", entry.evidence_id, std::nullopt, entry.sha256, entry.md5});
  // Members outside the folder sort by their full name among the relative paths.
  std::sort(out.members.begin(), out.members.end(),
            [](const MemberCheck& a, const MemberCheck& b) { return a.path < b.path; });
  // Disagreements come from the two lists alone, not from what was read.
  compare_lists(lists.checklist.entries, lists.manifest, out.disagreements);
  return out;
}

std::size_t DeepVerification::count(const std::string& status) const {
  return static_cast<std::size_t>(
      std::count_if(members.begin(), members.end(), [&](const MemberCheck& m) { return m.status == status; }));
}

bool DeepVerification::ok() const {
  // Both lists must be found (through manifest_agrees) and every member matched, so one extra,
  // missing, encrypted or unreadable member fails it.
  return manifest_agrees() && checklist_malformed.empty() && count("matched") == members.size();
}

base::Json MemberCheck::to_dict() const {
  base::Json j{{"path", path}, {"status", status}};
  // Empty and unset fields are left out of the object.
  if (!evidence_id.empty()) j["evidence_id"] = evidence_id;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("expected_sha256", expected_sha256);
  put("manifest_sha256", manifest_sha256);
  put("manifest_md5", manifest_md5);
  put("actual_sha256", actual_sha256);
  put("actual_md5", actual_md5);
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

base::Json DeepVerification::to_dict() const {
  base::Json j{{"ok", ok()},
               {"package_folder", package_folder},
               {"checklist_found", checklist_found},
               {"manifest_found", manifest_found},
               {"manifest_agrees_with_checklist", manifest_agrees()}};
  base::Json counts = base::Json::object();
  // All six statuses are written, zeros included, in this fixed order.
  for (const char* s : {"matched", "changed", "missing", "extra", "encrypted", "unreadable"}) counts[s] = count(s);
  j["counts"] = counts;
  j["checklist_malformed"] = checklist_malformed;
  if (!manifest_problem.empty()) j["manifest_problem"] = manifest_problem;
  j["disagreements"] = disagreements;
  // The encryption flags are written only when some member is encrypted.
  if (has_encrypted) {
    j["lists_encrypted"] = lists_encrypted;
    j["password_rejected"] = password_rejected;
  }
  base::Json list = base::Json::array();
  for (const MemberCheck& m : members) list.push_back(m.to_dict());
  j["members"] = list;
  return j;
}

}  // namespace quarn::seal
