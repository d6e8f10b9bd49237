/*
 * Tests the capture command builders: the screenshot command for each platform, the ffmpeg
 * recording command, the search-path lookup behind `_check_ffmpeg` and `find_on_path`, and the
 * timestamp shape. Every builder reads the platform and search path from a `ToolEnv` instead of
 * the real environment. The Linux tests therefore point `path` at a temporary folder of executable
 * stub scripts, which decides exactly which tools the builder can see. Failures come back as
 * `std::runtime_error`, and the tests compare their messages word for word.
 */
#include "capture/platform_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "test_support.hpp"

namespace quarn::capture {
namespace {

using test::TempDir;
using test::write_script;
using Args = std::vector<std::string>;

// Expected both when no Linux tool is found and when a region is asked for but `import` is absent.
const std::string NO_LINUX_TOOL =
    "No supported screenshot tool found on Linux. Install one of: gnome-screenshot, scrot, or ImageMagick (import).";

// A search path holding stand-ins for the named tools only.
struct ToolDir {
  // Removed with its contents when the `ToolDir` goes, so each table case below starts from an
  // empty folder.
  TempDir dir;
  explicit ToolDir(const std::vector<std::string>& tools) {
    // Each stub is made executable by `write_script`'s default mode and only exits 0; the lookup
    // cares about the name and the execute bit, never the behaviour.
    for (const std::string& t : tools) write_script(dir.path(), t, "exit 0");
  }
  // The search path is this one folder, so tools installed on the machine never take part in the
  // choice.
  ToolEnv env(const std::string& platform) const { return ToolEnv{.platform = platform, .path = dir.str()}; }
};

// Whole-screen captures prefer gnome-screenshot, then scrot, then import; a region capture accepts
// only import, even when the other two are present.
TEST(ScreenshotCommand, LinuxToolChoiceAndRegions) {
  // Traced through the expected output, the fields are x=10, y=20, width=800, height=600; import
  // writes them as `800x600+10+20`, that is WxH+X+Y.
  const Region region{10, 20, 800, 600};
  struct Case {
    std::vector<std::string> tools;
    bool with_region;
    Args expected;  // empty: the builder fails
  } cases[] = {
      {{"gnome-screenshot", "scrot", "import"}, false, {"gnome-screenshot", "-f", "/o/a.png"}},
      {{"scrot", "import"}, false, {"scrot", "/o/a.png"}},
      {{"import"}, false, {"import", "-window", "root", "/o/a.png"}},
      {{"gnome-screenshot", "scrot", "import"}, true, {"import", "-window", "root", "-crop", "800x600+10+20", "/o/a.png"}},
      {{"gnome-screenshot", "scrot"}, true, {}},
      {{}, false, {}},
  };
  // A fresh `ToolDir` per case keeps one case's stubs from showing up in the next.
  for (const Case& c : cases) {
    ToolDir td(c.tools);
    // `std::nullopt` asks for the whole screen.
    std::optional<Region> r = c.with_region ? std::optional<Region>(region) : std::nullopt;
    if (c.expected.empty()) {
      try {
        _get_screenshot_command("/o/a.png", r, td.env("linux"));
        // Reached only if the builder returned a command instead of throwing.
        ADD_FAILURE() << "expected a failure with " << c.tools.size() << " tools";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), NO_LINUX_TOOL);
      }
    } else {
      // The expected vectors put the output path last for every tool.
      EXPECT_EQ(_get_screenshot_command("/o/a.png", r, td.env("linux")), c.expected);
    }
  }
}

// gnome-screenshot would win if it counted, but its 0644 stub is passed over and the next tool in
// order, scrot, is chosen.
TEST(ScreenshotCommand, LinuxSkipsToolsThatAreNotExecutable) {
  TempDir dir;
  write_script(dir.path(), "gnome-screenshot", "exit 0", 0644);
  write_script(dir.path(), "scrot", "exit 0");
  EXPECT_EQ(_get_screenshot_command("/o/a.png", std::nullopt, ToolEnv{.platform = "linux", .path = dir.str()}),
            (Args{"scrot", "/o/a.png"}));
}

TEST(ScreenshotCommand, Darwin) {
  // An empty search path still yields `screencapture`, so this platform's command does not depend
  // on the lookup.
  ToolEnv env{.platform = "darwin", .path = ""};
  EXPECT_EQ(_get_screenshot_command("/o/a.png", std::nullopt, env), (Args{"screencapture", "-x", "/o/a.png"}));
  // The region goes into `-R` as x,y,width,height, placed before the output path.
  EXPECT_EQ(_get_screenshot_command("/o/a.png", Region{10, 20, 800, 600}, env),
            (Args{"screencapture", "-x", "-R", "10,20,800,600", "/o/a.png"}));
}

// A region capture differs from a whole-screen one only by the `Rectangle` line that replaces
// `$bounds` between `head` and `body`.
TEST(ScreenshotCommand, WindowsScriptWholeScreenAndRegion) {
  ToolEnv env{.platform = "windows"};
  const std::string head =
      "Add-Type -AssemblyName System.Windows.Forms; $screen = [System.Windows.Forms.Screen]::PrimaryScreen; "
      "$bounds = $screen.Bounds; ";
  const std::string body =
      "$bmp = New-Object System.Drawing.Bitmap($bounds.Width, $bounds.Height); $g = "
      "[System.Drawing.Graphics]::FromImage($bmp); $g.CopyFromScreen($bounds.Location, "
      "[System.Drawing.Point]::Empty, $bounds.Size); $bmp.Save('";
  const std::string tail = "'); $g.Dispose(); $bmp.Dispose()";

  // The path is spliced into the script unchanged apart from quote doubling; backslashes stay
  // single.
  Args whole = _get_screenshot_command("C:\\cap\\a.png", std::nullopt, env);
  EXPECT_EQ(whole, (Args{"powershell", "-NoProfile", "-Command", head + body + "C:\\cap\\a.png" + tail}));

  Args part = _get_screenshot_command("C:\\cap\\a.png", Region{10, 20, 800, 600}, env);
  // The command is `powershell`, `-NoProfile`, `-Command` and the script, so the script is always
  // element 3.
  ASSERT_EQ(part.size(), 4u);
  EXPECT_EQ(part[3], head + "$bounds = New-Object System.Drawing.Rectangle(10,20,800,600); " + body +
                         "C:\\cap\\a.png" + tail);
}

TEST(ScreenshotCommand, WindowsPathQuotesAreDoubled) {
  // The path holds a quote followed by `); Remove-Item`; left undoubled, that quote would close
  // the `Save('…')` literal and the rest would run as commands.
  Args cmd = _get_screenshot_command("C:\\it's\\x'); Remove-Item C:\\ #.png", std::nullopt, ToolEnv{.platform = "windows"});
  const std::string& script = cmd.at(3);
  // Each `'` in the path becomes `''`, so PowerShell reads the whole path as one single-quoted
  // string.
  EXPECT_NE(script.find("$bmp.Save('C:\\it''s\\x''); Remove-Item C:\\ #.png'); $g.Dispose(); $bmp.Dispose()"),
            std::string::npos)
      << script;
  // Outside the doubled pairs, the only single quotes left are the two around the path.
  std::string rest;
  // Walks the script and drops every `''` pair by stepping `i` past both characters; for example
  // `a''b'` leaves `ab'` in `rest`.
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script.compare(i, 2, "''") == 0) {
      ++i;
      continue;
    }
    rest += script[i];
  }
  // Exactly two loose quotes means the only string literal is the one that wraps the path.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\''), 2) << rest;
}

TEST(ScreenshotCommand, UnsupportedPlatform) {
  try {
    // Any platform name outside the handled set throws, with the name quoted at the end of the
    // message.
    _get_screenshot_command("/o/a.png", std::nullopt, ToolEnv{.platform = "freebsd"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported platform for screenshots: freebsd");
  }
}

// Every recording command starts with `ffmpeg -y`, then the platform's capture input, then an
// audio input when asked, the video codec options, the audio codec options only with audio, and
// the output path last.
TEST(RecordCommand, PlatformTable) {
  const Args tail_v{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23"};
  const Args tail_a{"-c:a", "aac", "-b:a", "128k"};
  // Concatenates the argument lists in the order given.
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    ToolEnv env;
    bool audio;
    Args expected;
  } cases[] = {
      {{.platform = "linux", .display = ":1"}, true,
       join({{"ffmpeg", "-y", "-f", "x11grab", "-i", ":1", "-f", "pulse", "-i", "default"}, tail_v, tail_a, {"/o/r.mp4"}})},
      {{.platform = "linux"}, false, join({{"ffmpeg", "-y", "-f", "x11grab", "-i", ":0"}, tail_v, {"/o/r.mp4"}})},
      {{.platform = "darwin"}, false, join({{"ffmpeg", "-y", "-f", "avfoundation", "-i", "1:none"}, tail_v, {"/o/r.mp4"}})},
      {{.platform = "darwin"}, true,
       join({{"ffmpeg", "-y", "-f", "avfoundation", "-i", "1:0"}, tail_v, tail_a, {"/o/r.mp4"}})},
      {{.platform = "windows"}, false, join({{"ffmpeg", "-y", "-f", "gdigrab", "-i", "desktop"}, tail_v, {"/o/r.mp4"}})},
      {{.platform = "windows"}, true,
       join({{"ffmpeg", "-y", "-f", "gdigrab", "-i", "desktop", "-f", "dshow", "-i", "audio=\"Microphone\""},
             tail_v, tail_a, {"/o/r.mp4"}})},
  };
  for (const Case& c : cases) {
    // The streamed platform and audio flag name the failing row.
    EXPECT_EQ(build_ffmpeg_record_cmd("/o/r.mp4", c.audio, c.env), c.expected) << c.env.platform << " " << c.audio;
  }
}

TEST(RecordCommand, UnsupportedPlatform) {
  try {
    build_ffmpeg_record_cmd("/o/r.mp4", true, ToolEnv{.platform = "freebsd"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported platform for recording: freebsd");
  }
}

// With the `linux` platform the search path splits on `:`, and a hit must be an executable file: a
// 0644 file and a folder of the same name are both passed over.
TEST(CheckFfmpeg, PosixSearchPath) {
  TempDir a, b;
  // Folder `a` comes first, so the folder created in `a` later on is checked before `b`'s program.
  ToolEnv env{.platform = "linux", .path = a.str() + ":" + b.str()};
  EXPECT_FALSE(_check_ffmpeg(env));
  write_script(b.path(), "ffmpeg", "exit 0", 0644);  // present but not executable
  EXPECT_FALSE(_check_ffmpeg(env));
  write_script(b.path(), "ffmpeg", "exit 0");
  EXPECT_TRUE(_check_ffmpeg(env));
  // The result is the folder joined with the tool name.
  EXPECT_EQ(find_on_path("ffmpeg", env), (b.path() / "ffmpeg").string());
  std::filesystem::create_directory(a.path() / "ffmpeg");  // a folder of that name is passed over
  EXPECT_EQ(find_on_path("ffmpeg", env), (b.path() / "ffmpeg").string());
  // An empty search path finds nothing.
  EXPECT_FALSE(_check_ffmpeg(ToolEnv{.platform = "linux", .path = ""}));
}

// With the `windows` platform the path splits on `;`, and each folder is tried with every
// `pathext` suffix added to the name.
TEST(CheckFfmpeg, WindowsTriesPathextWithSemicolonSeparators) {
  TempDir a, b;
  ToolEnv env{.platform = "windows", .path = a.str() + ";" + b.str(), .pathext = ".COM;.EXE"};
  test::write_text(a.path() / "ffmpeg", "");  // no extension: not a Windows executable name
  EXPECT_FALSE(_check_ffmpeg(env));
  test::write_text(b.path() / "ffmpeg.EXE", "");
  EXPECT_TRUE(_check_ffmpeg(env));
  // The match is returned with the suffix exactly as `pathext` spells it.
  EXPECT_EQ(find_on_path("ffmpeg", env), b.str() + "/ffmpeg.EXE");
  // Once `.EXE` is no longer listed, the same file stops matching.
  env.pathext = ".BAT";
  EXPECT_FALSE(_check_ffmpeg(env));
}

TEST(Timestamp, SixFractionalDigitsAndZ) {
  const std::string ts = _get_timestamp();
  // 27 characters: a 10-character date, `T` at index 10, an 8-character time, `.` at index 19, six
  // digits at 20–25, and `Z` at 26.
  ASSERT_EQ(ts.size(), 27u) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
}

}  // namespace
}  // namespace quarn::capture
