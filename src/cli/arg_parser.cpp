/*
 * Parses the program's command line into CliOptions and renders usage and help text in argparse's
 * layout. Each call rebuilds a Level: either the top-level table of options or one subcommand's
 * table, where each Opt holds a setter callback. LevelParser walks the words against one Level. It
 * writes through the setters into a shared CliOptions and collects surplus words in a shared list.
 * ArgParser::parse runs the top-level parser until the first positional word, which must name a
 * subcommand, then hands every remaining word to that subcommand's parser. Errors leave as a
 * ParseError carrying the usage of the level that found them, while help or version ends parsing
 * at once.
 */
#include "cli/arg_parser.hpp"

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <functional>
#include <regex>

#include "base/byte_size.hpp"
#include "base/unicode.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

namespace {

// Flag, Help and Version take no value, while Value, Append and Int take one (see takes_value).
// Int options carry no setter: apply parses them and stores them by long name.
enum class Kind { Flag, Value, Append, Int, Help, Version };

// One option of a level. `set` receives the value (empty for flags) and may refuse it by throwing
// std::invalid_argument, which apply turns into a ParseError naming the option. `set` is empty for
// Help, Version and Int options, which apply handles without calling it.
struct Opt {
  std::string long_name;  // "--case"
  std::string short_name;  // "-c" or ""
  Kind kind;
  std::string metavar;
  std::string help;
  std::function<void(CliOptions&, const std::string&)> set;

  bool takes_value() const { return kind == Kind::Value || kind == Kind::Append || kind == Kind::Int; }
  // "-c/--case" as errors name an option.
  std::string display() const { return short_name.empty() ? long_name : short_name + "/" + long_name; }
};

// One level of parsing: the top-level parser or one subcommand's.
struct Level {
  std::string prog;
  bool top = false;  // the top level records which options were given
  std::vector<Opt> opts;
  // Every listed positional is required, because finish reports any left unfilled. Only the one
  // named package_path is stored.
  std::vector<std::pair<std::string, std::string>> positionals;  // name, help
};

// The order here is the order of the {…} choices in usage, of the help listing and of the
// invalid-choice message.
const std::vector<std::pair<std::string, std::string>> COMMANDS = {
    {"verify", "Verify evidence package integrity"},
    {"capture", "Interactive screen capture session"},
    {"serve", "Launch browser-based web UI"},
    {"config", "Show the settings in force and where each comes from"},
    {"unseal", "Decrypt, extract and check an encrypted package"},
};

// Stores true through a pointer to member and ignores the value, so naming a flag twice has the
// same effect as naming it once.
Opt flag(std::string l, std::string s, std::string help, bool CliOptions::*field) {
  return {std::move(l), std::move(s), Kind::Flag, "", std::move(help),
          [field](CliOptions& o, const std::string&) { o.*field = true; }};
}

// A single-value option stored in a plain string field. If it is given twice, the last value wins,
// and an explicit empty value ("--org=") is stored as it is.
Opt text(std::string l, std::string s, std::string metavar, std::string help, std::string CliOptions::*field) {
  return {std::move(l), std::move(s), Kind::Value, std::move(metavar), std::move(help),
          [field](CliOptions& o, const std::string& v) { o.*field = v; }};
}

// Like text, but for an optional field: it stays absent unless the option is given, so an unset
// option can be told apart from one set to an empty string.
Opt maybe(std::string l, std::string s, std::string metavar, std::string help,
          std::optional<std::string> CliOptions::*field) {
  return {std::move(l), std::move(s), Kind::Value, std::move(metavar), std::move(help),
          [field](CliOptions& o, const std::string& v) { o.*field = v; }};
}

// A size option ("50M", "1.5G", bytes without a unit); a value that is no size is refused.
Opt size(std::string l, std::string help, std::optional<std::uint64_t> CliOptions::*field) {
  return {std::move(l), "", Kind::Value, "SIZE", std::move(help), [field](CliOptions& o, const std::string& v) {
            // A refusal is thrown as std::invalid_argument so that apply re-raises it as "argument
            // --scan-limit: invalid size: …".
            const std::optional<std::uint64_t> bytes = base::parse_byte_size(v);
            if (!bytes)
              throw std::invalid_argument(fmt::format("invalid size: '{}' (a number of bytes, or with K, M, G or T)", v));
            o.*field = bytes;
          }};
}

// The sealing options, the same for a batch or guided run and for the web interface.
std::vector<Opt> seal_opts() {
  // Built fresh on each call, so top_level and the serve level each append their own copies. None
  // of these options has a short name.
  return {
      maybe("--sign-key", "", "KEY", "PEM key that signs the sidecar (detached CMS)",
            &CliOptions::sign_key),
      maybe("--sign-cert", "", "CERT", "PEM certificate of the signing key", &CliOptions::sign_cert),
      maybe("--sign-chain", "", "CHAIN", "PEM intermediate certificates for the signature",
            &CliOptions::sign_chain),
      maybe("--sign-pass-file", "", "FILE",
            "Key passphrase file (else QUARN_SIGN_PASSPHRASE)",
            &CliOptions::sign_pass_file),
      maybe("--tsa-url", "", "URL", "RFC 3161 time-stamping authority (http or https URL)", &CliOptions::tsa_url),
  };
}

// Help has no setter: apply returns ParseOutcome::Kind::Help before anything is recorded or
// consumed.
Opt help_opt() { return {"--help", "-h", Kind::Help, "", "show this help message and exit", {}}; }

// Rebuilt on every call, since usage, help and parse each make one. `login` only shapes the
// examiner's help text here; parse sets the examiner default itself.
Level top_level(const std::string& prog, const std::string& login) {
  Level lv{prog, true, {}, {}};
  lv.opts = {
      help_opt(),
      flag("--interactive", "-i", "Run in interactive mode with guided prompts", &CliOptions::interactive),
      {"--case", "-c", Kind::Value, "CASE", "Case number (required in CLI mode)",
       [](CliOptions& o, const std::string& v) {
         // An empty number would name the package "QUARN__{stamp}.zip" and file it under no case.
         if (base::strip(v).empty()) throw std::invalid_argument("the case number must not be empty");
         // The value is stored unstripped, and only an all-whitespace value is refused: "--case '
         // '" fails, while " 12 " is kept with its spaces.
         o.case_number = v;
       }},
      maybe("--name", "-n", "NAME", "Case name/title", &CliOptions::name),
      text("--examiner", "-e", "EXAMINER", fmt::format("Examiner name (default: {})", login), &CliOptions::examiner),
      text("--org", "", "ORG", "Organization (default: Halvane Security Inc.)", &CliOptions::org),
      text("--agency", "-a", "AGENCY", "Target law enforcement agency", &CliOptions::agency),
      text("--description", "-d", "DESCRIPTION", "Brief case description", &CliOptions::description),
      text("--classification", "", "CLASSIFICATION", "Classification level (default: CONFIDENTIAL)",
           &CliOptions::classification),
      {"--source", "-s", Kind::Append, "SOURCE", "Evidence source path (path:category). Can be repeated.",
       [](CliOptions& o, const std::string& v) { o.sources.push_back(v); }},
      text("--output", "-o", "OUTPUT", "Output directory (default: ~/QUARN_Output)", &CliOptions::output),
      flag("--no-recursive", "", "Do not recursively scan directories", &CliOptions::no_recursive),
      maybe("--client-logo", "", "CLIENT_LOGO", "Path to client logo for report header", &CliOptions::client_logo),
      maybe("--selectors", "", "SELECTORS", "File containing selectors (one per line)", &CliOptions::selectors),
      maybe("--tags", "", "TAGS", "Comma-separated tags to pre-create", &CliOptions::tags),
      maybe("--notes", "", "NOTES", "Case-level note", &CliOptions::notes),
      flag("--extract-iocs", "", "Enable IOC extraction", &CliOptions::extract_iocs),
      flag("--stix-output", "", "Generate STIX 2.1 bundle", &CliOptions::stix_output),
      flag("--takedown", "", "Generate takedown request template", &CliOptions::takedown),
      flag("--offline", "", "Skip Google Fonts CDN (for air-gapped environments)", &CliOptions::offline),
      text("--color", "", "WHEN", "Colours: auto, always or never (default: auto)", &CliOptions::color),
      flag("--no-progress", "", "Do not show the live progress line on a terminal", &CliOptions::no_progress),
      flag("--json", "", "Print the run's result as JSON; console lines to stderr", &CliOptions::json),
      maybe("--allow-list", "", "FILE", "Own addresses/domains never accused (one per line)",
            &CliOptions::allow_list),
      flag("--no-default-allow-list", "", "Accuse the well-known public DNS resolvers too",
           &CliOptions::no_default_allow_list),
      flag("--refang", "", "Also find defanged indicators (hxxp, [.], [at])", &CliOptions::refang),
      maybe("--tlp", "", "{clear,green,amber,amber+strict,red}",
            "TLP level for the STIX bundle, takedown and report", &CliOptions::tlp),
      flag("--encrypt", "", "Encrypt with AES-256; password prompted or from a file", &CliOptions::encrypt),
      maybe("--password-file", "", "FILE", "File holding the password (or QUARN_PACKAGE_PASSWORD)",
            &CliOptions::password_file),
      {"--encrypt-to", "", Kind::Append, "CERT", "Encrypt for a recipient's PEM certificate (repeatable)",
       [](CliOptions& o, const std::string& v) { o.encrypt_to.push_back(v); }},
      {"--version", "-v", Kind::Version, "", "show program's version number and exit", {}},
      {"--exclude", "", Kind::Append, "GLOB",
       "Skip files matching GLOB (relative path); repeatable",
       [](CliOptions& o, const std::string& v) { o.exclude.push_back(v); }},
      size("--max-file-size", "Skip (and record) files larger than SIZE, e.g. 2G", &CliOptions::max_file_size),
      flag("--dry-run", "", "List what would be collected; write nothing",
           &CliOptions::dry_run),
      size("--scan-limit", "Scan only files up to SIZE (default: 50M)", &CliOptions::scan_limit),
      maybe("--config", "", "FILE", "Profile file (default: ~/.config/quarn/config.toml)", &CliOptions::config),
  };
  // The sealing options are appended after --config, so they come last in usage and help.
  for (Opt& o : seal_opts()) lv.opts.push_back(std::move(o));
  return lv;
}

// The prog becomes "quarn verify"-style, so errors and usage at this level name the subcommand. A
// name outside these branches gets only --help; parse calls this only with names from COMMANDS.
Level command_level(const std::string& prog, const std::string& command) {
  Level lv{prog + " " + command, false, {help_opt()}, {}};
  if (command == "verify") {
    lv.positionals = {{"package_path", "Path to evidence package ZIP file"}};
    lv.opts.push_back(flag("--deep", "", "Also check each member against checksums.sha256",
                           &CliOptions::deep));
    lv.opts.push_back(flag("--json", "", "Print the whole result as one JSON document", &CliOptions::json));
    lv.opts.push_back(maybe("--ca-file", "", "CA_FILE", "PEM CA certificates the package's signer must chain to",
                            &CliOptions::ca_file));
    lv.opts.push_back(maybe("--tsa-ca-file", "", "TSA_CA_FILE",
                            "PEM CA certificates the TSA must chain to", &CliOptions::tsa_ca_file));
    lv.opts.push_back(maybe("--password-file", "", "FILE",
                            "With --deep: FILE's first line opens encrypted members",
                            &CliOptions::password_file));
    lv.opts.push_back(maybe("--key", "", "KEY", "With --deep: recipient's private key (PEM) for .key.p7m",
                            &CliOptions::unseal_key));
    lv.opts.push_back(maybe("--cert", "", "CERT", "Recipient's certificate (PEM), to pick its entry",
                            &CliOptions::unseal_cert));
  } else if (command == "capture") {
    lv.opts.push_back(maybe("--output", "", "OUTPUT", "Capture output directory (default: ~/QUARN_Captures)",
                            &CliOptions::capture_output));
    lv.opts.push_back(maybe("--examiner", "", "EXAMINER", "Examiner name", &CliOptions::capture_examiner));
  } else if (command == "serve") {
    // Kind::Int with no setter; apply parses the value and stores it in port.
    lv.opts.push_back({"--port", "", Kind::Int, "PORT", "Server port (default: 8080)", {}});
    lv.opts.push_back(flag("--no-browser", "", "Don't auto-open browser", &CliOptions::no_browser));
    lv.opts.push_back({"--max-upload-mb", "", Kind::Int, "MB",
                       "Largest accepted upload in MiB (default: 16384)", {}});
    // serve takes the same sealing options as the batch run, written into the same CliOptions
    // fields.
    for (Opt& o : seal_opts()) lv.opts.push_back(std::move(o));
  } else if (command == "config") {
    lv.opts.push_back(flag("--show", "", "Print each setting in force and where it came from", &CliOptions::config_show));
    // Writes the same field as the top-level --config, so the profile can be named on either side
    // of the subcommand.
    lv.opts.push_back(
        maybe("--config", "", "FILE", "Profile file (default: ~/.config/quarn/config.toml)", &CliOptions::config));
  } else if (command == "unseal") {
    lv.positionals = {{"package_path", "Path to the encrypted package ZIP file"}};
    lv.opts.push_back(maybe("--key", "", "KEY", "Recipient's private key (PEM) for the .key.p7m",
                            &CliOptions::unseal_key));
    lv.opts.push_back(maybe("--cert", "", "CERT", "Recipient's certificate (PEM), to pick its entry",
                            &CliOptions::unseal_cert));
    lv.opts.push_back(maybe("--out", "", "DIR", "Folder to extract into (required)", &CliOptions::unseal_out));
    lv.opts.push_back(maybe("--password-file", "", "FILE", "File whose first line is the password (without --key)",
                            &CliOptions::password_file));
  }
  return lv;
}

// Gives "{verify,capture,serve,config,unseal}", the brace spelling used in usage and help.
std::string choices_text() {
  std::string s = "{";
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) s += (i ? "," : "") + COMMANDS[i].first;
  return s + "}";
}

// The short name is preferred when there is one: "[-c CASE]", but "[--org ORG]" and "[--json]".
std::string opt_usage(const Opt& o) {
  std::string name = o.short_name.empty() ? o.long_name : o.short_name;
  if (o.takes_value()) name += " " + o.metavar;
  return "[" + name + "]";
}

// Fills lines greedily up to 80 columns, and continuation lines are indented to sit under the
// first part. With prog "quarn" the head "usage: quarn " is 13 wide, so a 10-character part at
// column 75 (75 + 1 + 10 = 86) moves to a new line starting at column 13.
std::string wrap_usage(const std::string& prog, const std::vector<std::string>& parts) {
  const std::string head = "usage: " + prog + " ";
  const std::string indent(head.size(), ' ');
  constexpr std::size_t WIDTH = 80;
  std::string out = head;
  std::size_t col = head.size();
  bool first = true;
  for (const std::string& p : parts) {
    // The first part on a line is never moved, so a single part wider than the line is still
    // printed on it.
    if (!first && col + 1 + p.size() > WIDTH) {
      out += "\n" + indent;
      col = indent.size();
      // Reset so the moved part gets no leading space.
      first = true;
    }
    if (!first) {
      out += " ";
      ++col;
    }
    out += p;
    col += p.size();
    first = false;
  }
  return out + "\n";
}

// Options come in table order, then positional names, then, at the top level, the subcommand
// choices followed by "..." because every later word belongs to the subcommand.
std::string level_usage(const Level& lv, bool with_commands) {
  std::vector<std::string> parts;
  for (const Opt& o : lv.opts) parts.push_back(opt_usage(o));
  for (const auto& p : lv.positionals) parts.push_back(p.first);
  if (with_commands) parts.push_back(choices_text() + " ...");
  return wrap_usage(lv.prog, parts);
}

// One help entry: the invocation in two columns with the text, as argparse lays it out.
std::string help_entry(const std::string& invocation, const std::string& text) {
  // An invocation that leaves at least two spaces before column 24 shares its line with the text;
  // a longer one puts the text on the next line at column 24. "  -c CASE, --case CASE" is 22 wide
  // (22 + 2 = 24), so it is padded by two spaces, while "  -e EXAMINER, --examiner EXAMINER" (34)
  // gets its own line.
  constexpr std::size_t HELP_COL = 24;
  std::string line = "  " + invocation;
  if (line.size() + 2 <= HELP_COL) {
    line.append(HELP_COL - line.size(), ' ');
    return line + text + "\n";
  }
  return line + "\n" + std::string(HELP_COL, ' ') + text + "\n";
}

// The metavar follows both names, as in "-c CASE, --case CASE"; flags show just their names.
std::string opt_invocation(const Opt& o) {
  std::string v = o.takes_value() ? " " + o.metavar : "";
  if (o.short_name.empty()) return o.long_name + v;
  return o.short_name + v + ", " + o.long_name + v;
}

std::string level_options_help(const Level& lv) {
  std::string s = "options:\n";
  for (const Opt& o : lv.opts) s += help_entry(opt_invocation(o), o.help);
  return s;
}

bool is_negative_number(const std::string& a) {
  // Matches "-5", "-.5" and "-1.25" but not "-" or "-1.". Such words are never options, so "--port
  // -1" reads -1 as the value.
  static const std::regex NUM(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(a, NUM);
}

// A word that would start an option (so it cannot be an option's value).
bool looks_like_option(const Level& lv, const std::string& a) {
  // A bare "-" and any word not starting with '-' count as values or positionals.
  if (a.size() < 2 || a[0] != '-') return false;
  if (is_negative_number(a)) return false;
  // "--name=Jane Doe" still counts as an option because its part before '=' begins --name. A word
  // like "-x y", which names no option, counts as a value, so it can follow an option that expects
  // one.
  if (a.find(' ') != std::string::npos) {
    // A word with a space is a value unless it names one of our options.
    std::string head = a.substr(0, a.find('='));
    for (const Opt& o : lv.opts) {
      if (o.long_name.rfind(head, 0) == 0 || o.short_name == head) return true;
    }
    return false;
  }
  return true;
}

// Accepts surrounding whitespace and one leading sign, then decimal digits only. " 42 " gives 42
// and "+7" gives 7, while "", "-", "4x" and "0x10" give nothing. The magnitude is checked after
// every digit, so anything past INT_MAX is refused before the long long could overflow; the
// accepted range is -INT_MAX to INT_MAX.
std::optional<int> parse_int(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string t = s.substr(b, e - b);
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(neg ? -v : v);
}

// Holds references to the level, its usage text, the options being filled and the shared surplus
// list, so all four must outlive it; parse keeps them as locals for the whole walk. Its own state
// is only _next_positional.
class LevelParser {
 public:
  LevelParser(const Level& lv, const std::string& usage, CliOptions& out, std::vector<std::string>& extras)
      : _lv(lv), _usage(usage), _out(out), _extras(extras) {}

  // The error carries this level's prog and usage, so a fault inside a subcommand shows that
  // subcommand's usage.
  [[noreturn]] void fail(const std::string& message) const { throw ParseError(_lv.prog, _usage, message); }

  // Handles the option word at args[i]; returns the index after the words it used, or an
  // outcome kind for help/version.
  std::optional<ParseOutcome::Kind> option(const std::vector<std::string>& args, std::size_t& i) {
    const std::string& a = args[i];
    // parse has already handled "--" itself and the words that are not options, so anything
    // without the "--" prefix takes the short path.
    if (a.rfind("--", 0) == 0) return long_option(args, i);
    return short_option(args, i);
  }

  // Fills the level's positionals in order. Words beyond them go to the shared extras, which parse
  // reports once the subcommand is done.
  void positional(const std::string& a) {
    if (_next_positional < _lv.positionals.size()) {
      if (_lv.positionals[_next_positional].first == "package_path") _out.package_path = a;
      ++_next_positional;
    } else {
      _extras.push_back(a);
    }
  }

  // Runs once after the subcommand's last word. With "verify" alone it fails with "the following
  // arguments are required: package_path".
  void finish() const {
    std::vector<std::string> missing;
    for (std::size_t k = _next_positional; k < _lv.positionals.size(); ++k) missing.push_back(_lv.positionals[k].first);
    if (!missing.empty()) {
      std::string names;
      for (std::size_t k = 0; k < missing.size(); ++k) names += (k ? ", " : "") + missing[k];
      fail("the following arguments are required: " + names);
    }
  }

 private:
  // Applies one resolved option and advances i past the words it used: one word for a flag or an
  // "=value" form, two when the value is the next word. For help and version it returns their kind
  // without moving i, and the caller stops there.
  std::optional<ParseOutcome::Kind> apply(const Opt& o, const std::optional<std::string>& explicit_value,
                                          const std::vector<std::string>& args, std::size_t& i) {
    if (o.kind == Kind::Help) return ParseOutcome::Kind::Help;
    if (o.kind == Kind::Version) return ParseOutcome::Kind::Version;
    // Recorded under the full long name even when typed as an abbreviation or a short name.
    if (_lv.top) _out.given.insert(o.long_name);
    if (!o.takes_value()) {
      // For example "--json=1" fails with "argument --json: ignored explicit argument '1'".
      if (explicit_value) fail(fmt::format("argument {}: ignored explicit argument '{}'", o.display(), *explicit_value));
      o.set(_out, "");
      ++i;
      return std::nullopt;
    }
    std::string value;
    if (explicit_value) {
      value = *explicit_value;
      ++i;
    } else {
      // The next word can't be the value when it is missing, looks like an option, or is "--". So
      // "--case -x" fails, while "--case=-x" is accepted.
      if (i + 1 >= args.size() || looks_like_option(_lv, args[i + 1]) || args[i + 1] == "--") {
        fail(fmt::format("argument {}: expected one argument", o.display()));
      }
      value = args[i + 1];
      i += 2;
    }
    // --max-upload-mb must be positive. The only other Int option, --port, stores any value
    // parse_int accepts, zero and negatives included.
    if (o.kind == Kind::Int) {
      auto n = parse_int(value);
      if (!n) fail(fmt::format("argument {}: invalid int value: '{}'", o.display(), value));
      if (o.long_name == "--max-upload-mb") {
        if (*n <= 0) fail(fmt::format("argument {}: must be a positive number of MiB", o.display()));
        _out.max_upload_mb = *n;
      } else {
        _out.port = *n;
      }
    } else {
      // --color is a plain text option, so its three choices are checked here before the setter
      // stores the value.
      if (o.long_name == "--color" && value != "auto" && value != "always" && value != "never")
        fail(fmt::format("argument {}: invalid choice: '{}' (choose from 'auto', 'always', 'never')", o.display(), value));
      // A setter refuses a value by throwing std::invalid_argument (an empty --case, a bad size).
      // The message comes back prefixed with the option's display name.
      try {
        o.set(_out, value);
      } catch (const std::invalid_argument& e) {
        fail(fmt::format("argument {}: {}", o.display(), e.what()));
      }
    }
    return std::nullopt;
  }

  // An exact long name wins before prefixes are tried: "--encrypt" picks --encrypt although
  // --encrypt-to also begins with it, while "--encr" is ambiguous between the two. Only the part
  // before the first '=' is matched; the rest is the explicit value.
  std::optional<ParseOutcome::Kind> long_option(const std::vector<std::string>& args, std::size_t& i) {
    const std::string& a = args[i];
    std::string name = a;
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    for (const Opt& o : _lv.opts) {
      if (o.long_name == name) return apply(o, value, args, i);
    }
    std::vector<const Opt*> matches;
    for (const Opt& o : _lv.opts) {
      if (o.long_name.rfind(name, 0) == 0) matches.push_back(&o);
    }
    if (matches.size() > 1) {
      std::string names;
      for (std::size_t k = 0; k < matches.size(); ++k) names += (k ? ", " : "") + matches[k]->long_name;
      fail(fmt::format("ambiguous option: {} could match {}", a, names));
    }
    if (matches.size() == 1) return apply(*matches[0], value, args, i);
    // unknown never returns, so control cannot reach the end of this function.
    unknown(name);
  }

  // An option no parser level knows. Said at once: read on, its value would be taken for a
  // subcommand or a stray word. The value after "=" is not repeated (it may be a secret).
  [[noreturn]] void unknown(const std::string& name) const {
    fail(fmt::format("unknown option: {} (see '{} --help' for the options)", name, _lv.prog));
  }

  // "-cX" and "-c=X" both give the value X. In a cluster such as "-ih", each flag letter but the
  // last is set here directly and the loop goes on with "-h". The last letter, or the first one
  // that takes a value, goes through apply, so "-ic X" sets --interactive and takes X as the case
  // number.
  std::optional<ParseOutcome::Kind> short_option(const std::vector<std::string>& args, std::size_t& i) {
    std::string a = args[i];
    // "-c=X" and "-cX" give the value X; "-ih" is two flags.
    while (true) {
      const Opt* found = nullptr;
      for (const Opt& o : _lv.opts) {
        // Short names are two characters, so comparing the first two suffices; if several matched,
        // the last would be kept.
        if (!o.short_name.empty() && a.compare(0, 2, o.short_name) == 0) found = &o;
      }
      // Only the two characters are named: "-zq" is reported as unknown option -z.
      if (!found) unknown(a.substr(0, 2));
      std::string rest = a.substr(2);
      if (found->takes_value()) {
        if (rest.empty()) return apply(*found, std::nullopt, args, i);
        if (rest[0] == '=') rest.erase(0, 1);
        return apply(*found, rest, args, i);
      }
      // A flag with "=", as in "-i=x", goes through apply so that the value is refused there.
      if (rest.empty() || rest[0] == '=') {
        return apply(*found, rest.empty() ? std::nullopt : std::optional<std::string>(rest.substr(1)), args, i);
      }
      // A help or version letter that is not last, as in "-hi", stops parsing there, and the
      // letters after it are not read.
      if (found->kind == Kind::Help) return ParseOutcome::Kind::Help;
      if (found->kind == Kind::Version) return ParseOutcome::Kind::Version;
      found->set(_out, "");
      a = "-" + rest;
    }
  }

  const Level& _lv;
  const std::string& _usage;
  CliOptions& _out;
  std::vector<std::string>& _extras;
  // Index of the next positional to fill; once past the end, words become extras.
  std::size_t _next_positional = 0;
};

std::string version_text() { return fmt::format("{} v{}\n", ui::TOOL_FULL_NAME, ui::VERSION); }

}  // namespace

// usage already ends in a newline (wrap_usage adds it), so the error line starts on a line of its
// own.
std::string ParseError::report() const { return usage + prog + ": error: " + what() + "\n"; }

ArgParser::ArgParser(std::string prog, std::string login_name, std::string default_output)
    : _prog(std::move(prog)), _login(std::move(login_name)), _default_output(std::move(default_output)) {}

// The top-level usage ends with the subcommand choices.
std::string ArgParser::usage() const { return level_usage(top_level(_prog, _login), true); }

// Subcommand usage lists no choices. A name outside COMMANDS shows only [-h].
std::string ArgParser::usage(const std::string& command) const {
  return level_usage(command_level(_prog, command), false);
}

// Laid out as usage, banner, subcommand list and options table, followed by exit statuses and
// examples that use the program name.
std::string ArgParser::help() const {
  const Level lv = top_level(_prog, _login);
  std::string s = usage();
  s += fmt::format("\n{} v{} - {}\n\n", ui::TOOL_FULL_NAME, ui::VERSION, ui::COMPANY);
  s += "positional arguments:\n";
  s += "  " + choices_text() + "\n";
  // The extra two spaces put each subcommand four columns in, under the choices line.
  for (const auto& [name, text] : COMMANDS) s += help_entry("  " + name, text);
  s += "\n" + level_options_help(lv);
  const std::string& p = _prog;
  s += "\nExit statuses:\n";
  s += "  0    complete package made (every source collected, copied and verified),\n";
  s += "       help or version shown, guided mode cancelled; verify: INTEGRITY VERIFIED\n";
  s += "       and every check asked for passed; unseal: every member extracted and\n";
  s += "       matched; --dry-run: the run would succeed\n";
  s += "  1    no package made (nothing could be packaged, or the output folder cannot\n";
  s += "       take it) or a fatal error; verify, unseal: any other result\n";
  s += "  2    command-line error\n";
  s += "  3    package made with errors: an item could not be collected, copied or\n";
  s += "       verified, a source was missing, or an error was recorded (listed), or\n";
  s += "       the timestamp asked for with --tsa-url is missing\n";
  s += "  130  interrupted with Ctrl+C; 143 by SIGTERM, 129 by SIGHUP (nothing is left)\n";
  s += "\nExamples:\n";
  s += "  # Interactive mode\n";
  s += "  " + p + " --interactive\n\n";
  s += "  # CLI mode\n";
  s += "  " + p + " --case \"2026-IR-001\" --name \"Investigation\" \\\n";
  s += "      --examiner \"Jane Smith\" --org \"Halvane Security\" \\\n";
  s += "      --agency \"OPP\" --source /path/to/evidence:logs --output ./output\n\n";
  s += "  # Verify existing package\n";
  s += "  " + p + " verify path/to/package.zip\n\n";
  s += "  # Screen capture session (screenshots + recordings)\n";
  s += "  " + p + " capture\n";
  s += "  " + p + " capture --examiner \"Jane Smith\" --output ./captures\n";
  return s;
}

// The description from COMMANDS appears only for a known name, and a positional section only for
// verify and unseal.
std::string ArgParser::help(const std::string& command) const {
  const Level lv = command_level(_prog, command);
  std::string s = usage(command);
  for (const auto& [name, text] : COMMANDS) {
    if (name == command) s += "\n" + text + "\n";
  }
  if (!lv.positionals.empty()) {
    s += "\npositional arguments:\n";
    for (const auto& [name, text] : lv.positionals) s += help_entry(name, text);
  }
  s += "\n" + level_options_help(lv);
  return s;
}

// Uses the top-level prog and usage, the same form as errors raised by the top-level parser.
ParseError ArgParser::error(const std::string& message) const { return ParseError(_prog, usage(), message); }

ParseOutcome ArgParser::parse(const std::vector<std::string>& args) const {
  ParseOutcome out;
  CliOptions& o = out.options;
  // Defaults are set before any word is read, so options overwrite them. Words are taken in order:
  // an error in an early word wins over a later --help, and --help stops before later words are
  // checked.
  o.examiner = _login;
  o.org = std::string(ui::COMPANY);
  o.output = _default_output;

  const Level top = top_level(_prog, _login);
  const std::string top_usage = usage();
  std::vector<std::string> extras;  // unrecognized words, reported by the top level
  LevelParser tp(top, top_usage, o, extras);

  std::size_t i = 0;
  bool only_positionals = false;
  while (i < args.size()) {
    const std::string& a = args[i];
    // After "--", the next word at this level is positional and so must be a subcommand. The
    // subcommand's loop starts without that state, so its options are still read.
    if (!only_positionals && a == "--") {
      only_positionals = true;
      ++i;
      continue;
    }
    // Top-level options are recognised only before the subcommand: "quarn verify x --case 1" fails
    // in verify's parser with unknown option --case.
    if (!only_positionals && looks_like_option(top, a)) {
      if (auto kind = tp.option(args, i)) {
        out.kind = *kind;
        // Returns the text together with the options read so far.
        out.text = *kind == ParseOutcome::Kind::Help ? help() : version_text();
        return out;
      }
      continue;
    }
    // The first positional word is the subcommand; it takes every word after it.
    bool known = false;
    for (const auto& c : COMMANDS) known = known || c.first == a;
    // Any first positional word, "-" included, must be a subcommand: "quarn foo" fails, listing
    // 'verify', 'capture', 'serve', 'config', 'unseal'.
    if (!known) {
      std::string choices;
      for (std::size_t k = 0; k < COMMANDS.size(); ++k) choices += (k ? ", '" : "'") + COMMANDS[k].first + "'";
      tp.fail(fmt::format("argument command: invalid choice: '{}' (choose from {})", a, choices));
    }
    o.command = a;
    const Level sub = command_level(_prog, a);
    const std::string sub_usage = usage(a);
    // Writes into the same CliOptions and extras as the top-level parser.
    LevelParser sp(sub, sub_usage, o, extras);
    std::size_t j = i + 1;
    bool sub_positionals = false;
    while (j < args.size()) {
      const std::string& b = args[j];
      if (!sub_positionals && b == "--") {
        sub_positionals = true;
        ++j;
        continue;
      }
      if (!sub_positionals && looks_like_option(sub, b)) {
        if (auto kind = sp.option(args, j)) {
          out.kind = *kind;
          // No subcommand level has a Version option, so the kind here is always Help.
          out.text = help(a);
          return out;
        }
        continue;
      }
      sp.positional(b);
      ++j;
    }
    // Required positionals are checked only after every word is read.
    sp.finish();
    // Ends the outer loop, since every word after the subcommand belonged to it.
    i = args.size();
  }
  // Surplus words are reported with the top-level usage, after the subcommand's own checks have
  // passed.
  if (!extras.empty()) {
    std::string words;
    for (std::size_t k = 0; k < extras.size(); ++k) words += (k ? " " : "") + extras[k];
    tp.fail("unrecognized arguments: " + words);
  }
  // With no words at all, the outcome is Run with an empty command and only the defaults.
  return out;
}

}  // namespace quarn::cli
