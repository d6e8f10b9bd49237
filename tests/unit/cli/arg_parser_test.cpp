/*
 * Tests `ArgParser`, which turns a command-line vector into a `ParseOutcome` of kind `Run` with
 * `CliOptions`, or of kind `Help` or `Version` with text, and throws `ParseError` for bad input.
 * Options may be typed short, long, as `--opt=value`, with a short option's value attached, or as
 * any unambiguous prefix of a long name. A subcommand (`verify`, `capture`, `serve`, `config`,
 * `unseal`) has its own option set and error prefix. The parser also records which top-level
 * options were given, under their full names.
 */
#include "cli/arg_parser.hpp"

#include <gtest/gtest.h>

using namespace quarn::cli;

namespace {

// Built once and shared by all tests; the arguments are the program name, the default examiner and
// the default output folder, which the defaults test below reads back.
const ArgParser& parser() {
  static const ArgParser p("quarn", "jdoe", "/home/jdoe/QUARN_Output");
  return p;
}

// Uses `EXPECT`, not `ASSERT`, so a non-`Run` outcome is reported while the options are still
// returned.
CliOptions parse(std::vector<std::string> args) {
  ParseOutcome out = parser().parse(args);
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Run);
  return out.options;
}

// Gives the `ParseError` message, or a sentinel when parsing does not throw, which includes `Help`
// and `Version` outcomes.
std::string error_of(std::vector<std::string> args) {
  try {
    parser().parse(args);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(ArgParser, DefaultsWithoutArguments) {
  // With no arguments, only the examiner and output come from the constructor; the org and
  // classification have fixed defaults.
  CliOptions o = parse({});
  EXPECT_FALSE(o.interactive);
  EXPECT_FALSE(o.case_number);
  EXPECT_EQ(o.examiner, "jdoe");
  EXPECT_EQ(o.org, "Halvane Security Inc.");
  EXPECT_EQ(o.classification, "CONFIDENTIAL");
  EXPECT_EQ(o.output, "/home/jdoe/QUARN_Output");
  EXPECT_EQ(o.agency, "");
  EXPECT_TRUE(o.command.empty());
}

TEST(ArgParser, ValueFormsShortLongEqualsAndPrefixes) {
  // Traced forms: `-aAG` attaches the value, `-d=D` drops the `=`, `--org=O=P` splits at the first
  // `=`, `-ofolder` attaches, and `--so`, `--sel`, `--ext` and `--off` are prefixes; repeated
  // `-s`/`--source` values collect in order.
  CliOptions o = parse({"-c", "C1", "--name=N", "--exam", "E", "--org=O=P", "-aAG", "-d=D", "--classif", "SECRET",
                        "-s", "a:logs", "--source=b", "--so", "c", "-ofolder", "--no-r", "--client=logo.png",
                        "--sel", "s.txt", "--tags", "x,y", "--note", "n", "--ext", "--stix", "--take", "--off", "-i"});
  EXPECT_EQ(*o.case_number, "C1");
  EXPECT_EQ(*o.name, "N");
  EXPECT_EQ(o.examiner, "E");
  EXPECT_EQ(o.org, "O=P");
  EXPECT_EQ(o.agency, "AG");
  EXPECT_EQ(o.description, "D");
  EXPECT_EQ(o.classification, "SECRET");
  EXPECT_EQ(o.sources, (std::vector<std::string>{"a:logs", "b", "c"}));
  EXPECT_EQ(o.output, "folder");
  EXPECT_TRUE(o.no_recursive);
  EXPECT_EQ(*o.client_logo, "logo.png");
  EXPECT_EQ(*o.selectors, "s.txt");
  EXPECT_EQ(*o.tags, "x,y");
  EXPECT_EQ(*o.notes, "n");
  EXPECT_TRUE(o.extract_iocs && o.stix_output && o.takedown && o.offline && o.interactive);
}

TEST(ArgParser, ValuesThatLookLikeNumbersOrHoldSpacesAreValues) {
  // A value after an option is taken as given, even when it starts with `-` or is empty.
  CliOptions o = parse({"--case", "-5", "--notes", "- check the logs", "--name", ""});
  EXPECT_EQ(*o.case_number, "-5");
  EXPECT_EQ(*o.notes, "- check the logs");
  EXPECT_EQ(*o.name, "");
}

TEST(ArgParser, ClusteredShortFlags) {
  // The cluster reads as `-i` then `-h`, and help wins over running.
  ParseOutcome out = parser().parse({"-ih"});
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Help);
}

TEST(ArgParser, Errors) {
  // The messages list every long option that starts with the prefix, in the parser's own order.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--n", "x"}, "ambiguous option: --n could match --name, --no-recursive, --notes, --no-progress, --no-default-allow-list"},
      {{"--no=1"}, "ambiguous option: --no=1 could match --no-recursive, --notes, --no-progress, --no-default-allow-list"},
      {{"--case"}, "argument -c/--case: expected one argument"},
      {{"--case", "--name", "x"}, "argument -c/--case: expected one argument"},
      {{"-s"}, "argument -s/--source: expected one argument"},
      {{"--offline=yes"}, "argument --offline: ignored explicit argument 'yes'"},
      // An unknown option is named at once, so its value is never taken for a subcommand.
      {{"--bogus"}, "unknown option: --bogus (see 'quarn --help' for the options)"},
      {{"--signing-key", "/path/key.pem", "-c", "1"}, "unknown option: --signing-key (see 'quarn --help' for the options)"},
      {{"--signing-key=secret", "-c", "1"}, "unknown option: --signing-key (see 'quarn --help' for the options)"},
      {{"-x", "--case", "1", "extra"}, "unknown option: -x (see 'quarn --help' for the options)"},
      {{"-ix"}, "unknown option: -x (see 'quarn --help' for the options)"},
      {{"--case", "1", "extra"},
       "argument command: invalid choice: 'extra' (choose from 'verify', 'capture', 'serve', 'config', 'unseal')"},
      {{"verify"}, "the following arguments are required: package_path"},
      {{"verify", "a.zip", "b.zip"}, "unrecognized arguments: b.zip"},
      {{"verify", "a.zip", "--case", "x"}, "unknown option: --case (see 'quarn verify --help' for the options)"},
      {{"--case", ""}, "argument -c/--case: the case number must not be empty"},
      {{"-c", " \t"}, "argument -c/--case: the case number must not be empty"},
      {{"--case="}, "argument -c/--case: the case number must not be empty"},
      {{"--max-file-size", "lots"}, "argument --max-file-size: invalid size: 'lots' (a number of bytes, or with K, M, G or T)"},
      {{"--scan-limit=-1M"}, "argument --scan-limit: invalid size: '-1M' (a number of bytes, or with K, M, G or T)"},
      {{"--exclude"}, "argument --exclude: expected one argument"},
      {{"--dry-run=yes"}, "argument --dry-run: ignored explicit argument 'yes'"},
      {{"serve", "--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"serve", "--port=8o8o"}, "argument --port: invalid int value: '8o8o'"},
      {{"serve", "--port"}, "argument --port: expected one argument"},
      {{"capture", "--output"}, "argument --output: expected one argument"},
  };
  for (const auto& [args, message] : cases) {
    std::string joined;
    // The joined arguments name the failing case.
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(error_of(args), message) << joined;
  }
}

TEST(ArgParser, CollectionControlsAndProfileOptions) {
  // `--exc` is a prefix of `--exclude`, and repeated excludes collect in order.
  CliOptions o = parse({"--exclude", "*.tmp", "--exc=cache/*", "--max-file-size", "2G", "--scan-limit=100M", "--dry",
                        "--config", "p.toml"});
  EXPECT_EQ(o.exclude, (std::vector<std::string>{"*.tmp", "cache/*"}));
  // Size suffixes are binary multiples: 2G is 2 << 30 bytes and 100M is 100 << 20.
  EXPECT_EQ(o.max_file_size, std::uint64_t{2} << 30);
  EXPECT_EQ(o.scan_limit, std::uint64_t{100} << 20);
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(*o.config, "p.toml");
  CliOptions none = parse({});
  EXPECT_TRUE(none.exclude.empty() && !none.max_file_size && !none.scan_limit && !none.dry_run && !none.config);

  CliOptions c = parse({"--config", "q.toml", "config", "--show"});
  EXPECT_EQ(c.command, "config");
  EXPECT_TRUE(c.config_show);
  EXPECT_EQ(*parse({"config", "--config", "r.toml"}).config, "r.toml");
}

// A profile fills only what the command line left out, so the parser must say what it set,
// under the option's full name whatever form it was typed in.
TEST(ArgParser, RecordsTheTopLevelOptionsGiven) {
  CliOptions o = parse({"--exam", "E", "--org=O", "-aX", "--off", "-s", "a", "capture", "--output", "caps"});
  // The set stores full names whatever form was typed: `--exam`, `-aX` and `--off` appear as
  // `--examiner`, `--agency` and `--offline`, and `capture --output` does not add the top-level
  // `--output`.
  EXPECT_EQ(o.given, (std::set<std::string>{"--examiner", "--org", "--agency", "--offline", "--source"}));
  // An option left at its default is not recorded.
  EXPECT_TRUE(parse({"-c", "1", "-s", "x"}).given.count("--output") == 0);
}

TEST(ArgParser, SubcommandErrorsNameTheSubcommandProgram) {
  try {
    parser().parse({"serve", "--port", "x"});
    FAIL();
  } catch (const ParseError& e) {
    // `prog` names the subcommand, and `report()` starts with that usage line and then carries a
    // `prog: error: message` line.
    EXPECT_EQ(e.prog, "quarn serve");
    EXPECT_EQ(e.report().rfind("usage: quarn serve", 0), 0u);
    EXPECT_NE(e.report().find("\nquarn serve: error: argument --port: invalid int value: 'x'\n"), std::string::npos);
  }
}

TEST(ArgParser, Subcommands) {
  // Top-level options before the subcommand are still parsed.
  CliOptions v = parse({"--case", "ignored", "verify", "pkg.zip"});
  EXPECT_EQ(v.command, "verify");
  EXPECT_EQ(v.package_path, "pkg.zip");

  CliOptions c = parse({"capture", "--out=caps", "--exam", "Jane"});
  EXPECT_EQ(c.command, "capture");
  // `capture`'s own `--output` and `--examiner` fill the `capture_*` fields.
  EXPECT_EQ(*c.capture_output, "caps");
  EXPECT_EQ(*c.capture_examiner, "Jane");
  EXPECT_EQ(c.output, "/home/jdoe/QUARN_Output");  // the top-level option is untouched

  // The spaces around 9090 are accepted, and `--no` is unambiguous here because `serve`'s options
  // differ from the top-level ones, where `--no` is an error.
  CliOptions s = parse({"serve", "--p", " 9090 ", "--no"});
  EXPECT_EQ(s.port, 9090);
  EXPECT_TRUE(s.no_browser);
  EXPECT_EQ(parse({"serve"}).port, 8080);
  // `--` ends option parsing, so `-odd.zip` is taken as the package path.
  EXPECT_EQ(parse({"verify", "--", "-odd.zip"}).package_path, "-odd.zip");
}

TEST(ArgParser, IndicatorScopeOptions) {
  CliOptions none = parse({"--case", "C", "--source", "x"});
  // These scope options stay unset when they are not given.
  EXPECT_FALSE(none.allow_list);
  EXPECT_FALSE(none.no_default_allow_list);
  EXPECT_FALSE(none.refang);
  EXPECT_FALSE(none.tlp);
  CliOptions all = parse({"--case", "C", "--source", "x", "--allow-list=ours.txt", "--no-default", "--refang",
                          "--tlp", "amber+strict"});
  EXPECT_EQ(all.allow_list, "ours.txt");
  EXPECT_TRUE(all.no_default_allow_list);
  EXPECT_TRUE(all.refang);
  EXPECT_EQ(all.tlp, "amber+strict");
}

TEST(ArgParser, HelpAndVersion) {
  // `--vers` is a prefix of `--version`, and `-v` is its short form.
  ParseOutcome v = parser().parse({"--vers"});
  EXPECT_EQ(v.kind, ParseOutcome::Kind::Version);
  EXPECT_EQ(v.text, "QUARN Digital Evidence Packaging Tool v2.0.0\n");
  EXPECT_EQ(parser().parse({"-v"}).kind, ParseOutcome::Kind::Version);

  // `--help` ends parsing before the later unknown `--bogus` is reached, so the outcome is help,
  // not an error.
  ParseOutcome h = parser().parse({"--case", "x", "--help", "--bogus"});
  ASSERT_EQ(h.kind, ParseOutcome::Kind::Help);
  const std::string& t = h.text;
  EXPECT_EQ(t.rfind("usage: quarn ", 0), 0u);
  for (const char* needle :
       {"\nQUARN Digital Evidence Packaging Tool v2.0.0 - Halvane Security Inc.\n",
        "Examiner name (default: jdoe)", "Output directory (default: ~/QUARN_Output)",
        "Evidence source path (path:category). Can be repeated.", "Verify evidence package integrity",
        "Launch browser-based web UI", "Skip Google Fonts CDN (for air-gapped environments)",
        "\nExit statuses:\n  0    complete package made", "\n  2    command-line error\n",
        "\n  3    package made with errors", "\n  130  interrupted with Ctrl+C; 143 by SIGTERM, 129 by SIGHUP",
        "\nExamples:\n  # Interactive mode\n  quarn --interactive\n\n  # CLI mode\n"
        "  quarn --case \"2026-IR-001\" --name \"Investigation\" \\\n"
        "      --examiner \"Jane Smith\" --org \"Halvane Security\" \\\n"
        "      --agency \"OPP\" --source /path/to/evidence:logs --output ./output\n\n"
        "  # Verify existing package\n  quarn verify path/to/package.zip\n\n"
        "  # Screen capture session (screenshots + recordings)\n  quarn capture\n"
        "  quarn capture --examiner \"Jane Smith\" --output ./captures\n"}) {
    EXPECT_NE(t.find(needle), std::string::npos) << needle;
  }
  // Measures each newline-terminated line of the help text against 80 columns; `start` moves past
  // each `\n`.
  for (std::size_t start = 0, end; (end = t.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << t.substr(start, end - start);
  }

  // A subcommand's `-h` gives that subcommand's help text.
  ParseOutcome sh = parser().parse({"serve", "-h"});
  ASSERT_EQ(sh.kind, ParseOutcome::Kind::Help);
  EXPECT_NE(sh.text.find("Server port (default: 8080)"), std::string::npos);
  EXPECT_NE(sh.text.find("Don't auto-open browser"), std::string::npos);
}

TEST(ArgParser, ConsoleOptions) {
  CliOptions d = parse({});
  EXPECT_EQ(d.color, "auto");
  EXPECT_FALSE(d.no_progress);
  EXPECT_FALSE(d.json);
  const std::pair<std::vector<std::string>, std::string> colors[] = {
      {{"--color", "never"}, "never"}, {{"--color=always"}, "always"}, {{"--col", "auto"}, "auto"}};
  for (const auto& [args, value] : colors) EXPECT_EQ(parse(args).color, value) << args[0];
  // `--no-p` and `--js` are prefixes of `--no-progress` and `--json`.
  CliOptions o = parse({"--no-p", "--js"});
  EXPECT_TRUE(o.no_progress);
  EXPECT_TRUE(o.json);
  // Choices match exactly: `Never` differs only in case and is still rejected, as is the empty
  // string.
  for (const std::string bad : {"sometimes", "", "Never"})
    EXPECT_EQ(error_of({"--color=" + bad}),
              "argument --color: invalid choice: '" + bad + "' (choose from 'auto', 'always', 'never')");
  EXPECT_EQ(error_of({"--color"}), "argument --color: expected one argument");
  EXPECT_EQ(error_of({"--json=yes"}), "argument --json: ignored explicit argument 'yes'");
}
