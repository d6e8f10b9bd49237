// Routes for selectors, indicators, tags, notes, important marks and the two downloads.
#include <algorithm>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/zip_reader.hpp"
#include "web/http_util.hpp"
#include "web/request_handler.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

void QuarnRequestHandler::_api_selectors() {
  base::Json list = base::Json::array();
  {
    std::lock_guard lock(session()._lock);
    for (const selectors::Selector& s : session().selector_engine.selectors) list.push_back(s.to_dict());
  }
  base::Json out = base::Json::object();
  out["selectors"] = list;
  _send_json(out);
}

void QuarnRequestHandler::_post_selectors() {
  base::Json data = _read_json();
  std::string value = base::strip(optional_text(data, "value").value_or(""));
  if (value.empty()) {
    _send_error("Selector value required");
    return;
  }
  std::string type = optional_text(data, "type").value_or("keyword");
  const base::Json* regex = member(data, "is_regex");
  bool is_regex = regex != nullptr && truthy(*regex);
  std::string description = optional_text(data, "description").value_or("");
  std::string priority = optional_text(data, "priority").value_or("medium");
  // A pattern that does not compile would be kept and silently never match.
  if (std::optional<std::string> error = selectors::selector_value_error(value, is_regex)) {
    _send_error(*error);
    return;
  }
  base::Json record;
  {
    std::lock_guard lock(session()._lock);
    record = session().selector_engine.add_selector(value, type, is_regex, description, priority).to_dict();
  }
  base::Json out = ok_record();
  out["selector"] = record;
  _send_json(out);
}

void QuarnRequestHandler::_post_selectors_remove() {
  base::Json data = _read_json();
  std::string id = optional_text(data, "id").value_or("");
  {
    std::lock_guard lock(session()._lock);
    auto& list = session().selector_engine.selectors;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const selectors::Selector& s) { return s.id == id; }),
               list.end());
  }
  _send_json(ok_record());
}

void QuarnRequestHandler::_api_iocs() {
  base::Json summary;
  {
    std::lock_guard lock(session()._lock);
    summary = session().last_ioc_summary ? *session().last_ioc_summary : session().selector_engine.get_ioc_summary();
  }
  _send_json(summary);
}

void QuarnRequestHandler::_api_tags() {
  base::Json out = base::Json::object();
  {
    std::lock_guard lock(session()._lock);
    const tagging::TaggingEngine& t = session().tagging_engine;
    base::Json tags = base::Json::object();
    for (const auto& [name, tag] : t.tags) tags[name] = tag.to_dict();
    base::Json notes = base::Json::array();
    for (const tagging::Note& n : t.notes) notes.push_back(n.to_dict());
    base::Json important = base::Json::array();
    for (const std::string& id : t.important_items) important.push_back(id);
    base::Json item_tags = base::Json::object();
    for (const auto& [id, set] : t.item_tags) {
      base::Json names = base::Json::array();
      for (const std::string& n : set) names.push_back(n);
      item_tags[id] = names;
    }
    out["tags"] = tags;
    out["notes"] = notes;
    out["important_items"] = important;
    out["item_tags"] = item_tags;
  }
  _send_json(out);
}

void QuarnRequestHandler::_post_tags_create() {
  base::Json data = _read_json();
  std::string name = base::strip(optional_text(data, "name").value_or(""));
  if (name.empty()) {
    _send_error("Tag name required");
    return;
  }
  std::string color = optional_text(data, "color").value_or("cyan");
  std::string description = optional_text(data, "description").value_or("");
  base::Json record;
  {
    std::lock_guard lock(session()._lock);
    record = session().tagging_engine.create_tag(name, color, description).to_dict();
  }
  base::Json out = ok_record();
  out["tag"] = record;
  _send_json(out);
}

void QuarnRequestHandler::_post_tags_apply() {
  base::Json data = _read_json();
  std::string evidence_id = optional_text(data, "evidence_id").value_or("");
  std::string tag_name = optional_text(data, "tag_name").value_or("");
  if (evidence_id.empty() || tag_name.empty()) {
    _send_error("evidence_id and tag_name required");
    return;
  }
  {
    std::lock_guard lock(session()._lock);
    session().tagging_engine.tag_item(evidence_id, tag_name);
  }
  _send_json(ok_record());
}

void QuarnRequestHandler::_post_notes_add() {
  base::Json data = _read_json();
  std::string content = base::strip(optional_text(data, "content").value_or(""));
  if (content.empty()) {
    _send_error("Note content required");
    return;
  }
  std::string evidence_id = optional_text(data, "evidence_id").value_or("");
  std::string note_type = optional_text(data, "note_type").value_or("general");
  base::Json record;
  {
    std::lock_guard lock(session()._lock);
    QuarnWebSession& s = session();
    record = s.tagging_engine.add_note(evidence_id, content, s.examiner, note_type).to_dict();
  }
  base::Json out = ok_record();
  out["note"] = record;
  _send_json(out);
}

void QuarnRequestHandler::_post_important_toggle() {
  base::Json data = _read_json();
  std::string evidence_id = optional_text(data, "evidence_id").value_or("");
  if (evidence_id.empty()) {
    _send_error("evidence_id required");
    return;
  }
  bool important = false;
  {
    std::lock_guard lock(session()._lock);
    tagging::TaggingEngine& t = session().tagging_engine;
    if (t.is_important(evidence_id)) {
      t.unmark_important(evidence_id);
    } else {
      t.mark_important(evidence_id);
      important = true;
    }
  }
  base::Json out = ok_record();
  out["important"] = important;
  _send_json(out);
}

namespace {

std::optional<fs::path> current_package(QuarnWebSession& s) {
  std::optional<std::string> zip;
  {
    std::lock_guard lock(s._lock);
    zip = s.package_zip_path;
  }
  std::error_code ec;
  if (!zip || !fs::is_regular_file(*zip, ec)) return std::nullopt;
  return fs::path(*zip);
}

}  // namespace

void QuarnRequestHandler::_download_package() {
  std::optional<fs::path> zip = current_package(session());
  if (!zip) {
    _send_error("No package available", 404);
    return;
  }
  _send_file(*zip, std::string("application/zip"), zip->filename().string());
}

void QuarnRequestHandler::_download_report() {
  std::optional<fs::path> zip = current_package(session());
  if (!zip) {
    _send_error("No package available", 404);
    return;
  }
  std::optional<std::string> html;
  try {
    core::ZipReader reader(*zip);
    html = reader.read_first_ending_with("evidence_report.html");
  } catch (const std::exception& e) {
    // The package is named by its file name; the folder it lies in is the server's business.
    _send_error("Could not extract report: " + without_server_paths(e.what(), zip->parent_path().string()), 500);
    return;
  }
  if (!html) {
    _send_error("Report not found in package", 404);
    return;
  }
  // The member is shown as a page of its own, sandboxed: whatever it holds runs without
  // this origin's cookies and without scripts (the report itself carries none).
  _send(200, "text/html; charset=utf-8", base::decode_utf8_replace(*html), {{"Content-Security-Policy", "sandbox"}});
}

}  // namespace quarn::web
