#pragma once
// The command-line parser. Written by hand because its conventions are the program's own:
// values as the next word or after "=", long options abbreviated to any unambiguous prefix,
// short options clustered ("-ih") or with an attached value ("-cX"), the subcommands
// verify/capture/serve taking every word after them, and every error reported as a usage
// summary plus "{prog}: error: {message}" with exit status 2.
#include <optional>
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

  std::string command;  // "", "verify", "capture", "serve" or "unseal"
  std::string package_path;
  std::optional<std::string> capture_output;
  std::optional<std::string> capture_examiner;
  int port = 8080;
  bool no_browser = false;
  // Largest upload the web interface accepts, in MiB (absent: the server's default).
  std::optional<int> max_upload_mb;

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
