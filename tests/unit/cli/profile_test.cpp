/*
 * Tests apply_profile, which fills CliOptions from a TOML profile and reports each setting's value
 * and origin, and show_settings, which prints that report as TOML. Every test gets a fresh
 * temporary root, with HOME pointing inside it and XDG_CONFIG_HOME removed, so the default profile
 * path resolves under the test's own folder. Options come from ArgParser with a fixed login name
 * and default output folder, so the expected defaults are known. Results are checked both through
 * the changed CliOptions and through ProfileResult settings, whose values are TOML-formatted text.
 * Bad profiles raise ProfileError, while unknown keys only add warnings.
 */
#include "cli/profile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/arg_parser.hpp"

using namespace quarn::cli;
namespace fs = std::filesystem;

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl holds the created folder's path after the call.
    std::string tmpl = (fs::temp_directory_path() / "quarn-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Removing root also removes the fake home and every profile a test wrote.
  void TearDown() override { fs::remove_all(root); }

  // Parent folders are created first so tests can write profiles at nested paths such as
  // .config/quarn.
  fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // The options a command line gives, as quarn parses it.
  static CliOptions parsed(const std::vector<std::string>& args) {
    // The login name and output folder given here are the values the default column expects for
    // examiner and output.
    return ArgParser("quarn", "jdoe", "/home/jdoe/QUARN_Output").parse(args).options;
  }
  // Indexes settings by key; if a key appeared twice, the later setting would win.
  static std::map<std::string, Setting> by_key(const ProfileResult& r) {
    std::map<std::string, Setting> m;
    for (const Setting& s : r.settings) m[s.key] = s;
    return m;
  }

  fs::path root, home;
};

// Sets every known key. output is relative and selectors starts with ~, so the tests can see the
// first resolved against the profile's folder and the second against HOME.
const char* const FULL_PROFILE = R"(organization = "Acme Forensics"
examiner = "Jane Smith"
agency = "RCMP"
classification = "SECRET"
output = "cases/out"
offline = true
selectors = "~/sel.txt"
tags = ["malware", "phishing"]
)";

}  // namespace

// For every key: the command line wins, then the profile, then the default.
TEST_F(ProfileTest, PrecedenceCommandLineThenProfileThenDefault) {
  const fs::path file = write(root / "p" / "config.toml", FULL_PROFILE);
  struct Case {
    std::string key, option;
    std::vector<std::string> args;                   // the option on the command line
    std::string from_cli, from_profile, by_default;  // the value shown in each case
  };
  // Values are in TOML form: strings quoted, booleans bare, and an empty text for a setting with
  // no value, as selectors and tags have by default.
  const Case cases[] = {
      {"organization",
       "--org",
       {"--org", "Cli Org"},
       "\"Cli Org\"",
       "\"Acme Forensics\"",
       "\"Halvane Security Inc.\""},
      {"examiner", "--examiner", {"-e", "Cli Ex"}, "\"Cli Ex\"", "\"Jane Smith\"", "\"jdoe\""},
      {"agency", "--agency", {"--agency=OPP"}, "\"OPP\"", "\"RCMP\"", "\"\""},
      {"classification",
       "--classification",
       {"--classification", "TOP"},
       "\"TOP\"",
       "\"SECRET\"",
       "\"CONFIDENTIAL\""},
      {"output",
       "--output",
       {"-o", "here"},
       "\"here\"",
       "\"" + (root / "p" / "cases" / "out").string() + "\"",
       "\"/home/jdoe/QUARN_Output\""},
      {"offline", "--offline", {"--offline"}, "true", "true", "false"},
      {"selectors",
       "--selectors",
       {"--selectors", "s.txt"},
       "\"s.txt\"",
       "\"" + (home / "sel.txt").string() + "\"",
       ""},
      {"tags", "--tags", {"--tags", "a,b"}, "\"a,b\"", "\"malware,phishing\"", ""},
  };
  // Each key is checked in three runs: option plus --config, --config alone, and no arguments. The
  // last run uses the default path under the fake home, where no file exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> with_cli = c.args;
    with_cli.insert(with_cli.end(), {"--config", file.string()});
    CliOptions a = parsed(with_cli);
    // apply_profile is called twice on the same options, which the first call has already updated;
    // the second call must still report the command line as the origin.
    EXPECT_EQ(by_key(apply_profile(a))[c.key].value, c.from_cli);
    EXPECT_EQ(by_key(apply_profile(a))[c.key].origin, "command line (" + c.option + ")");

    CliOptions b = parsed({"--config", file.string()});
    const Setting from_profile = by_key(apply_profile(b))[c.key];
    EXPECT_EQ(from_profile.value, c.from_profile);
    EXPECT_EQ(from_profile.origin, "profile");

    CliOptions d = parsed({});  // the default profile path, which holds no file
    const Setting by_default = by_key(apply_profile(d))[c.key];
    EXPECT_EQ(by_default.value, c.by_default);
    // Only examiner has its own default origin text, because its default comes from the login
    // name.
    EXPECT_EQ(by_default.origin, c.key == "examiner" ? "default: the login name" : "default");
  }
}

TEST_F(ProfileTest, ValuesReachTheOptionsTheRunUses) {
  // The --org value beats the profile's organization, while every other field comes from the
  // profile.
  CliOptions o = parsed({"--config", write(root / "config.toml", FULL_PROFILE).string(), "--org", "Mine"});
  const ProfileResult r = apply_profile(o);
  EXPECT_TRUE(r.found);
  // examiner_from_login is false because the profile names an examiner.
  EXPECT_FALSE(r.examiner_from_login);
  EXPECT_EQ(o.org, "Mine");
  EXPECT_EQ(o.examiner, "Jane Smith");
  EXPECT_EQ(o.agency, "RCMP");
  EXPECT_EQ(o.classification, "SECRET");
  // The relative output in the profile is resolved against the folder that holds the profile.
  EXPECT_EQ(o.output, (root / "cases" / "out").string());
  EXPECT_TRUE(o.offline);
  EXPECT_EQ(*o.selectors, (home / "sel.txt").string());
  // The tags array from the profile is stored as one comma-joined string.
  EXPECT_EQ(*o.tags, "malware,phishing");
}

// The default path is HOME/.config/quarn/config.toml until XDG_CONFIG_HOME is set to an absolute
// path; then it becomes that folder's quarn/config.toml.
TEST_F(ProfileTest, DefaultPathFollowsXdgConfigHome) {
  write(home / ".config" / "quarn" / "config.toml", "examiner = \"From Home\"\n");
  CliOptions a = parsed({});
  EXPECT_EQ(apply_profile(a).path, home / ".config" / "quarn" / "config.toml");
  EXPECT_EQ(a.examiner, "From Home");

  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  write(root / "xdg" / "quarn" / "config.toml", "examiner = \"From Xdg\"\n");
  CliOptions b = parsed({});
  apply_profile(b);
  EXPECT_EQ(b.examiner, "From Xdg");

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  // A relative XDG_CONFIG_HOME falls back to the HOME-based path.
  EXPECT_EQ(default_profile_path(), home / ".config" / "quarn" / "config.toml");
}

TEST_F(ProfileTest, ExaminerFromLoginOnlyWhenNobodyNamesOne) {
  const fs::path with = write(root / "with.toml", "examiner = \"P\"\n");
  const fs::path without = write(root / "without.toml", "agency = \"X\"\n");
  // The examiner comes from the login only when neither the command line nor the profile names
  // one. The empty argument list uses the default path, which has no file here.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--config", without.string()}, true},
      {{"--config", without.string(), "-e", "E"}, false},
      {{"--config", with.string()}, false},
      {{}, true},
  };
  for (const auto& [args, from_login] : cases) {
    CliOptions o = parsed(args);
    EXPECT_EQ(apply_profile(o).examiner_from_login, from_login) << args.size();
  }
}

// A misspelled key and a table header are both unknown keys. Each gives a warning in file order,
// and the examiner keeps its default.
TEST_F(ProfileTest, UnknownKeysAreWarnedAboutNotFatal) {
  CliOptions o =
      parsed({"--config", write(root / "c.toml", "examinor = \"typo\"\n[signing]\nkey = \"k\"\n").string()});
  const ProfileResult r = apply_profile(o);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_NE(r.warnings[0].find("unknown key 'examinor' ignored"), std::string::npos);
  EXPECT_NE(r.warnings[1].find("unknown key 'signing' ignored"), std::string::npos);
  EXPECT_EQ(o.examiner, "jdoe");
}

TEST_F(ProfileTest, UnusableProfilesAreErrorsThatNameTheFile) {
  // Type errors name the key. Syntax errors, such as an unterminated string or a repeated key,
  // report the line number instead.
  const std::pair<std::string, std::string> cases[] = {
      {"offline = \"yes\"\n", "'offline' must be true or false"},
      {"examiner = 42\n", "'examiner' must be a string"},
      {"tags = [\"a\", 1]\n", "'tags' must be a string or an array of strings"},
      {"output = \"\"\n", "'output' must not be empty"},
      {"agency = \"RCMP\"\nexaminer = \"unterminated\n", "line 2"},
      {"agency = \"a\"\nagency = \"b\"\n", "line 2"},
  };
  // bad.toml is overwritten for each case, so each run reads only its own text.
  for (const auto& [text, message] : cases) {
    const fs::path file = write(root / "bad.toml", text);
    CliOptions o = parsed({"--config", file.string()});
    try {
      apply_profile(o);
      // Reached only when apply_profile returns without throwing.
      ADD_FAILURE() << text;
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A --config naming a file that does not exist is an error, unlike the default path, which may
  // be absent.
  CliOptions missing = parsed({"--config", (root / "nope.toml").string()});
  EXPECT_THROW(apply_profile(missing), ProfileError);
}

TEST_F(ProfileTest, ShowPrintsTomlWithEachOrigin) {
  // The agency value holds an escaped quote and \n.
  CliOptions o = parsed(
      {"--config", write(root / "c.toml", "agency = \"Quote \\\" and\\nline\"\n").string(), "-e", "E"});
  const std::string text = show_settings(apply_profile(o));
  // rfind at position 0 checks that the text starts with the profile header line.
  EXPECT_EQ(text.rfind("# Profile: " + (root / "c.toml").string() + "\n", 0), 0u) << text;
  // The value must be printed escaped again, followed by two spaces and then its origin comment.
  EXPECT_NE(text.find("agency = \"Quote \\\" and\\nline\"  "), std::string::npos) << text;
  EXPECT_NE(text.find("# profile\n"), std::string::npos) << text;
  EXPECT_NE(text.find("examiner = \"E\""), std::string::npos) << text;
  EXPECT_NE(text.find("# command line (--examiner)\n"), std::string::npos) << text;
  // A setting with no value is printed as a note instead of a key = value line.
  EXPECT_NE(text.find("# selectors is not set"), std::string::npos) << text;
}
