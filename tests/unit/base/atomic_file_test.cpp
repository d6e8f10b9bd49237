// A file written through AtomicFile is under its name only once committed, whole; every
// other way out leaves the target as it was and no temporary behind.
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs_util.hpp"

namespace fs = std::filesystem;
using quarn::base::AtomicFile;

namespace {

// The name includes the process id so that concurrent test processes do not share a folder;
// leftovers from an earlier run are removed first.
struct Dir {
  fs::path path = fs::temp_directory_path() / ("quarn_atomic_" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Writes to the open temporary's descriptor, never to the target.
void write(AtomicFile& f, const std::string& data) { quarn::base::write_all(f.fd(), data.data(), data.size(), f.temp_path()); }

}  // namespace

// The four cases are: no existing target; an existing target replaced with sync; no target without
// replace; and an existing target without replace, where commit returns EEXIST and "old" stays. In
// every case only out.json is left, so the temporary is gone even after a refused commit.
TEST(AtomicFile, CommitPutsTheWholeFileUnderItsNameAndNothingElse) {
  Dir d;
  const fs::path target = d.path / "out.json";
  struct Case {
    bool existing, replace, sync;
    int expected;
    std::string after;
  };
  for (const Case& c : {Case{false, true, false, 0, "new"}, Case{true, true, true, 0, "new"},
                        Case{false, false, false, 0, "new"}, Case{true, false, false, EEXIST, "old"}}) {
    SCOPED_TRACE(std::to_string(c.existing) + std::to_string(c.replace));
    fs::remove(target);
    if (c.existing) quarn::base::write_file(target, "old");
    AtomicFile f(target, {.temp_infix = ".part-", .replace = c.replace, .sync = c.sync});
    ASSERT_EQ(f.open(), 0);
    EXPECT_EQ(f.temp_path().parent_path(), d.path);
    // The temporary sits beside the target, named as the target's name plus the infix and a
    // suffix.
    EXPECT_EQ(f.temp_path().filename().string().rfind("out.json.part-", 0), 0u);
    write(f, "new");
    // Not under its name while it is written.
    EXPECT_EQ(fs::exists(target), c.existing);
    if (c.existing) {
      EXPECT_EQ(quarn::base::read_file(target), "old");
    }
    EXPECT_EQ(f.commit(), c.expected);
    EXPECT_EQ(quarn::base::read_file(target), c.after);
    EXPECT_EQ(d.names(), std::vector<std::string>{"out.json"});
  }
}

// Destroying a file without committing it removes its temporary and leaves the target as it was.
TEST(AtomicFile, WhatIsNotCommittedIsRemoved) {
  Dir d;
  const fs::path target = d.path / "sidecar.json";
  quarn::base::write_file(target, "old");
  {
    AtomicFile f(target);
    ASSERT_EQ(f.open(), 0);
    write(f, "half");
    EXPECT_EQ(d.names().size(), 2u);
  }  // destroyed without commit
  EXPECT_EQ(quarn::base::read_file(target), "old");
  EXPECT_EQ(d.names(), std::vector<std::string>{"sidecar.json"});

  // Opening in a folder that does not exist returns ENOENT, and a later commit also fails.
  AtomicFile gone(d.path / "missing" / "x");
  EXPECT_EQ(gone.open(), ENOENT);
  EXPECT_EQ(gone.temp_path().parent_path(), d.path / "missing");  // named in error texts
  EXPECT_NE(gone.commit(), 0);
}

// When it fails, the thrown text uses the errno-style format and names the temporary (default
// infix ".tmp-"), not the target.
TEST(AtomicFile, WriteFileAtomicReplacesAndReportsTheTemporary) {
  Dir d;
  const fs::path target = d.path / "a.txt";
  quarn::base::write_file_atomic(target, "one");
  quarn::base::write_file_atomic(target, "two");
  EXPECT_EQ(quarn::base::read_file(target), "two");
  EXPECT_EQ(d.names(), std::vector<std::string>{"a.txt"});
  try {
    quarn::base::write_file_atomic(d.path / "no" / "b.txt", "x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("[Errno 2] No such file or directory: '", 0), 0u) << text;
    EXPECT_NE(text.find("b.txt.tmp-"), std::string::npos) << text;
  }
}
