/*
 * Reads a TOML profile and fills each CliOptions field the command line left unset, recording for
 * every key where its value in force came from. A static table of ProfileKey rows pairs each TOML
 * key with its option name, a reader that checks the node's type and stores into one CliOptions
 * member, and a shower that renders that member back as TOML text; row() builds both from a member
 * pointer. apply_profile walks the table once in order, then walks the profile's own keys to warn
 * about any the table lacks. show_settings turns the recorded settings into commented TOML lines.
 */
#include "cli/profile.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "selectors/tlp.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

// A profile key: how its TOML value goes into the options, and how the value in force is shown.
struct ProfileKey {
  // The key as written in the profile and as reported in each Setting.
  std::string_view key;
  std::string_view option;  // the command-line option that wins over it
  // Throws std::invalid_argument with what the key expects.
  std::function<void(CliOptions&, const toml::node&, const fs::path& profile_dir)> take;
  // The value in force in TOML form, or nothing when it is not set.
  std::function<std::optional<std::string>(const CliOptions&)> show;
};

// A TOML basic string: JSON's escapes are TOML's, apart from DEL, which TOML wants escaped too.
std::string toml_string(std::string_view s) {
  std::string quoted = base::json_quote(s, base::JsonChars::Utf8);
  for (std::size_t at; (at = quoted.find('\x7f')) != std::string::npos;) quoted.replace(at, 1, "\\u007F");
  return quoted;
}

// The overload is picked by the member's type in row()'s show lambda; a plain string is always
// shown, so an empty one appears as "" rather than as not set.
std::optional<std::string> shown(const std::string& v) {
  return toml_string(v);
}
std::optional<std::string> shown(const std::optional<std::string>& v) {
  return v ? std::optional(toml_string(*v)) : std::nullopt;
}
// A flag always has a value, so its key is never listed as not set.
std::optional<std::string> shown(bool v) {
  return v ? "true" : "false";
}
// An empty list counts as not set. The separator goes in only once out holds more than "[", e.g.
// {"a", "b"} gives ["a", "b"].
std::optional<std::string> shown(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  std::string out = "[";
  for (const std::string& item : v) out += (out.size() > 1 ? ", " : "") + toml_string(item);
  return out + "]";
}

// The unused folder parameter gives every reader one signature, so row() can call any of them as
// read(n, dir).
std::string read_text(const toml::node& n, const fs::path&) {
  if (const auto* s = n.as_string()) return s->get();
  throw std::invalid_argument("must be a string");
}

// A path: "~" is the user's home, and a relative path is taken from the profile's folder (the
// profile does not know the working directory it will be used from).
std::string read_path(const toml::node& n, const fs::path& dir) {
  const std::string text = read_text(n, dir);
  if (text.empty()) throw std::invalid_argument("must not be empty");
  // For a profile in /home/x/.config/quarn, "cases/../out" becomes /home/x/.config/quarn/out once
  // joined and normalized; an absolute path is only normalized.
  const fs::path p = base::expand_user(text);
  return (p.is_absolute() ? p : dir / p).lexically_normal().string();
}

bool read_flag(const toml::node& n, const fs::path&) {
  if (const auto* b = n.as_boolean()) return b->get();
  throw std::invalid_argument("must be true or false");
}

std::vector<std::string> read_texts(const toml::node& n, const fs::path& dir) {
  // A single string is read as a one-item list, so encrypt_to = "a.pem" and ["a.pem"] give the
  // same result.
  if (n.is_string()) return {read_text(n, dir)};
  const auto* array = n.as_array();
  if (array == nullptr) throw std::invalid_argument("must be a string or an array of strings");
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    if (!item.is_string()) throw std::invalid_argument("must be a string or an array of strings");
    out.push_back(read_text(item, dir));
  }
  return out;
}

// The tags as --tags takes them: one comma-separated text.
std::string read_tags(const toml::node& n, const fs::path& dir) {
  std::string out;
  // ["a", "b"] gives "a,b", a lone string passes through unchanged, and an empty array gives "".
  for (const std::string& t : read_texts(n, dir)) out += (out.empty() ? "" : ",") + t;
  return out;
}

std::vector<std::string> read_paths(const toml::node& n, const fs::path& dir) {
  std::vector<std::string> out;
  // Each item is wrapped back into a TOML string node so read_path's checks, "~" and the profile
  // folder apply to it one by one.
  for (const std::string& text : read_texts(n, dir)) out.push_back(read_path(toml::value<std::string>(text), dir));
  return out;
}

std::string read_tlp(const toml::node& n, const fs::path& dir) {
  std::string level = read_text(n, dir);
  // find_tlp only decides whether the level is accepted; the text stored is the profile's own.
  if (!selectors::find_tlp(level))
    throw std::invalid_argument("must be one of \"clear\", \"green\", \"amber\", \"amber+strict\", \"red\"");
  return level;
}

template <typename Field, typename Read>
ProfileKey row(std::string_view key, std::string_view option, Field CliOptions::*field, Read read) {
  // The take lambda assigns the reader's result through the member pointer; the show lambda
  // resolves shown() by the member's type, so a field type without a matching overload does not
  // compile.
  return {key, option,
          [field, read](CliOptions& o, const toml::node& n, const fs::path& dir) { o.*field = read(n, dir); },
          [field](const CliOptions& o) { return shown(o.*field); }};
}

// Every key a profile may hold, in the order `config --show` lists them.
const std::vector<ProfileKey>& profile_keys() {
  // Built on first call and shared by both loops in apply_profile.
  static const std::vector<ProfileKey> KEYS = {
      row("organization", "--org", &CliOptions::org, read_text),
      row("examiner", "--examiner", &CliOptions::examiner, read_text),
      row("agency", "--agency", &CliOptions::agency, read_text),
      row("classification", "--classification", &CliOptions::classification, read_text),
      row("output", "--output", &CliOptions::output, read_path),
      row("offline", "--offline", &CliOptions::offline, read_flag),
      row("selectors", "--selectors", &CliOptions::selectors, read_path),
      row("tags", "--tags", &CliOptions::tags, read_tags),
      row("allow_list", "--allow-list", &CliOptions::allow_list, read_path),
      row("no_default_allow_list", "--no-default-allow-list", &CliOptions::no_default_allow_list, read_flag),
      row("refang", "--refang", &CliOptions::refang, read_flag),
      row("tlp", "--tlp", &CliOptions::tlp, read_tlp),
      row("sign_key", "--sign-key", &CliOptions::sign_key, read_path),
      row("sign_cert", "--sign-cert", &CliOptions::sign_cert, read_path),
      row("sign_chain", "--sign-chain", &CliOptions::sign_chain, read_path),
      row("sign_pass_file", "--sign-pass-file", &CliOptions::sign_pass_file, read_path),
      row("tsa_url", "--tsa-url", &CliOptions::tsa_url, read_text),
      row("encrypt_to", "--encrypt-to", &CliOptions::encrypt_to, read_paths),
      row("password_file", "--password-file", &CliOptions::password_file, read_path),
  };
  return KEYS;
}

// A missing file is an error only when required; a failed existence check counts as missing. A
// TOML syntax error becomes ProfileError with its line and column.
std::optional<toml::table> load(const fs::path& path, bool required) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (required) throw ProfileError(fmt::format("profile {} does not exist", path.string()));
    return std::nullopt;
  }
  try {
    return toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw ProfileError(fmt::format("profile {}, line {}, column {}: {}", path.string(), where.line,
                                   where.column, e.description()));
  }
}

}  // namespace

fs::path default_profile_path() {
  // The XDG base directory rule: a relative $XDG_CONFIG_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    return fs::path(xdg) / "quarn" / "config.toml";
  // Also used when XDG_CONFIG_HOME is unset, empty or relative.
  return fs::path(base::home_dir()) / ".config" / "quarn" / "config.toml";
}

ProfileResult apply_profile(CliOptions& options) {
  ProfileResult result;
  // An explicit --config path is made absolute so that its parent folder can anchor the profile's
  // relative paths; only that path must exist.
  result.path =
      options.config ? base::absolute_path(base::expand_user(*options.config)) : default_profile_path();
  const std::optional<toml::table> table = load(result.path, options.config.has_value());
  result.found = table.has_value();
  const fs::path dir = result.path.parent_path();
  for (const ProfileKey& k : profile_keys()) {
    std::string origin = "default";
    // A key whose option was given is never read from the profile, so a wrongly typed value for it
    // there goes unchecked.
    if (options.given.count(std::string(k.option)) != 0) {
      origin = fmt::format("command line ({})", k.option);
    } else if (const toml::node* n = table ? table->get(k.key) : nullptr) {
      try {
        k.take(options, *n, dir);
      } catch (const std::invalid_argument& e) {
        throw ProfileError(fmt::format("profile {}: '{}' {}", result.path.string(), k.key, e.what()));
      }
      origin = "profile";
    } else if (k.key == "examiner") {
      origin = "default: the login name";
      result.examiner_from_login = true;
    }
    // Shown after any take, so the value is whatever is now in options, whichever source set it;
    // "" marks it as not set.
    result.settings.push_back({std::string(k.key), k.show(options).value_or(""), origin});
  }
  if (table) {
    // Only top-level keys are compared, so a TOML table such as [sign] is reported as one unknown
    // key.
    for (const auto& [key, node] : *table) {
      bool known = false;
      for (const ProfileKey& k : profile_keys()) known = known || k.key == key.str();
      if (!known)
        result.warnings.push_back(
            fmt::format("Profile {}: unknown key '{}' ignored", result.path.string(), key.str()));
    }
  }
  return result;
}

std::string show_settings(const ProfileResult& result) {
  std::string out =
      fmt::format("# Profile: {}{}\n", result.path.string(), result.found ? "" : " (not found)");
  for (const Setting& s : result.settings) {
    // Unset keys become TOML comments, and {:<40} only pads, so a longer line pushes its origin
    // comment right, e.g. "offline = true" padded to 40 columns, then "# profile".
    const std::string line = s.value.empty() ? "# " + s.key + " is not set" : s.key + " = " + s.value;
    out += fmt::format("{:<40} # {}\n", line, s.origin);
  }
  return out;
}

}  // namespace quarn::cli
