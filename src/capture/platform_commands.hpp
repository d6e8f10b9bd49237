#pragma once
// The platform layer of screen capture: which system runs, whether ffmpeg is installed, the
// capture timestamp, and the exact argument lists of the screenshot and recording commands
// for macOS, Linux and Windows. The builders only assemble lists (probing the search path at
// most); they run nothing. Every fact they depend on comes in through ToolEnv, so each
// platform's lists are built and tested on any host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"

namespace quarn::capture {

// A screen area in pixels: left, top, width, height.
struct Region {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  base::Json to_dict() const;
};

// What the builders look at: the platform name and the environment values PATH, PATHEXT
// (Windows) and DISPLAY (Linux recording).
struct ToolEnv {
  std::string platform{};
  std::optional<std::string> path{};
  std::optional<std::string> pathext{};
  std::optional<std::string> display{};
  // The running system's facts.
  static ToolEnv current();
};

// The current UTC time as YYYY-MM-DDTHH:MM:SS.ffffffZ.
std::string _get_timestamp();
// "darwin", "linux", "windows", or another system's own lower-case name.
std::string _get_platform();

// The executable `name` as found on env.path ("shutil.which" rules: ":" separators, or ";"
// and the PATHEXT extensions on Windows), or nothing.
std::optional<std::string> find_on_path(std::string_view name, const ToolEnv& env);

bool _check_ffmpeg();
bool _check_ffmpeg(const ToolEnv& env);

// Throws std::runtime_error with the platform's message when no command can be built.
std::vector<std::string> _get_screenshot_command(const std::string& output_path,
                                                 const std::optional<Region>& region = std::nullopt);
std::vector<std::string> _get_screenshot_command(const std::string& output_path,
                                                 const std::optional<Region>& region, const ToolEnv& env);

// The ffmpeg recording command (the engine's _build_ffmpeg_record_cmd uses this).
std::vector<std::string> build_ffmpeg_record_cmd(const std::string& output_path, bool with_audio,
                                                 const ToolEnv& env);

// Text for a PowerShell single-quoted string: every single quote doubled.
std::string powershell_single_quoted(std::string_view text);

}  // namespace quarn::capture
