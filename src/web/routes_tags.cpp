// Routes for selectors, indicators, tags, notes, important marks and the two downloads.
#include <algorithm>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/zip_reader.hpp"
#include "web/http_util.hpp"
#include "web/packaging.hpp"
#include "web/routes.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

namespace {

// {"ok": true, key: record}: the answer of a route that made one record.
Response made_record(const char* key, base::Json record) {
  base::Json out = ok_record();
  out[key] = std::move(record);
  return json_response(out);
}

template <class Names>
base::Json name_list(const Names& names) {
  base::Json list = base::Json::array();
  for (const std::string& n : names) list.push_back(n);
  return list;
}

}  // namespace

Response api_selectors(const Request&, QuarnWebSession& session) {
  base::Json out = base::Json::object();
  out["selectors"] = session.with_lock([](const SessionState& s) { return records_of(s.selector_engine.selectors); });
  return json_response(out);
}

Response post_selectors(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::string value = stripped_text(data, "value");
  if (value.empty()) return error_response("Selector value required");
  std::string type = text_or(data, "type", "keyword");
  const base::Json* regex = member(data, "is_regex");
  bool is_regex = regex != nullptr && truthy(*regex);
  std::string description = text_or(data, "description");
  std::string priority = text_or(data, "priority", "medium");
  // A pattern that does not compile would be kept and silently never match.
  if (std::optional<std::string> error = selectors::selector_value_error(value, is_regex))
    return error_response(*error);
  return made_record("selector", session.with_lock([&](SessionState& s) {
    return s.selector_engine.add_selector(value, type, is_regex, description, priority).to_dict();
  }));
}

Response post_selectors_remove(const Request& req, QuarnWebSession& session) {
  std::string id = text_or(req.json(), "id");
  session.with_lock([&](SessionState& s) { erase_by_id(s.selector_engine.selectors, id); });
  return json_response(ok_record());
}

Response api_indicator_scope(const Request&, QuarnWebSession& session) {
  base::Json out = base::Json::object();
  session.with_lock([&](const SessionState& s) {
    out["allow_list"] = s.allow_list_text;
    out["entries"] = s.selector_engine.indicator_scope.allow_list.size();
    out["refang"] = s.selector_engine.refang;
  });
  return json_response(out);
}

// Replaces the allow-list with the text given and sets refanging; the answer names the lines
// that are no entry (they are left out).
Response post_indicator_scope(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  const std::string text = text_or(data, "allow_list");
  const base::Json* refang = member(data, "refang");
  selectors::AllowList list;
  const std::vector<std::string> problems = list.add_text(text);
  const std::size_t entries = list.size();
  session.with_lock([&](SessionState& s) {
    s.allow_list_text = text;
    s.selector_engine.indicator_scope.allow_list = std::move(list);
    s.selector_engine.refang = refang != nullptr && truthy(*refang);
  });
  base::Json out = ok_record();
  out["entries"] = entries;
  out["problems"] = name_list(problems);
  return json_response(out);
}

Response api_iocs(const Request&, QuarnWebSession& session) {
  std::optional<fs::path> written;
  base::Json summary;
  session.with_lock([&](const SessionState& s) {
    written = s.last_ioc_summary;
    if (!written) summary = s.selector_engine.get_ioc_summary();
  });
  if (!written) return json_response(summary);
  // Sent from the file as it was written, however many hits it lists.
  Response r = file_response(*written, std::string("application/json"));
  r.allow_origin = true;
  return r;
}

Response api_tags(const Request&, QuarnWebSession& session) {
  base::Json out = base::Json::object();
  session.with_lock([&](const SessionState& s) {
    const tagging::TaggingEngine& t = s.tagging_engine;
    base::Json tags = base::Json::object();
    for (const auto& [name, tag] : t.tags) tags[name] = tag.to_dict();
    base::Json item_tags = base::Json::object();
    for (const auto& [id, set] : t.item_tags) item_tags[id] = name_list(set);
    out["tags"] = tags;
    out["notes"] = records_of(t.notes);
    out["important_items"] = name_list(t.important_items);
    out["item_tags"] = item_tags;
  });
  return json_response(out);
}

Response post_tags_create(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::string name = stripped_text(data, "name");
  if (name.empty()) return error_response("Tag name required");
  std::string color = text_or(data, "color", "cyan");
  std::string description = text_or(data, "description");
  return made_record("tag", session.with_lock([&](SessionState& s) {
    return s.tagging_engine.create_tag(name, color, description).to_dict();
  }));
}

Response post_tags_apply(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::string evidence_id = text_or(data, "evidence_id");
  std::string tag_name = text_or(data, "tag_name");
  if (evidence_id.empty() || tag_name.empty()) return error_response("evidence_id and tag_name required");
  session.with_lock([&](SessionState& s) { s.tagging_engine.tag_item(evidence_id, tag_name); });
  return json_response(ok_record());
}

Response post_notes_add(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::string content = stripped_text(data, "content");
  if (content.empty()) return error_response("Note content required");
  std::string evidence_id = text_or(data, "evidence_id");
  std::string note_type = text_or(data, "note_type", "general");
  return made_record("note", session.with_lock([&](SessionState& s) {
    return s.tagging_engine.add_note(evidence_id, content, s.examiner, note_type).to_dict();
  }));
}

Response post_important_toggle(const Request& req, QuarnWebSession& session) {
  std::string evidence_id = text_or(req.json(), "evidence_id");
  if (evidence_id.empty()) return error_response("evidence_id required");
  bool important = session.with_lock([&](SessionState& s) {
    tagging::TaggingEngine& t = s.tagging_engine;
    if (t.is_important(evidence_id)) {
      t.unmark_important(evidence_id);
      return false;
    }
    t.mark_important(evidence_id);
    return true;
  });
  return made_record("important", important);
}

namespace {

std::optional<fs::path> current_package(const QuarnWebSession& session) {
  std::optional<std::string> zip = session.with_lock([](const SessionState& s) { return s.package_zip_path; });
  std::error_code ec;
  if (!zip || !fs::is_regular_file(*zip, ec)) return std::nullopt;
  return fs::path(*zip);
}

}  // namespace

Response download_package(const Request&, QuarnWebSession& session) {
  std::optional<fs::path> zip = current_package(session);
  if (!zip) return error_response("No package available", 404);
  return file_response(*zip, std::string("application/zip"), zip->filename().string());
}

// The current package's ".sha256" sidecar, as a download: what a recipient checks the ZIP
// against.
Response download_sha256(const Request&, QuarnWebSession& session) {
  std::optional<fs::path> zip = current_package(session);
  if (!zip) return error_response("No package available", 404);
  fs::path sidecar = package_sidecar(*zip);
  std::error_code ec;
  if (!fs::is_regular_file(sidecar, ec)) return error_response("Checksum file not found", 404);
  return file_response(sidecar, std::string("text/plain; charset=utf-8"), sidecar.filename().string());
}

namespace {

// A file written beside the current package (its signature, timestamp or key envelope), as a
// download under its own name; the bytes go as they are, whatever they hold.
Response download_companion(const QuarnWebSession& session, const PackageCompanion& companion) {
  std::optional<fs::path> zip = current_package(session);
  if (!zip) return error_response("No package available", 404);
  fs::path path = companion_path(*zip, companion);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return error_response(companion.missing, 404);
  return file_response(path, std::string("application/octet-stream"), path.filename().string());
}

}  // namespace

Response download_p7s(const Request&, QuarnWebSession& session) {
  return download_companion(session, PACKAGE_COMPANIONS[0]);
}
Response download_tsr(const Request&, QuarnWebSession& session) {
  return download_companion(session, PACKAGE_COMPANIONS[1]);
}
Response download_p7m(const Request&, QuarnWebSession& session) {
  return download_companion(session, PACKAGE_COMPANIONS[2]);
}

Response download_report(const Request&, QuarnWebSession& session) {
  std::optional<fs::path> zip = current_package(session);
  if (!zip) return error_response("No package available", 404);
  std::optional<std::string> html;
  try {
    core::ZipReader reader(*zip);
    // An encrypted package's password is not kept once its ZIP is written.
    for (const core::ZipEntryInfo& e : reader.entries())
      if (e.encrypted && base::ends_with(e.name, "evidence_report.html"))
        return error_response("The package is encrypted: open its report with the password (7-Zip or quarn unseal)",
                              409);
    html = reader.read_first_ending_with("evidence_report.html");
  } catch (const std::exception& e) {
    // The package is named by its file name; the folder it lies in is the server's business.
    return error_response("Could not extract report: " + without_server_paths(e.what(), zip->parent_path().string()),
                          500);
  }
  if (!html) return error_response("Report not found in package", 404);
  // The member is shown as a page of its own, sandboxed: whatever it holds runs without
  // this origin's cookies and without scripts (the report itself carries none).
  return html_response(base::decode_utf8_replace(*html), 200, {{"Content-Security-Policy", "sandbox"}});
}

}  // namespace quarn::web
