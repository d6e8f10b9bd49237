/*
 * Runs an interactive capture prompt. run_capture_console installs the interrupt handler, creates
 * the output folder and starts a CaptureSession. The session's run loop reads lines through
 * LineReader, splits off the command word and dispatches to handlers that all work on one
 * CaptureEngine. The session holds at most one active recording id in _active: record refuses a
 * second one, stop and finish clear it, and stop_on_exit stops it when an exception leaves the
 * loop. LineReader keeps bytes read past a newline for the following prompts, and a normal exit
 * from the loop prints a summary with a packaging hint.
 */
#include "cli/capture_console.hpp"

// The interactive capture session: a command prompt over one CaptureEngine. End of input or
// Ctrl+C at the command prompt finishes the session with its summary; at a nested prompt they
// end the program through the top-level guard (an active recording is stopped first, so no
// recorder is left running behind the program).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "base/unicode.hpp"
#include "capture/capture_engine.hpp"
#include "ui/console.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using capture::CaptureEngine;
using capture::CaptureError;
using ui::Colors;

// The name the program was started under, as the usage line shows it.
std::string program_name() {
  // program_invocation_short_name is the GNU C library's basename of argv[0]; a null or empty
  // value falls back to "quarn".
  const char* name = program_invocation_short_name;
  return name && *name ? name : "quarn";
}

// Standard input ended while a line was expected.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("EOF when reading a line") {}
};

// Line reader over file descriptor 0. A keyboard interrupt during the read raises
// quarn::Interrupted; end of input with no pending text raises EndOfInput.
class LineReader {
 public:
  // Buffered lines are served before any read, so several lines from one read come back one per
  // call without waiting. At end of input a last unterminated line is returned once: buffer
  // "ss\nlist" then EOF yields "ss", then "list", then EndOfInput.
  std::string read_line(std::string_view prompt) {
    // The prompt is printed on every call, even when the line is already buffered.
    ui::print_raw(prompt);
    while (true) {
      std::size_t nl = _buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = _buf.substr(0, nl);
        _buf.erase(0, nl + 1);
        return base::decode_utf8_replace(line);
      }
      if (_eof) {
        if (_buf.empty()) throw EndOfInput();
        std::string line = std::move(_buf);
        _buf.clear();
        return base::decode_utf8_replace(line);
      }
      // Waiting first lets an interrupt end the wait before read_some can block; a zero-byte read
      // marks end of input, which stays set.
      wait_readable();
      char chunk[4096];
      std::size_t got = base::read_some(STDIN_FILENO, chunk, sizeof chunk, "<stdin>");
      if (got == 0) {
        _eof = true;
      } else {
        _buf.append(chunk, got);
      }
    }
  }

 private:
  // Blocks until standard input is readable. The interrupting signals stay blocked between the flag test and
  // the wait, and ppoll unblocks it atomically, so an interrupt cannot slip in between and
  // leave the read waiting.
  static void wait_readable() {
    // add_interrupt_signals decides which signals the set holds. old keeps the caller's mask,
    // which ppoll uses during the wait and which is restored on every path out.
    sigset_t sigint, old;
    sigemptyset(&sigint);
    base::add_interrupt_signals(sigint);
    pthread_sigmask(SIG_BLOCK, &sigint, &old);
    // The flag is tested while the signals are blocked, and the mask is restored before throwing.
    if (base::interrupt_requested()) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw Interrupted();
    }
    // A null timeout makes ppoll wait without limit. Its result is not inspected: readiness, an
    // error or a signal all lead to the same mask restore and flag test.
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // When input and an interrupt arrive together, ppoll reports the input and the signal
    // is handled only once the mask is restored; the flag is tested after that either way.
    ::ppoll(&pfd, 1, nullptr, &old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Raises Interrupted when the handler set the flag during the wait; otherwise the caller goes
    // on to read.
    base::check_interrupt();
  }

  // Raw bytes read but not yet returned; the UTF-8 decoding happens only when a line is handed
  // out.
  std::string _buf;
  bool _eof = false;
};

std::string c(const std::string& color, std::string_view text) {
  return fmt::format("{}{}{}", color, text, Colors::RESET);
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Typed or stored text on a console line of its own (status lines escape their messages).
std::string shown(std::string_view text) { return base::escape_control_chars(text); }

// A missing or non-numeric value prints as 0.0; 12.36 prints as "12.4".
std::string one_decimal(const base::Json& value) {
  double d = value.is_number() ? value.get<double>() : 0.0;
  return fmt::format("{:.1f}", d);
}

class CaptureSession {
 public:
  // _engine is built from the members, because the parameters have been moved from; this depends
  // on _output_dir and _examiner being declared before _engine.
  CaptureSession(std::string output_dir, std::string examiner)
      : _output_dir(std::move(output_dir)), _examiner(std::move(examiner)), _engine(_output_dir, _examiner) {
    // Checked once, and used only for the intro line.
    _has_ffmpeg = capture::_check_ffmpeg();
  }

  void run() {
    print_intro();
    while (true) {
      std::string line;
      try {
        line = base::strip(_in.read_line(prompt()));
      } catch (const EndOfInput&) {
        break;
      } catch (const Interrupted&) {
        base::clear_interrupt();
        break;
      }
      // The line is already stripped, so blank and whitespace-only lines just prompt again; this
      // also guarantees parts[0] exists below.
      if (line.empty()) continue;
      std::vector<std::string> parts = split_command(line);
      // Only the command word is lowercased, by Unicode rules; the argument keeps its case, so "SS
      // Front page" takes a screenshot described "Front page".
      const std::string command = base::unicode_lower(parts[0]);
      const std::string argument = parts.size() > 1 ? parts[1] : "";
      // The leaving words are checked before dispatch, so they never reach the unknown-command
      // warning.
      if (command == "done" || command == "quit" || command == "exit" || command == "q") break;
      try {
        dispatch(command, argument);
      } catch (...) {
        // End of input or an interrupt at a nested prompt, or a failure the session does not
        // handle: the program ends, and no recorder is left running behind it.
        stop_on_exit();
        // A bare throw keeps the original exception type, so whatever sits above sees Interrupted
        // or EndOfInput as it was raised.
        throw;
      }
    }
    finish();
  }

 private:
  // The command word and the rest of the line after the first run of white space.
  static std::vector<std::string> split_command(const std::string& line) {
    // Code points are walked rather than bytes, so any character is_unicode_space accepts ends the
    // word. "caption   cap_1" gives {"caption", "cap_1"} after the rest is left-stripped, and a
    // line without a space gives one part.
    std::size_t pos = 0;
    std::size_t word_end = std::string::npos;
    while (pos < line.size()) {
      std::size_t at = pos;
      char32_t cp = base::next_code_point(line, pos);
      if (base::is_unicode_space(cp)) {
        word_end = at;
        break;
      }
    }
    if (word_end == std::string::npos) return {line};
    return {line.substr(0, word_end), base::lstrip(std::string_view(line).substr(word_end))};
  }

  std::string prompt() const {
    // The red [REC] marker shows whenever _active holds an id.
    if (_active) return fmt::format("  {} {} ", c(Colors::RED, "[REC]"), c(Colors::CYAN, "capture>"));
    return fmt::format("  {} ", c(Colors::CYAN, "capture>"));
  }

  std::string ask(std::string_view question) {
    // End of input or an interrupt here is not caught locally; it leaves through dispatch to run's
    // catch-all.
    return base::strip(_in.read_line(fmt::format("    {}{}", c(Colors::CYAN, ">"), question)));
  }

  void print_intro() {
    ui::print_line("");
    ui::print_line(fmt::format("  {}    {}", c(Colors::CYAN, "Examiner:"), shown(_examiner)));
    ui::print_line(fmt::format("  {}  {}", c(Colors::CYAN, "Output dir:"), shown(_output_dir)));
    ui::print_line(fmt::format("  {}      {}", c(Colors::CYAN, "ffmpeg:"),
                               _has_ffmpeg ? "Available" : "Not found (recording disabled)"));
    ui::print_line("");
    // dispatch also accepts ls, help, h and ?, which this list leaves out.
    ui::print_line(fmt::format("  {}", c(Colors::DIM, "Commands:")));
    const std::string& w = Colors::WHITE;
    ui::print_line(fmt::format("    {} / {}    \u2014 Take a screenshot", c(w, "screenshot"), c(w, "ss")));
    ui::print_line(fmt::format("    {} / {}       \u2014 Start screen recording", c(w, "record"), c(w, "rec")));
    ui::print_line(fmt::format("    {}              \u2014 Stop current recording", c(w, "stop")));
    ui::print_line(fmt::format("    {} <id>      \u2014 Add caption to a capture", c(w, "caption")));
    ui::print_line(fmt::format("    {}              \u2014 List all captures", c(w, "list")));
    ui::print_line(fmt::format("    {}              \u2014 Finish and show summary", c(w, "done")));
    ui::print_line("");
  }

  void dispatch(const std::string& command, const std::string& argument) {
    if (command == "screenshot" || command == "ss") {
      screenshot(argument);
    } else if (command == "record" || command == "rec") {
      record(argument);
    } else if (command == "stop") {
      stop();
    } else if (command == "caption") {
      caption(argument);
    } else if (command == "list" || command == "ls") {
      list();
    } else if (command == "help" || command == "h" || command == "?") {
      help();
    } else {
      ui::print_status(fmt::format("Unknown command: {}. Type 'help' for commands.", command), "warn");
    }
  }

  // Text typed after the command wins; otherwise the examiner is asked, and an empty answer means
  // no description.
  std::string description(const std::string& argument) {
    if (!argument.empty()) return argument;
    return ask(" Description (or Enter to skip): ");
  }

  void screenshot(const std::string& argument) {
    const std::string desc = description(argument);
    try {
      // Only CaptureError is handled here; any other exception leaves through run's catch-all,
      // which stops a recording first.
      base::Json result = _engine.take_screenshot(desc);
      ui::print_status(fmt::format("Screenshot saved: {} -> {}", result["capture_id"].get<std::string>(),
                                   file_name(result["path"].get<std::string>())),
                       "ok");
      if (!desc.empty()) ui::print_status(fmt::format("Caption: \"{}\"", desc), "info");
    } catch (const CaptureError& e) {
      ui::print_status_lines(fmt::format("Screenshot failed: {}", e.what()), "error");
    }
  }

  void record(const std::string& argument) {
    // Only one recording may run at a time.
    if (_active) {
      ui::print_status(fmt::format("Recording already in progress: {}. Stop it first.", *_active), "warn");
      return;
    }
    const std::string desc = description(argument);
    const std::string answer = base::unicode_lower(ask(" Record audio? (yes/no) [yes]: "));
    // Any answer except "no" or "n" in any case, including an empty one, records audio.
    const bool with_audio = !(answer == "no" || answer == "n");
    try {
      std::string id = _engine.start_recording(desc, with_audio);
      // _active is set only after start_recording returns, so a failed start leaves no active id.
      _active = id;
      ui::print_status(fmt::format("Recording started: {}", id), "ok");
      ui::print_status("Type 'stop' to end recording", "info");
      if (!desc.empty()) ui::print_status(fmt::format("Caption: \"{}\"", desc), "info");
    } catch (const CaptureError& e) {
      ui::print_status_lines(fmt::format("Recording failed: {}", e.what()), "error");
    }
  }

  void stop() {
    if (!_active) {
      ui::print_status("No recording in progress.", "warn");
      return;
    }
    try {
      // _active is cleared on success or RecordingNotSaved. On CaptureError or invalid_argument it
      // is kept, so stop can be retried and finish still tries to stop the recording.
      base::Json result = _engine.stop_recording(*_active);
      ui::print_status(fmt::format("Recording saved: {} ({}s) -> {}", result["capture_id"].get<std::string>(),
                                   one_decimal(result["duration"]), file_name(result["path"].get<std::string>())),
                       "ok");
      _active.reset();
    } catch (const capture::RecordingNotSaved& e) {
      // The recorder has ended, so the recording is over: nothing is left to stop.
      _active.reset();
      ui::print_status_lines(fmt::format("Recording failed: {}", e.what()), "error");
    } catch (const CaptureError& e) {
      ui::print_status(fmt::format("Stop failed: {}", e.what()), "error");
    } catch (const std::invalid_argument& e) {
      ui::print_status(fmt::format("Stop failed: {}", e.what()), "error");
    }
  }

  void caption(const std::string& argument) {
    std::string capture_id = base::strip(argument);
    // With no id typed, the known captures are listed before asking; an empty answer to either
    // question cancels without change.
    if (capture_id.empty()) {
      std::vector<base::Json> done = _engine.get_captures();
      if (!done.empty()) {
        ui::print_line(fmt::format("    {}", c(Colors::DIM, "Available captures:")));
        for (const base::Json& m : done) {
          ui::print_line(fmt::format("      {} ({})", m.value("capture_id", ""), m.value("type", "")));
        }
      }
      capture_id = ask(" Capture ID: ");
      if (capture_id.empty()) return;
    }
    const std::string text = ask(" Caption text: ");
    if (text.empty()) return;
    try {
      // add_caption's invalid_argument is printed, and the session continues.
      _engine.add_caption(capture_id, text);
      ui::print_status(fmt::format("Caption added to {}", capture_id), "ok");
    } catch (const std::invalid_argument& e) {
      ui::print_status(e.what(), "error");
    }
  }

  void list() {
    std::vector<base::Json> done = _engine.get_captures();
    if (done.empty()) {
      ui::print_status("No captures yet.", "info");
    } else {
      ui::print_line("");
      for (const base::Json& m : done) {
        std::string type = m.value("type", "");
        std::string upper;
        // The label is uppercased for ASCII letters only. Green marks "SCREENSHOT" and red every
        // other type, for example "recording".
        for (char ch : type) upper += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        const std::string& color = upper == "SCREENSHOT" ? Colors::GREEN : Colors::RED;
        std::string suffix;
        // A duration is shown only for recordings; a missing duration_seconds shows as [0.0s].
        if (type == "recording") {
          suffix = fmt::format(" [{}s]", one_decimal(m.contains("duration_seconds") ? m["duration_seconds"] : base::Json(0)));
        }
        ui::print_line(fmt::format("    {}[{}]{} {}{}", color, upper, Colors::RESET, m.value("capture_id", ""), suffix));
        ui::print_line(fmt::format("      {}", c(Colors::DIM, fmt::format("File: {}", m.value("filename", "")))));
        // A non-array captions field counts as none. The first caption fills the Caption line and
        // each later one gets its own "+" line, so captions "a" and "b" print "Caption: a" then "
        // + b".
        const base::Json captions = m.contains("captions") && m["captions"].is_array() ? m["captions"] : base::Json::array();
        std::string first = "(no caption)";
        if (!captions.empty()) first = captions[0].value("text", "");
        ui::print_line(fmt::format("      {}", c(Colors::DIM, fmt::format("Caption: {}", shown(first)))));
        for (std::size_t i = 1; i < captions.size(); ++i) {
          ui::print_line(fmt::format(
              "      {}", c(Colors::DIM, fmt::format("  + {}", shown(captions[i].value("text", ""))))));
        }
      }
      ui::print_line("");
    }
    // An unstopped recording is repeated after the list, even when no captures exist yet.
    if (_active) ui::print_status(fmt::format("Active recording: {}", *_active), "warn");
  }

  void help() {
    const std::string& cy = Colors::CYAN;
    ui::print_line("");
    ui::print_line(fmt::format("  {}", c(Colors::WHITE, "Commands:")));
    ui::print_line(fmt::format("    {} / {} [description]  \u2014 Take screenshot", c(cy, "screenshot"), c(cy, "ss")));
    ui::print_line(fmt::format("    {} / {} [description]     \u2014 Start recording", c(cy, "record"), c(cy, "rec")));
    ui::print_line(fmt::format("    {}                            \u2014 Stop recording", c(cy, "stop")));
    ui::print_line(fmt::format("    {} [capture_id]            \u2014 Add caption", c(cy, "caption")));
    ui::print_line(fmt::format("    {}                            \u2014 List captures", c(cy, "list")));
    ui::print_line(fmt::format("    {}                            \u2014 Finish session", c(cy, "done")));
    ui::print_line("");
  }

  // Leaving through a nested prompt: the active recorder is stopped and its capture kept.
  void stop_on_exit() {
    // The id is cleared before stopping, so even a failed stop leaves no id behind.
    if (!_active) return;
    const std::string id = *_active;
    _active.reset();
    try {
      base::Json result = _engine.stop_recording(id);
      ui::print_line("");
      ui::print_status(fmt::format("Recording saved: {} ({}s)", id, one_decimal(result["duration"])), "ok");
    } catch (const capture::RecordingNotSaved& e) {
      ui::print_line("");
      ui::print_status_lines(fmt::format("Recording failed: {}", e.what()), "error");
    } catch (const std::exception&) {
      // The program is ending already; the failure to leave cleanly is not reported over it.
    }
  }

  void finish() {
    // The recording is stopped before the summary so its capture can appear in the counts; _active
    // is cleared whatever the outcome.
    if (_active) {
      ui::print_status("Stopping active recording...", "info");
      try {
        base::Json result = _engine.stop_recording(*_active);
        ui::print_status(fmt::format("Recording saved: {} ({}s)", result["capture_id"].get<std::string>(),
                                     one_decimal(result["duration"])),
                         "ok");
      } catch (const capture::RecordingNotSaved& e) {
        // No summary may leave the examiner believing the recording was kept.
        ui::print_status_lines(fmt::format("Recording failed: {}", e.what()), "error");
      } catch (const std::exception&) {
        // Ignored: the session ends with the summary of what was completed.
      }
      _active.reset();
    }
    // Captures and evidence files are counted separately from the engine, so the two numbers may
    // differ.
    std::vector<base::Json> done = _engine.get_captures();
    std::vector<std::string> files = _engine.get_capture_evidence_items();

    ui::print_line("");
    ui::print_section("CAPTURE SESSION SUMMARY");
    ui::print_line("");
    ui::print_line(fmt::format("  {}  {}", c(Colors::CYAN, "Total captures:"), done.size()));
    ui::print_line(fmt::format("  {}   {}", c(Colors::CYAN, "Evidence files:"), files.size()));
    ui::print_line(fmt::format("  {}      {}", c(Colors::CYAN, "Output dir:"), shown(_output_dir)));
    // The packaging hint appears only when evidence files exist; it names the output folder with a
    // ":captures" suffix as its source.
    if (!files.empty()) {
      ui::print_line("");
      ui::print_line(fmt::format("  {}", c(Colors::DIM, "Files:")));
      for (const std::string& f : files) ui::print_line(fmt::format("    {}", c(Colors::DIM, file_name(f))));
      ui::print_line("");
      ui::print_line(fmt::format("  {}", c(Colors::GREEN, "To package these captures as evidence:")));
      ui::print_line(fmt::format("    {} --case \"YOUR-CASE\" --source \"{}:captures\"", program_name(),
                                 shown(_output_dir)));
    }
    ui::print_line("");
  }

  std::string _output_dir;
  std::string _examiner;
  CaptureEngine _engine;
  bool _has_ffmpeg = false;
  std::optional<std::string> _active;
  LineReader _in;
};

}  // namespace

int run_capture_console(const std::optional<std::string>& capture_output,
                        const std::optional<std::string>& capture_examiner) {
  // The handler is installed before any prompt, so Ctrl+C sets the flag that LineReader tests.
  base::install_sigint_handler();
  ui::print_banner();
  ui::print_section("EVIDENCE CAPTURE SESSION");

  // Without an output option the folder defaults to "~/QUARN_Captures", expanded for the home
  // directory below.
  const std::string output = capture_output && !capture_output->empty() ? *capture_output : "~/QUARN_Captures";
  const std::string output_dir = base::expand_user(output);
  try {
    fs::create_directories(output_dir);
  } catch (const fs::filesystem_error& e) {
    // A creation failure leaves as a runtime_error carrying the errno text for the path, before
    // any session starts.
    throw std::runtime_error(base::errno_text(e.code().value(), e.path1()));
  }
  // Without an examiner option, the login name is used.
  const std::string examiner =
      capture_examiner && !capture_examiner->empty() ? *capture_examiner : base::login_name();

  CaptureSession session(output_dir, examiner);
  session.run();
  // Returns 0 whenever the session finishes through its loop; other failures leave as exceptions.
  return 0;
}

}  // namespace quarn::cli
