/*
 * Keeps one case's annotations in insertion-ordered containers. Tag definitions are keyed by
 * normalised name, and each evidence id maps to the set of tag names applied to it. Every tag_item
 * and untag_item keeps a tag's item_count in step with those sets. Each note is stored twice, once
 * in the case-wide list and once in its item's list. get_summary and to_dict turn the whole state
 * into Json.
 */
#include "tagging/tagging_engine.hpp"

#include <algorithm>

#include "base/time_util.hpp"
#include "base/unicode.hpp"

namespace quarn::tagging {

namespace {

struct DefaultTag {
  const char* name;
  const char* color;
  const char* description;
};

// The tags every new engine defines, in this order.
constexpr DefaultTag DEFAULT_TAGS[] = {
    {"malware", "red", "Malicious software samples or indicators"},
    {"phishing", "yellow", "Phishing-related content"},
    {"credentials", "magenta", "Compromised credentials or access tokens"},
    {"financial", "green", "Financial records or transactions"},
    {"communications", "blue", "Email, chat, messaging content"},
    {"social-media", "cyan", "Social media captures or artifacts"},
    {"network", "white", "Network logs, traffic captures, pcaps"},
    {"system", "white", "System logs, registry, event logs"},
    {"key-evidence", "red", "Critical evidence for the case"},
    {"follow-up", "yellow", "Requires further investigation"},
};

// Lists the strings in insertion order.
base::Json string_list(const OrderedSet& set) {
  base::Json list = base::Json::array();
  for (const auto& s : set) list.push_back(s);
  return list;
}

}  // namespace

// The hash index decides, so a duplicate never reaches the ordered vector.
bool OrderedSet::insert(const std::string& s) {
  if (!_index.insert(s).second) return false;
  _items.push_back(s);
  return true;
}

// The vector search always finds `s`, since the index held it; removing an item costs a linear
// scan.
bool OrderedSet::erase(const std::string& s) {
  if (_index.erase(s) == 0) return false;
  _items.erase(std::find(_items.begin(), _items.end(), s));
  return true;
}

// The text is lower-cased first, then trimmed.
std::string normalize_tag_name(std::string_view name) { return base::strip(base::unicode_lower(name)); }

// name is the normalised key and display_name keeps the caller's case. Example: " Malware " gives
// "malware" and "Malware".
Tag::Tag(const std::string& name_, std::string color_, std::string description_)
    : name(normalize_tag_name(name_)),
      display_name(base::strip(name_)),
      color(std::move(color_)),
      description(std::move(description_)),
      created(base::utc_iso_now()) {}

base::Json Tag::to_dict() const {
  return base::Json{
      {"name", name},
      {"display_name", display_name},
      {"color", color},
      {"description", description},
      {"created", created},
      {"item_count", item_count}
  };
}

// The id uses local time to the second; created and modified are the same UTC instant.
Note::Note(std::string content_, std::string author_, std::string evidence_id_, std::string note_type_)
    : content(std::move(content_)),
      author(std::move(author_)),
      evidence_id(std::move(evidence_id_)),
      note_type(std::move(note_type_)) {
  const base::TimePoint now = base::now_us();
  id = base::local_strftime(now, "N-%H%M%S");
  created = base::utc_iso(now);
  modified = created;
}

base::Json Note::to_dict() const {
  return base::Json{
      {"id", id},
      {"content", content},
      {"author", author},
      {"evidence_id", evidence_id},
      {"note_type", note_type},
      {"created", created},
      {"modified", modified}
  };
}

TodoItem::TodoItem(std::string task_, std::string priority_, std::string assigned_to_)
    : task(std::move(task_)),
      priority(std::move(priority_)),
      assigned_to(std::move(assigned_to_)),
      created(base::utc_iso_now()) {}

// Sets the flag and stamps the time anew on each call.
void TodoItem::complete() {
  completed = true;
  completed_at = base::utc_iso_now();
}

base::Json TodoItem::to_dict() const {
  return base::Json{
      {"task", task},
      {"priority", priority},
      {"assigned_to", assigned_to},
      {"completed", completed},
      {"created", created},
      {"completed_at", completed_at ? base::Json(*completed_at) : base::Json(nullptr)}
  };
}

TaggingEngine::TaggingEngine() {
  for (const auto& t : DEFAULT_TAGS) create_tag(t.name, t.color, t.description);
}

// Replacing an existing tag puts a fresh Tag in its place, so its item_count and created time
// start anew.
Tag& TaggingEngine::create_tag(const std::string& name, const std::string& color, const std::string& description) {
  Tag tag(name, color, description);
  const std::string key = tag.name;
  return tags.insert_or_assign(key, std::move(tag));
}

// An unknown name is defined as a cyan tag with no description, and its display_name is the
// normalised name. The count rises only the first time an item gets a tag. Example: tagging "E1"
// with "Malware" twice leaves item_count at 1.
bool TaggingEngine::tag_item(const std::string& evidence_id, const std::string& tag_name) {
  const std::string name = normalize_tag_name(tag_name);
  Tag* tag = tags.find(name);
  if (tag == nullptr) tag = &create_tag(name, "cyan", "");
  // operator[] creates an empty set the first time an evidence id is tagged.
  if (item_tags[evidence_id].insert(name)) tag->item_count += 1;
  return true;
}

// Returns false when the item has no tag set or lacks this tag; the count never goes below 0.
bool TaggingEngine::untag_item(const std::string& evidence_id, const std::string& tag_name) {
  const std::string name = normalize_tag_name(tag_name);
  OrderedSet* set = item_tags.find(evidence_id);
  if (set == nullptr || !set->erase(name)) return false;
  // An emptied set stays in item_tags, so the item still counts toward tagged_items.
  if (Tag* tag = tags.find(name)) tag->item_count = std::max(0, tag->item_count - 1);
  return true;
}

// Scans every tagged item and returns ids in the order the items were first tagged.
std::vector<std::string> TaggingEngine::get_items_by_tag(const std::string& tag_name) const {
  const std::string name = normalize_tag_name(tag_name);
  std::vector<std::string> ids;
  for (const auto& [evidence_id, names] : item_tags)
    if (names.contains(name)) ids.push_back(evidence_id);
  return ids;
}

// Marking an item twice changes nothing, as the set ignores duplicates.
void TaggingEngine::mark_important(const std::string& evidence_id) { important_items.insert(evidence_id); }

void TaggingEngine::unmark_important(const std::string& evidence_id) { important_items.erase(evidence_id); }

bool TaggingEngine::is_important(const std::string& evidence_id) const {
  return important_items.contains(evidence_id);
}

// The per-item list gets a copy, so changes made through the returned reference do not reach
// item_notes.
Note& TaggingEngine::add_note(const std::string& evidence_id, const std::string& content, const std::string& author,
                              const std::string& note_type) {
  Note note(content, author, evidence_id, note_type);
  item_notes[evidence_id].push_back(note);
  notes.push_back(std::move(note));
  return notes.back();
}

// Returns a copy; an unknown id yields an empty list.
std::vector<Note> TaggingEngine::get_notes(const std::string& evidence_id) const {
  if (const auto* list = item_notes.find(evidence_id)) return *list;
  return {};
}

TodoItem& TaggingEngine::add_todo(const std::string& task, const std::string& priority, const std::string& assignee) {
  todos.emplace_back(task, priority, assignee);
  return todos.back();
}

// active_tags counts only tags with items; tagged_items counts every id ever tagged, including
// those whose tags were all removed.
base::Json TaggingEngine::get_summary() const {
  base::Json active = base::Json::object();
  for (const auto& [name, tag] : tags)
    if (tag.item_count > 0) active[name] = tag.to_dict();
  const auto done = std::count_if(todos.begin(), todos.end(), [](const TodoItem& t) { return t.completed; });

  base::Json s = base::Json::object();
  s["total_tags_defined"] = tags.size();
  s["active_tags"] = active.size();
  s["tags"] = std::move(active);
  s["total_notes"] = notes.size();
  s["important_items"] = important_items.size();
  s["todo_items"] = todos.size();
  s["todo_completed"] = done;
  s["tagged_items"] = item_tags.size();
  return s;
}

// Unlike the summary, every defined tag is included, and items whose sets are empty appear with
// empty lists.
base::Json TaggingEngine::to_dict() const {
  base::Json all_tags = base::Json::object();
  for (const auto& [name, tag] : tags) all_tags[name] = tag.to_dict();
  base::Json note_list = base::Json::array();
  for (const auto& n : notes) note_list.push_back(n.to_dict());
  base::Json todo_list = base::Json::array();
  for (const auto& t : todos) todo_list.push_back(t.to_dict());
  base::Json items = base::Json::object();
  for (const auto& [evidence_id, names] : item_tags) items[evidence_id] = string_list(names);

  base::Json d = base::Json::object();
  d["tags"] = std::move(all_tags);
  d["notes"] = std::move(note_list);
  d["todos"] = std::move(todo_list);
  d["item_tags"] = std::move(items);
  d["important_items"] = string_list(important_items);
  return d;
}

}  // namespace quarn::tagging
