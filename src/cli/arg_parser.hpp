#pragma once
// The command-line parser. Written by hand because its conventions are the program's own:
// values as the next word or after "=", long options abbreviated to any unambiguous prefix,
// short options clustered ("-ih") or with an attached value ("-cX"), the subcommands
// verify/capture/serve taking every word after them, and every error reported as a usage
// summary plus "{prog}: error: {message}" with exit status 2.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::cli {

// Everything the command line can set. Defaults are filled in by the parser.
struct CliOptions {
  bool interactive = false;
  std::optional<std::string> case_number;  // --case
  std::optional<std::string> name;
  std::string examiner;
  std::string org;
  std::string agency;
  std::string description;
  std::string classification = "CONFIDENTIAL";
  std::vector<std::string> sources;  // every --source, in the order given
  std::string output;
  bool no_recursive = false;
  std::optional<std::string> client_logo;
  std::optional<std::string> selectors;
  std::optional<std::string> tags;
  std::optional<std::string> notes;
  bool extract_iocs = false;
  bool stix_output = false;
  bool takedown = false;
  bool offline = false;
  std::string color = "auto";  // --color: auto, always or never
  bool no_progress = false;
  bool json = false;
  std::optional<std::string> allow_list;  // --allow-list FILE
  bool no_default_allow_list = false;
  bool refang = false;
  std::optional<std::string> tlp;  // checked against the TLP levels after parsing

  std::string command;  // "", "verify", "capture", "serve" or "unseal"
  std::string package_path;
  std::optional<std::string> capture_output;
  std::optional<std::string> capture_examiner;
  int port = 8080;
  bool no_browser = false;
  // Largest upload the web interface accepts, in MiB (absent: the server's default).
  std::optional<int> max_upload_mb;

  // Collection controls of the batch run.
  std::vector<std::string> exclude;  // every --exclude glob, in the order given
  std::optional<std::uint64_t> max_file_size;
  bool dry_run = false;
  std::optional<std::uint64_t> scan_limit;  // absent: the packager's default
  std::optional<std::string> config;  // --config: the profile to read instead of the default one
  bool config_show = false;  // config --show

  // The long names of the top-level options the command line set ("--org"): a profile
  // gives defaults only for the others.
  std::set<std::string> given;

  // Sealing a package (batch, guided mode, serve): the signing key, its certificate and
  // chain, where the key's passphrase is read from, and the time-stamping authority.
  std::optional<std::string> sign_key;
  std::optional<std::string> sign_cert;
  std::optional<std::string> sign_chain;
  std::optional<std::string> sign_pass_file;
  std::optional<std::string> tsa_url;
  // verify: the members inside the ZIP too, and the trust anchors (`json` above: the result
  // as JSON).
  bool deep = false;
  std::optional<std::string> ca_file;
  std::optional<std::string> tsa_ca_file;

  // Package encryption: --encrypt (a password), --encrypt-to (recipients' certificates),
  // --password-file; and `unseal`'s --key, --cert and --out.
  bool encrypt = false;
  std::optional<std::string> password_file;
  std::vector<std::string> encrypt_to;
  std::optional<std::string> unseal_key;
  std::optional<std::string> unseal_cert;
  std::optional<std::string> unseal_out;
};

// A command-line error: `usage` is the usage summary of the (sub)parser that found it and
// `prog` its program name ("quarn" or "quarn verify").
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string prog_, std::string usage_, const std::string& message)
      : std::runtime_error(message), prog(std::move(prog_)), usage(std::move(usage_)) {}
  std::string prog;
  std::string usage;
  // The complete text for standard error: usage summary, then "{prog}: error: {message}".
  std::string report() const;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Version };
  Kind kind = Kind::Run;
  CliOptions options;
  std::string text;  // the help or version text to print (for Help and Version)
};

class ArgParser {
 public:
  // `login_name` fills the examiner default and its help text; `default_output` is the
  // already expanded default output folder.
  ArgParser(std::string prog, std::string login_name, std::string default_output);

  // Throws ParseError.
  ParseOutcome parse(const std::vector<std::string>& args) const;

  // An error found after parsing (such as a missing --case), in the same form.
  ParseError error(const std::string& message) const;

  std::string usage() const;
  std::string help() const;
  std::string usage(const std::string& command) const;
  std::string help(const std::string& command) const;

 private:
  std::string _prog;
  std::string _login;
  std::string _default_output;
};

}  // namespace quarn::cli
