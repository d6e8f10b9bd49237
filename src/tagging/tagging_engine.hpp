#pragma once
// The investigator's annotations of one case: tags applied to evidence items, notes on items or
// on the whole case, important marks and a to-do list. Evidence is known only by its id text;
// ids are never checked. The engine takes no locks: an engine shared between threads relies on
// its callers to serialise access.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/ordered_map.hpp"

namespace quarn::tagging {

template <class V>
using OrderedMap = base::OrderedMap<V>;

// A set of strings that iterates in insertion order.
class OrderedSet {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  const_iterator begin() const { return _items.begin(); }
  const_iterator end() const { return _items.end(); }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  bool contains(const std::string& s) const { return _index.count(s) != 0; }
  // True when `s` was not yet in the set.
  bool insert(const std::string& s);
  // True when `s` was in the set.
  bool erase(const std::string& s);

 private:
  std::vector<std::string> _items;
  std::unordered_set<std::string> _index;
};

// Full Unicode lower-casing, then white space trimmed at both ends.
std::string normalize_tag_name(std::string_view name);

struct Tag {
  Tag(const std::string& name, std::string color = "cyan", std::string description = "");
  base::Json to_dict() const;

  std::string name;          // normalised key
  std::string display_name;  // trimmed, case kept
  std::string color;
  std::string description;
  std::string created;
  int item_count = 0;
};

struct Note {
  Note(std::string content, std::string author = "", std::string evidence_id = "",
       std::string note_type = "general");
  base::Json to_dict() const;

  std::string id;  // "N-HHMMSS", local time; notes of the same second share it
  std::string content;
  std::string author;
  std::string evidence_id;  // empty for a case-level note
  std::string note_type;
  std::string created;
  std::string modified;
};

struct TodoItem {
  TodoItem(std::string task, std::string priority = "medium", std::string assigned_to = "");
  // Marks the task done; calling it again moves completed_at to the new time.
  void complete();
  base::Json to_dict() const;

  std::string task;
  std::string priority;
  std::string assigned_to;
  bool completed = false;
  std::string created;
  std::optional<std::string> completed_at;
};

class TaggingEngine {
 public:
  // Starts with the ten default tags.
  TaggingEngine();

  // Defines (or replaces, keeping its place) the tag under its normalised name. The reference
  // stays valid until the next new tag name is defined.
  Tag& create_tag(const std::string& name, const std::string& color = "cyan", const std::string& description = "");
  // Applies the tag, defining it first when needed. Always true.
  bool tag_item(const std::string& evidence_id, const std::string& tag_name);
  bool untag_item(const std::string& evidence_id, const std::string& tag_name);
  std::vector<std::string> get_items_by_tag(const std::string& tag_name) const;

  void mark_important(const std::string& evidence_id);
  void unmark_important(const std::string& evidence_id);
  bool is_important(const std::string& evidence_id) const;

  // An empty evidence id makes a case-level note. The reference stays valid until the next note.
  Note& add_note(const std::string& evidence_id, const std::string& content, const std::string& author = "",
                 const std::string& note_type = "general");
  std::vector<Note> get_notes(const std::string& evidence_id) const;

  // The reference stays valid until the next task is added.
  TodoItem& add_todo(const std::string& task, const std::string& priority = "medium",
                     const std::string& assignee = "");

  base::Json get_summary() const;
  base::Json to_dict() const;

  OrderedMap<Tag> tags;
  std::vector<Note> notes;
  std::vector<TodoItem> todos;
  OrderedMap<OrderedSet> item_tags;
  OrderedSet important_items;
  OrderedMap<std::vector<Note>> item_notes;  // case-level notes under ""
};

}  // namespace quarn::tagging
