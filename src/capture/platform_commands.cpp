/*
 * Builds the argument lists for the screenshot and recording tools of each platform, and finds
 * programs on a search path, all according to a ToolEnv that current() fills from the running
 * system. Platforms are matched as "darwin", "linux" and "windows", and any other platform makes
 * the command builders throw runtime_error. The commands are only built here and run elsewhere.
 */
#include "capture/platform_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <stdexcept>

#include "base/platform.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"

namespace quarn::capture {
namespace {

// These extensions are tried on Windows when PATHEXT is unset.
constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC";

bool usable_file(const std::string& file, bool need_exec) {
  struct stat st;
  // Directories never match, and outside Windows the file must also pass the execute-permission
  // check.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return !need_exec || ::access(file.c_str(), X_OK) == 0;
}

std::string join_path(const std::string& dir, std::string_view name, bool windows) {
  if (dir.empty()) return std::string(name);
  const char last = dir.back();
  // A folder that already ends in a separator is joined directly. Otherwise "C:\tools" gives
  // "C:\tools\ffmpeg.exe" and "/usr/bin" gives "/usr/bin/ffmpeg".
  if (last == '/' || (windows && last == '\\')) return dir + std::string(name);
  // Windows folders are joined in their own notation; forward slashes serve there too.
  const bool backslash = windows && dir.find('\\') != std::string::npos;
  return dir + (backslash ? "\\" : "/") + std::string(name);
}

}  // namespace

base::Json Region::to_dict() const {
  return base::Json{
      {"x", x},
      {"y", y},
      {"w", w},
      {"h", h}
  };
}

ToolEnv ToolEnv::current() {
  return ToolEnv{.platform = _get_platform(),
                 .path = base::get_env("PATH"),
                 .pathext = base::get_env("PATHEXT"),
                 .display = base::get_env("DISPLAY")};
}

std::string _get_timestamp() { return base::utc_timestamp(base::now_us()); }

std::string _get_platform() { return base::platform_name(); }

std::optional<std::string> find_on_path(std::string_view name, const ToolEnv& env) {
  const bool windows = env.platform == "windows";
  std::vector<std::string> names;
  if (windows) {
    const std::string lower = base::ascii_lower(name);
    std::vector<std::string> exts;
    for (const std::string& e : base::split(env.pathext.value_or(std::string(DEFAULT_PATHEXT)), ";")) {
      if (!e.empty()) exts.push_back(e);
    }
    bool has_ext = false;
    // Extensions are compared without regard to case. "tool.EXE" is tried as it is, while "ffmpeg"
    // is tried as "ffmpeg.COM", "ffmpeg.EXE" and so on in PATHEXT order.
    for (const std::string& e : exts) has_ext = has_ext || base::ends_with(lower, base::ascii_lower(e));
    if (has_ext) {
      names.emplace_back(name);
    } else {
      for (const std::string& e : exts) names.push_back(std::string(name) + e);
    }
  } else {
    names.emplace_back(name);
  }

  const bool has_dir = name.find('/') != std::string_view::npos ||
                       (windows && name.find('\\') != std::string_view::npos);
  // A name that contains a directory part is checked only as given and is not searched for.
  if (has_dir) {
    for (const std::string& n : names) {
      if (usable_file(n, !windows)) return n;
    }
    return std::nullopt;
  }

  // An unset PATH falls back to "/bin:/usr/bin", but a PATH that is set and empty finds nothing.
  const std::string path = env.path.value_or("/bin:/usr/bin");
  if (path.empty()) return std::nullopt;
  // Folders are tried in PATH order, and within each folder the extensions in order; the first
  // usable file wins.
  for (const std::string& dir : base::split(path, windows ? ";" : ":")) {
    for (const std::string& n : names) {
      std::string file = join_path(dir, n, windows);
      if (usable_file(file, !windows)) return file;
    }
  }
  return std::nullopt;
}

bool _check_ffmpeg() { return _check_ffmpeg(ToolEnv::current()); }

bool _check_ffmpeg(const ToolEnv& env) { return find_on_path("ffmpeg", env).has_value(); }

// Single quotes are doubled for a PowerShell single-quoted string, so "it's.png" becomes
// "it''s.png".
std::string powershell_single_quoted(std::string_view text) { return base::replace_all(text, "'", "''"); }

std::vector<std::string> _get_screenshot_command(const std::string& output_path,
                                                 const std::optional<Region>& region) {
  return _get_screenshot_command(output_path, region, ToolEnv::current());
}

std::vector<std::string> _get_screenshot_command(const std::string& output_path,
                                                 const std::optional<Region>& region, const ToolEnv& env) {
  const std::string& platform = env.platform;
  if (platform == "darwin") {
    std::vector<std::string> cmd{"screencapture", "-x"};
    if (region) {
      cmd.push_back("-R");
      cmd.push_back(fmt::format("{},{},{},{}", region->x, region->y, region->w, region->h));
    }
    cmd.push_back(output_path);
    return cmd;
  }
  if (platform == "linux") {
    // gnome-screenshot and scrot are used only for the whole screen; a region needs ImageMagick's
    // import.
    if (!region && find_on_path("gnome-screenshot", env)) return {"gnome-screenshot", "-f", output_path};
    if (!region && find_on_path("scrot", env)) return {"scrot", output_path};
    if (find_on_path("import", env)) {
      if (region) {
        // The crop geometry is WxH+X+Y, so a region at 10,20 of size 300 by 200 gives
        // "300x200+10+20".
        return {"import", "-window", "root", "-crop",
                fmt::format("{}x{}+{}+{}", region->w, region->h, region->x, region->y), output_path};
      }
      return {"import", "-window", "root", output_path};
    }
    throw std::runtime_error(
        "No supported screenshot tool found on Linux. Install one of: gnome-screenshot, scrot, or "
        "ImageMagick (import).");
  }
  if (platform == "windows") {
    std::string script =
        "Add-Type -AssemblyName System.Windows.Forms; "
        "$screen = [System.Windows.Forms.Screen]::PrimaryScreen; "
        "$bounds = $screen.Bounds; ";
    if (region) {
      // A region replaces the primary screen's bounds, and the bitmap takes the region's size.
      script += fmt::format("$bounds = New-Object System.Drawing.Rectangle({},{},{},{}); ", region->x, region->y,
                            region->w, region->h);
    }
    script +=
        "$bmp = New-Object System.Drawing.Bitmap($bounds.Width, $bounds.Height); "
        "$g = [System.Drawing.Graphics]::FromImage($bmp); "
        "$g.CopyFromScreen($bounds.Location, [System.Drawing.Point]::Empty, $bounds.Size); "
        "$bmp.Save('";
    // The output path sits inside single quotes in the script, so it is escaped first.
    script += powershell_single_quoted(output_path);
    script += "'); $g.Dispose(); $bmp.Dispose()";
    return {"powershell", "-NoProfile", "-Command", script};
  }
  throw std::runtime_error(fmt::format("Unsupported platform for screenshots: {}", platform));
}

std::vector<std::string> build_ffmpeg_record_cmd(const std::string& output_path, bool with_audio,
                                                 const ToolEnv& env) {
  std::vector<std::string> cmd{"ffmpeg", "-y"};
  const std::string& platform = env.platform;
  if (platform == "darwin") {
    cmd.insert(cmd.end(), {"-f", "avfoundation", "-i", with_audio ? "1:0" : "1:none"});
  } else if (platform == "linux") {
    // An unset DISPLAY falls back to ":0".
    cmd.insert(cmd.end(), {"-f", "x11grab", "-i", env.display.value_or(":0")});
    if (with_audio) cmd.insert(cmd.end(), {"-f", "pulse", "-i", "default"});
  } else if (platform == "windows") {
    cmd.insert(cmd.end(), {"-f", "gdigrab", "-i", "desktop"});
    if (with_audio) cmd.insert(cmd.end(), {"-f", "dshow", "-i", "audio=\"Microphone\""});
  } else {
    throw std::runtime_error(fmt::format("Unsupported platform for recording: {}", platform));
  }
  // The encoder settings follow all inputs, audio codec options are added only with audio, and the
  // output path always comes last.
  cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23"});
  if (with_audio) cmd.insert(cmd.end(), {"-c:a", "aac", "-b:a", "128k"});
  cmd.push_back(output_path);
  return cmd;
}

}  // namespace quarn::capture
