/*
 * Tests split_source, which splits a source argument at its last colon into a path and a category,
 * using general when there is no colon. A colon that follows a drive letter and is followed by a
 * backslash or slash is not a split point. A value that names an existing path as a whole,
 * according to the exists callback passed in, is kept as one path.
 */
#include "cli/source_entry.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quarn::cli;

TEST(SplitSource, Table) {
  // Only these two values count as existing, so the result does not depend on the real file
  // system.
  const std::set<std::string> existing = {"C:\\cases\\x:logs", "D:/exists:odd"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  struct Case {
    const char* value;
    const char* path;
    const char* category;
  };
  // A trailing colon gives an empty category rather than general, and a leading colon gives an
  // empty path.
  const Case cases[] = {
      {"/data/logs", "/data/logs", "general"},
      {"/data/logs:network_captures", "/data/logs", "network_captures"},
      {"/data/a:b:c", "/data/a:b", "c"},
      {"/data/x:", "/data/x", ""},
      {"rel/dir:docs", "rel/dir", "docs"},
      {"C:\\cases\\img.dd:disk_images", "C:\\cases\\img.dd", "disk_images"},
      {"C:\\cases", "C:\\cases", "general"},
      {"C:/cases", "C:/cases", "general"},
      {"C:\\cases\\x:logs", "C:\\cases\\x:logs", "general"},  // names an existing path as a whole
      {"D:/exists:odd", "D:/exists:odd", "general"},
      {"D:/a:b:c", "D:/a:b", "c"},
      {"C:", "C", ""},           // too short for a drive path
      {"C:x:y", "C:x", "y"},     // no separator after the drive colon
      {":logs", "", "logs"},
  };
  for (const Case& c : cases) {
    SourceEntry e = split_source(c.value, exists);
    EXPECT_EQ(e.path, c.path) << c.value;
    EXPECT_EQ(e.category, c.category) << c.value;
  }
}
