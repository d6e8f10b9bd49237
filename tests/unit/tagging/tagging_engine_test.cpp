/*
 * Tests for TaggingEngine: its record form (to_dict), its summary, tag creation and name
 * normalisation, tagging and untagging items, notes grouped per item, to-do items and important
 * marks. Each test builds a fresh engine, which starts with ten default tags in a fixed order,
 * acts on it, then checks the JSON from to_dict or get_summary. The keys helper compares keys as
 * ordered vectors, so key order is checked along with the key set. Every tag name goes through
 * normalize_tag_name before lookup, so mixed-case and padded spellings must reach the same tag.
 */
#include "tagging/tagging_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace quarn::tagging {
namespace {

using base::Json;

// The default tag names in the order to_dict lists them; tests compare against this to show that
// replacing or adding a tag never moves the defaults.
const std::vector<std::string> DEFAULT_NAMES = {"malware", "phishing",     "credentials", "financial",
                                                 "communications", "social-media", "network", "system",
                                                 "key-evidence",   "follow-up"};

// Keys in the object's iteration order, so an equality check against a fixed vector fails on a
// reordering as well as on a missing key.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A UTC timestamp with whole seconds or exactly six fractional digits, always ending in +00:00.
const std::regex ISO_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");

void expect_iso_utc(const std::string& t) {
  EXPECT_TRUE(std::regex_match(t, ISO_UTC)) << t;
  // Six zero fractional digits are refused: a timestamp on a whole second must drop the fraction
  // entirely.
  EXPECT_EQ(t.find(".000000"), std::string::npos) << t;
}

TEST(TaggingEngine, NewEngineHoldsTheTenDefaultTagsAndNothingElse) {
  TaggingEngine engine;
  const Json d = engine.to_dict();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"tags", "notes", "todos", "item_tags", "important_items"}));
  EXPECT_EQ(keys(d["tags"]), DEFAULT_NAMES);
  const Json& malware = d["tags"]["malware"];
  EXPECT_EQ(keys(malware),
            (std::vector<std::string>{"name", "display_name", "color", "description", "created", "item_count"}));
  EXPECT_EQ(malware["color"], "red");
  EXPECT_EQ(malware["description"], "Malicious software samples or indicators");
  EXPECT_EQ(d["tags"]["credentials"]["color"], "magenta");
  EXPECT_EQ(d["tags"]["follow-up"]["description"], "Requires further investigation");
  expect_iso_utc(malware["created"]);
  for (const auto& name : DEFAULT_NAMES) EXPECT_EQ(d["tags"][name]["item_count"], 0) << name;
  EXPECT_TRUE(d["notes"].is_array() && d["notes"].empty());
  EXPECT_TRUE(d["todos"].is_array() && d["todos"].empty());
  EXPECT_TRUE(d["item_tags"].is_object() && d["item_tags"].empty());
  EXPECT_TRUE(d["important_items"].is_array() && d["important_items"].empty());

  // A new engine defines ten tags but has none active; the summary's "tags" holds only tags in
  // use, so it is empty here, and dump() pins the exact key order.
  EXPECT_EQ(engine.get_summary().dump(),
            R"({"total_tags_defined":10,"active_tags":0,"tags":{},"total_notes":0,"important_items":0,)"
            R"("todo_items":0,"todo_completed":0,"tagged_items":0})");
}

// One scenario per row: the operations, then the state of one tag and of item_tags afterwards.
struct TagCase {
  const char* name;
  // Runs on a fresh engine per case and may hold its own EXPECTs on return values.
  std::function<void(TaggingEngine&)> act;
  std::string tag;
  int item_count;
  std::vector<std::string> items_with_tag;
  Json item_tags;  // the record form's item_tags
};

TEST(TaggingEngine, TagOperationTable) {
  const std::vector<TagCase> cases = {
      {"same tag twice on one item counts once",
       [](TaggingEngine& e) {
         EXPECT_TRUE(e.tag_item("EVD-000001", "malware"));
         // Returns true even though the item already has the tag; both spellings normalise to
         // "malware", so the count stays at 1.
         EXPECT_TRUE(e.tag_item("EVD-000001", " MALWARE "));
       },
       "malware", 1, {"EVD-000001"}, Json::parse(R"({"EVD-000001":["malware"]})")},
      {"one tag on two items counts two",
       [](TaggingEngine& e) {
         e.tag_item("EVD-000002", "network");
         e.tag_item("EVD-000001", "Network");
       },
       "network", 2, {"EVD-000002", "EVD-000001"},
       Json::parse(R"({"EVD-000002":["network"],"EVD-000001":["network"]})")},
      {"untag of a tag the item lacks changes nothing",
       [](TaggingEngine& e) {
         e.tag_item("A", "system");
         // Untagging returns false both for a tag the item lacks and for an item never tagged, and
         // the count is untouched.
         EXPECT_FALSE(e.untag_item("A", "network"));
         EXPECT_FALSE(e.untag_item("B", "system"));
       },
       "system", 1, {"A"}, Json::parse(R"({"A":["system"]})")},
      {"removing the last tag keeps the item listed",
       [](TaggingEngine& e) {
         e.tag_item("A", "phishing");
         EXPECT_TRUE(e.untag_item("A", "Phishing"));
         EXPECT_FALSE(e.untag_item("A", "phishing"));
         // After its last tag is gone the item keeps an empty list in item_tags and still counts
         // as a tagged item.
         EXPECT_EQ(e.get_summary()["tagged_items"], 1);
       },
       "phishing", 0, {}, Json::parse(R"({"A":[]})")},
      {"count never goes below zero after a replaced tag",
       [](TaggingEngine& e) {
         e.tag_item("A", "financial");
         e.create_tag("financial", "green");  // count starts again at 0, the item keeps the name
         // Returns true because item_tags still lists the name; the count is held at 0 rather than
         // dropping to -1.
         EXPECT_TRUE(e.untag_item("A", "financial"));
       },
       "financial", 0, {}, Json::parse(R"({"A":[]})")},
      {"tags of an item keep their order of application",
       [](TaggingEngine& e) {
         e.tag_item("A", "system");
         e.tag_item("A", "malware");
         e.tag_item("A", "key-evidence");
         e.untag_item("A", "malware");
         // Untagging removes the name from the item's list, and tagging again appends it at the
         // end rather than restoring its old position.
         e.tag_item("A", "malware");
       },
       "malware", 1, {"A"}, Json::parse(R"({"A":["system","key-evidence","malware"]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaggingEngine engine;
    c.act(engine);
    // tags.at throws on a missing name; every case here names a default tag.
    EXPECT_EQ(engine.tags.at(c.tag).item_count, c.item_count);
    EXPECT_EQ(engine.get_items_by_tag(c.tag), c.items_with_tag);
    EXPECT_EQ(engine.to_dict()["item_tags"], c.item_tags);
    EXPECT_EQ(keys(engine.to_dict()["tags"]), DEFAULT_NAMES);
  }
}

TEST(TaggingEngine, ReplacingADefaultTagKeepsItsPlace) {
  TaggingEngine engine;
  // An explicit create_tag with only a name gets colour "cyan" and an empty description.
  // display_name keeps the trimmed original case while the key is lower-cased, and the replaced
  // default stays in its slot.
  const Tag& tag = engine.create_tag("  Malware  ");
  EXPECT_EQ(tag.name, "malware");
  const Json d = engine.to_dict()["tags"];
  EXPECT_EQ(keys(d), DEFAULT_NAMES);
  EXPECT_EQ(d["malware"]["display_name"], "Malware");
  EXPECT_EQ(d["malware"]["color"], "cyan");
  EXPECT_EQ(d["malware"]["description"], "");
  EXPECT_EQ(d["malware"]["item_count"], 0);
}

TEST(TaggingEngine, TaggingWithAnUndefinedNameDefinesIt) {
  TaggingEngine engine;
  EXPECT_TRUE(engine.tag_item("WEB-000001", "  New Label "));
  ASSERT_EQ(engine.tags.size(), 11u);
  // tags is an ordered container: a tag defined by tag_item is appended after the ten defaults.
  const auto& [last_name, tag] = *(engine.tags.end() - 1);
  EXPECT_EQ(last_name, "new label");
  // Defined implicitly through tag_item, the display name is the normalised name, not the given
  // spelling as create_tag would keep it.
  EXPECT_EQ(tag.display_name, "new label");
  EXPECT_EQ(tag.color, "cyan");
  EXPECT_EQ(tag.description, "");
  EXPECT_EQ(tag.item_count, 1);

  const Json s = engine.get_summary();
  EXPECT_EQ(s["total_tags_defined"], 11);
  // Only tags with a nonzero item count are active, so 1 of 11.
  EXPECT_EQ(s["active_tags"], 1);
  EXPECT_EQ(keys(s["tags"]), std::vector<std::string>{"new label"});
}

TEST(TaggingEngine, SummaryListsActiveTagsInDefinitionOrder) {
  TaggingEngine engine;
  engine.tag_item("A", "follow-up");
  engine.tag_item("B", "malware");
  engine.tag_item("B", "zeta");
  engine.tag_item("C", "zeta");
  engine.mark_important("B");
  engine.add_note("", "case note", "examiner");
  engine.add_todo("check logs").complete();
  // add_todo returns a reference into the engine, so complete() here changes the stored item.
  engine.add_todo("call provider", "high", "sam");
  const Json s = engine.get_summary();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"total_tags_defined", "active_tags", "tags", "total_notes",
                                               "important_items", "todo_items", "todo_completed", "tagged_items"}));
  // Order of definition, not of tagging: malware precedes follow-up among the defaults even though
  // follow-up was applied first, and zeta, defined last, comes last.
  EXPECT_EQ(keys(s["tags"]), (std::vector<std::string>{"malware", "follow-up", "zeta"}));
  EXPECT_EQ(s["tags"]["zeta"]["item_count"], 2);
  EXPECT_EQ(s["total_tags_defined"], 11);
  EXPECT_EQ(s["active_tags"], 3);
  EXPECT_EQ(s["total_notes"], 1);
  EXPECT_EQ(s["important_items"], 1);
  EXPECT_EQ(s["todo_items"], 2);
  EXPECT_EQ(s["todo_completed"], 1);
  // A, B and C are counted; marking B important and the case-level note add no items.
  EXPECT_EQ(s["tagged_items"], 3);
}

// Names are lower-cased with full Unicode case mapping, then trimmed of Unicode white space.
TEST(TaggingEngine, NameNormalisation) {
  struct Case {
    std::string given, name, display_name;
  };
  const std::vector<Case> cases = {
      {"İstanbul", "i\u0307stanbul", "İstanbul"},          // dotted capital I becomes two code points
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},                              // final sigma
      {"ΣΑΣ ΟΔΟΣ", "σας οδος", "ΣΑΣ ΟΔΟΣ"},                 // initial sigma stays σ, final ones become ς
      {"\u3000\u00a0Key Evidence\u2003\n", "key evidence", "Key Evidence"},  // Unicode spaces trimmed
      {"ẞTRASSE", "ßtrasse", "ẞTRASSE"},                     // capital sharp s
      {"\u00c9VIDENCE", "\u00e9vidence", "\u00c9VIDENCE"},
      {" \t ", "", ""},                                     // not refused here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(normalize_tag_name(c.given), c.name);
    TaggingEngine engine;
    const Tag& tag = engine.create_tag(c.given);
    EXPECT_EQ(tag.name, c.name);
    EXPECT_EQ(tag.display_name, c.display_name);
    EXPECT_TRUE(engine.tags.contains(c.name));
  }

  TaggingEngine engine;
  engine.tag_item("A", "İSTANBUL");
  EXPECT_EQ(engine.get_items_by_tag("i\u0307stanbul"), std::vector<std::string>{"A"});
  EXPECT_EQ(engine.get_items_by_tag(" İstanbul "), std::vector<std::string>{"A"});
  // İ lower-cases to i followed by U+0307, so the plain "istanbul" is a different key and finds
  // nothing.
  EXPECT_TRUE(engine.get_items_by_tag("istanbul").empty());  // plain i is another name
  // Untagging normalises too: the no-break space is trimmed and the capitals folded, reaching the
  // same tag.
  EXPECT_TRUE(engine.untag_item("A", "\u00a0İSTANBUL"));
}

TEST(TaggingEngine, NotesAreGroupedByItemAndCaseLevelUnderTheEmptyId) {
  TaggingEngine engine;
  const Note& first = engine.add_note("EVD-000001", "  suspicious binary ", "ana", "finding");
  // Unlike tag names, note content is neither trimmed nor case-folded.
  EXPECT_EQ(first.content, "  suspicious binary ");  // stored unchanged
  EXPECT_EQ(first.evidence_id, "EVD-000001");
  engine.add_note("", "case opened", "ana");
  engine.add_note("EVD-000001", "second look");

  const Json d = engine.to_dict();
  ASSERT_EQ(d["notes"].size(), 3u);
  const Json& n = d["notes"][0];
  EXPECT_EQ(keys(n),
            (std::vector<std::string>{"id", "content", "author", "evidence_id", "note_type", "created", "modified"}));
  EXPECT_EQ(n["author"], "ana");
  EXPECT_EQ(n["note_type"], "finding");
  EXPECT_EQ(d["notes"][2]["note_type"], "general");
  EXPECT_EQ(d["notes"][2]["author"], "");
  EXPECT_EQ(n["created"], n["modified"]);
  expect_iso_utc(n["created"]);
  // The id is "N-" plus the creation time of day as HHMMSS, which is why notes made within one
  // second share an id.
  EXPECT_TRUE(std::regex_match(n["id"].get<std::string>(), std::regex(R"(N-([01]\d|2[0-3])[0-5]\d[0-5]\d)")));

  const auto item = engine.get_notes("EVD-000001");
  ASSERT_EQ(item.size(), 2u);
  EXPECT_EQ(item[0].content, "  suspicious binary ");
  EXPECT_EQ(item[1].content, "second look");
  // Notes with an empty evidence id are the case-level group, fetched with the empty string.
  const auto case_level = engine.get_notes("");
  ASSERT_EQ(case_level.size(), 1u);
  EXPECT_EQ(case_level[0].content, "case opened");

  EXPECT_TRUE(engine.get_notes("EVD-000009").empty());
  // Asking for an unknown id returns an empty list without adding a group for it.
  EXPECT_FALSE(engine.item_notes.contains("EVD-000009"));
  std::size_t grouped = 0;
  for (const auto& [id, list] : engine.item_notes) grouped += list.size();
  // Every note sits in exactly one group, so group sizes add up to the total.
  EXPECT_EQ(grouped, engine.notes.size());
}

TEST(TaggingEngine, NotesWithinOneSecondShareTheirId) {
  TaggingEngine engine;
  // Three notes made back to back cannot straddle two second boundaries.
  const std::string a = engine.add_note("", "a").id;
  const std::string b = engine.add_note("", "b").id;
  const std::string c = engine.add_note("", "c").id;
  // Three calls can cross at most one second boundary, so at least one adjacent pair must share an
  // id.
  EXPECT_TRUE(a == b || b == c) << a << " " << b << " " << c;
}

TEST(TaggingEngine, TodoCompletedAtIsNullUntilCompleted) {
  TaggingEngine engine;
  TodoItem& todo = engine.add_todo("image the laptop", "high", "lee");
  Json d = engine.to_dict()["todos"][0];
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"task", "priority", "assigned_to", "completed", "created", "completed_at"}));
  EXPECT_EQ(d["assigned_to"], "lee");
  EXPECT_EQ(d["completed"], false);
  // completed_at is JSON null, not an empty string, until complete() is called.
  EXPECT_TRUE(d["completed_at"].is_null());
  expect_iso_utc(d["created"]);

  todo.complete();
  d = engine.to_dict()["todos"][0];
  EXPECT_EQ(d["completed"], true);
  ASSERT_TRUE(d["completed_at"].is_string());
  expect_iso_utc(d["completed_at"]);
  // With no priority given a to-do gets "medium".
  EXPECT_EQ(engine.add_todo("other").priority, "medium");
}

TEST(TaggingEngine, ImportantMarks) {
  TaggingEngine engine;
  engine.unmark_important("X");  // nothing to remove
  EXPECT_FALSE(engine.is_important("X"));
  engine.mark_important("A");
  // A second mark of the same item is ignored: the list keeps one entry per item, in first-mark
  // order.
  engine.mark_important("A");
  engine.mark_important("B");
  EXPECT_EQ(engine.to_dict()["important_items"], Json::parse(R"(["A","B"])"));
  engine.unmark_important("A");
  EXPECT_FALSE(engine.is_important("A"));
  EXPECT_TRUE(engine.is_important("B"));
  EXPECT_EQ(engine.get_summary()["important_items"], 1);
}

}  // namespace
}  // namespace quarn::tagging
