#pragma once
// Console output, and the product identity (base/product.hpp) under ui's names. Every
// console line goes through these functions, which write whole lines under one mutex, so
// threads never interleave inside a line.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/product.hpp"

namespace quarn::ui {

using base::COMPANY;
using base::COMPANY_URL;
using base::TOOL_FULL_NAME;
using base::TOOL_NAME;
using base::VERSION;

struct Colors {
  static std::string CYAN, GREEN, YELLOW, RED, MAGENTA, BOLD, DIM, RESET, BLUE, WHITE;
  static void disable();
};

// The start-up banner, composed from the current colours.
std::string banner();
void print_banner();

void print_section(std::string_view title);
// level: info, ok, warn, error, hash, file, pack, scan, ioc (anything else prints as info).
// The message is one line: control characters in it are shown escaped (escape_control_chars).
void print_status(std::string_view message, std::string_view level = "info");
std::string status_line(std::string_view message, std::string_view level = "info");
// A message of several lines by design (the capture engine's advice on installing ffmpeg, a
// tool's error output): the first line as a status line, each further line as it stands, all
// of them with their other control characters escaped.
void print_status_lines(std::string_view message, std::string_view level = "info");

// Writes `text` followed by a line break to standard output as one unit, and flushes.
void print_line(std::string_view text = "");
// Writes `text` without a line break (prompts), and flushes.
void print_raw(std::string_view text);
// Standard error, as one unit.
void print_error_line(std::string_view text);

std::string format_size(std::uint64_t bytes);
std::string format_size(double bytes);

// Windows console preparation; a no-op elsewhere. Runs once before the first output.
void prepare_console();

// Where console lines go: standard output (1), or standard error (2) while standard output
// carries a document of its own (--json). Prompts follow them; standard error stays 2.
void set_console_fd(int fd);
int console_fd();

enum class ColorMode { Auto, Always, Never };
// Whether the console gets colour codes: never while NO_COLOR is set to anything but the
// empty text; otherwise as `mode` says, Auto meaning only when the console is a terminal.
bool colors_wanted(ColorMode mode, bool console_is_terminal, const char* no_color);
// Decides for the console as it is now (its stream, the environment) and switches the
// colours off when they are not wanted. Runs before the banner is composed.
void apply_color_mode(ColorMode mode);

// The live line: one line below the console's last, redrawn in place (the progress line).
// Every other text written to the console erases it first, so that no line is ever mixed with
// it; it comes back at its next redraw. `text` should fit the terminal's width on one line.
void draw_live_line(std::string_view text);
void erase_live_line();

// A second reader of everything the console writes, both streams (the run log). It is called
// under the console's lock with each text as written, colour codes included.
void set_console_tee(std::function<void(std::string_view)> tee);
// Gives `text` to the tee only: details that belong in the run log and not on the console.
void print_to_tee(std::string_view text);

}  // namespace quarn::ui
