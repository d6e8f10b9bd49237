#pragma once
// Profiles: a TOML file of defaults for the options an examiner would otherwise type on every
// run (organization, examiner, agency, ...). Read from --config FILE or, without it, from
// $XDG_CONFIG_HOME/quarn/config.toml (~/.config/quarn/config.toml). An option given on the
// command line wins over the profile, and the profile over the built-in default. Each key is
// one row of a table in profile.cpp that names its command-line option and its field in
// CliOptions.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/arg_parser.hpp"

namespace quarn::cli {

// A profile that cannot be used: unreadable, not TOML, or a value of the wrong type. The
// message names the file (and the line, for a syntax error).
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One setting in force: its key, its value in TOML form ("" when not set) and where it came
// from ("command line (--org)", "profile", "default").
struct Setting {
  std::string key;
  std::string value;
  std::string origin;
};

struct ProfileResult {
  std::filesystem::path path;
  bool found = false;
  std::vector<Setting> settings;  // in the table's order
  // Keys the profile holds that no row reads (a misspelt key must not pass unseen).
  std::vector<std::string> warnings;
  // Neither the command line nor the profile named the examiner: the login name stands in.
  bool examiner_from_login = false;
};

// The profile read when --config is not given.
std::filesystem::path default_profile_path();

// Fills every option the command line did not give (see CliOptions::given) from the profile:
// the file --config names, which must exist, or the default one, which may be absent.
// Relative paths and "~" in the profile's path values are taken from the profile's folder
// and the user's home. Throws ProfileError.
ProfileResult apply_profile(CliOptions& options);

// What `config --show` prints: the profile's path, then one line per key with its value in
// force and where it came from. The lines are TOML, so the text can start a profile.
std::string show_settings(const ProfileResult& result);

}  // namespace quarn::cli
