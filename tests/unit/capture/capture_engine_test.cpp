/*
 * Tests CaptureEngine by writing small shell scripts, named after the screenshot and recording
 * tools, into a temporary directory given to the engine as its PATH. Each test decides this way
 * how the tool behaves. The EngineTest fixture builds engines on that directory with a fixed
 * display and reads back the JSON sidecar written next to each capture. It also lists keys in
 * order, since member order is part of the expected layout. The tests cover result shapes, caption
 * rewrites, error texts, time limits, the quit, terminate and kill stop sequence, and recordings
 * that fail to start or leave no video.
 */
#include "capture/capture_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "test_support.hpp"

namespace quarn::capture {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_script;
namespace fs = std::filesystem;

// Stand-in recorder: creates its output file (the last argument) as ffmpeg does once it
// records, notes the arguments it was given, waits for one byte on standard input, then takes
// a moment to finish and writes the video.
const char* FFMPEG_STANDIN =
    "for a; do out=$a; done\n"
    ": > \"$out\"\n"
    "printf '%s\\n' \"$@\" > \"$out.args\"\n"
    "head -c 1 > /dev/null\n"
    "sleep 1\n"
    "echo video > \"$out\"";

class EngineTest : public ::testing::Test {
 protected:
  // Each test gets fresh output and tool directories, so scripts and sidecars from one test do not
  // meet another.
  TempDir out_dir, tools;

  // Settings arrive by value so a test can shorten its time limits; only the tool environment is
  // overwritten here, with display :42, which the recorder arguments later show.
  CaptureEngine engine(const std::string& platform = "linux", CaptureSettings settings = {}) {
    settings.tools = ToolEnv{.platform = platform, .path = tools.str(), .display = ":42"};
    // The examiner name holds a non-ASCII letter, to check that sidecars carry UTF-8 text as
    // itself.
    return CaptureEngine(out_dir.str(), "Jane Ünal", settings);
  }
  base::Json sidecar(const std::string& id) {
    return base::Json::parse(read_text(out_dir.path() / (id + ".json")));
  }
  static std::vector<std::string> keys(const base::Json& j) {
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  }
  // Returns the message of a CaptureError, or a marker text when none is thrown; any other
  // exception passes through to the test.
  template <typename F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const CaptureError& e) {
      return e.what();
    }
    return "<no CaptureError>";
  }
};

TEST_F(EngineTest, ScreenshotSidecarAndCaptionRewrite) {
  // The script writes three bytes to its first argument, the PNG path, so the engine finds a
  // created file.
  write_script(tools.path(), "scrot", "printf 'PNG' > \"$1\"");
  CaptureEngine e = engine();
  base::Json r = e.take_screenshot("Übersicht ✓");
  const std::string id = r["capture_id"];
  // An id is SCR-, fourteen digits, a dash and eight upper-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("SCR-\\d{14}-[0-9A-F]{8}"))) << id;
  EXPECT_EQ(keys(r), (std::vector<std::string>{"capture_id", "path", "sidecar_path", "timestamp", "caption", "type"}));
  EXPECT_EQ(r["path"], (out_dir.path() / (id + ".png")).string());
  EXPECT_EQ(r["caption"], "Übersicht ✓");

  const std::string first = read_text(out_dir.path() / (id + ".json"));
  // Sidecars are written in UTF-8 mode, indented by two spaces, with no newline after the closing
  // brace.
  EXPECT_NE(first.find("\"text\": \"Übersicht ✓\""), std::string::npos) << first;  // UTF-8 as itself
  EXPECT_NE(first.find("\n  \"capture_id\": "), std::string::npos);
  EXPECT_EQ(first.back(), '}');
  base::Json m = base::Json::parse(first);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"capture_id", "type", "filename", "path", "timestamp", "examiner",
                                               "platform", "region", "captions"}));
  // region is null when none was given. The caption passed to take_screenshot becomes the first
  // entry of captions, stamped with the capture's own timestamp.
  EXPECT_TRUE(m["region"].is_null());
  EXPECT_EQ(m["examiner"], "Jane Ünal");
  ASSERT_EQ(m["captions"].size(), 1u);
  EXPECT_EQ(keys(m["captions"][0]), (std::vector<std::string>{"text", "timestamp", "author"}));
  EXPECT_EQ(m["captions"][0]["timestamp"], m["timestamp"]);

  // add_caption rewrites the sidecar: it appends the caption with the examiner as author, and the
  // rewritten file gains sidecar_path as its last key.
  e.add_caption(id, "second", "2026-01-01T00:00:00.000000Z");
  base::Json again = sidecar(id);
  EXPECT_EQ(keys(again).back(), "sidecar_path");
  EXPECT_EQ(again["sidecar_path"], r["sidecar_path"]);
  ASSERT_EQ(again["captions"].size(), 2u);
  EXPECT_EQ(again["captions"][1]["text"], "second");
  EXPECT_EQ(again["captions"][1]["author"], "Jane Ünal");
  // get_captures returns the record as rewritten, not as first taken.
  EXPECT_EQ(e.get_captures().at(0), again);
}

TEST_F(EngineTest, ScreenshotRegionIsRecorded) {
  // This script writes its own arguments into the output file, so the file content shows how the
  // region was passed.
  write_script(tools.path(), "import", "for a; do out=$a; done\nprintf '%s\\n' \"$@\" > \"$out\"");
  CaptureEngine e = engine();
  base::Json r = e.take_screenshot("", Region{1, 2, 30, 40});
  base::Json m = sidecar(r["capture_id"]);
  EXPECT_EQ(m["region"], base::Json::parse(R"({"x": 1, "y": 2, "w": 30, "h": 40})"));
  EXPECT_TRUE(m["captions"].empty());
  // The region becomes -crop WxH+X+Y on the root window: x 1, y 2, w 30, h 40 gives 30x40+1+2.
  EXPECT_EQ(read_text(r["path"].get<std::string>()), "-window\nroot\n-crop\n30x40+1+2\n" + r["path"].get<std::string>() + "\n");
}

TEST_F(EngineTest, ScreenshotFailureMessages) {
  struct Case {
    std::string script;
    std::string expected;  // "{path}" stands for the PNG path
  } cases[] = {
      {"echo '  boom  ' >&2\nexit 1", "Screenshot command exited with code 1: boom"},
      {"exit 4", "Screenshot command exited with code 4"},
      {"echo ' ' >&2; exit 2", "Screenshot command exited with code 2"},
      {"exit 0", "Screenshot file was not created at {path}. The capture command may have failed silently."},
  };
  // Standard error is trimmed and added after a colon, and left out when it is only white space.
  // An exit of 0 without a file gets its own message naming the path.
  for (const Case& c : cases) {
    write_script(tools.path(), "scrot", c.script);
    CaptureEngine e = engine();
    std::string message = error_of([&] { e.take_screenshot("x"); });
    std::smatch mm;
    std::string expected = c.expected;
    // The PNG path holds a random id, so it is taken from the message and put in place of {path}.
    if (std::regex_search(message, mm, std::regex(fs::path(out_dir.path()).string() + "/SCR-[^ ]+\\.png"))) {
      expected = std::regex_replace(expected, std::regex("\\{path\\}"), mm.str());
    }
    EXPECT_EQ(message, expected);
    // A failed screenshot is neither recorded nor given a sidecar.
    EXPECT_TRUE(e.get_captures().empty());
    for (const auto& entry : fs::directory_iterator(out_dir.path())) {
      EXPECT_NE(entry.path().extension(), ".json") << "a failed screenshot wrote " << entry.path();
    }
  }
}

TEST_F(EngineTest, ScreenshotToolMissingOrNotRunnable) {
  // No tool scripts exist yet, so each platform reports its own missing-tool text; the Linux text
  // names all three tools it looks for.
  CaptureEngine linux_engine = engine("linux");
  EXPECT_EQ(error_of([&] { linux_engine.take_screenshot(); }),
            "Screenshot failed: No supported screenshot tool found on Linux. Install one of: gnome-screenshot, "
            "scrot, or ImageMagick (import).");
  CaptureEngine mac = engine("darwin");
  EXPECT_EQ(error_of([&] { mac.take_screenshot(); }),
            "Screenshot tool not found: screencapture. Ensure it is installed and on your PATH.");
  CaptureEngine bsd = engine("freebsd");
  EXPECT_EQ(error_of([&] { bsd.take_screenshot(); }), "Screenshot failed: Unsupported platform for screenshots: freebsd");

  // Present but not executable: an operating-system error, not a capture failure.
  write_script(tools.path(), "screencapture", "exit 0", 0644);
  // A file that is found but cannot be run raises base::SpawnError as is, not wrapped as a
  // CaptureError.
  EXPECT_THROW(
      {
        try {
          mac.take_screenshot();
        } catch (const CaptureError&) {
          ADD_FAILURE() << "reported as a capture failure";
        }
      },
      base::SpawnError);
}

TEST_F(EngineTest, ScreenshotTimeLimit) {
  // exec replaces the shell with sleep, so the process that must be stopped is the sleeping one.
  write_script(tools.path(), "scrot", "exec sleep 60");
  CaptureSettings s;
  s.screenshot_timeout = 1000ms;
  CaptureEngine e = engine("linux", s);
  auto t0 = std::chrono::steady_clock::now();
  // The one-second limit is reported in whole seconds, and the call returns well before the sleep
  // would end.
  EXPECT_EQ(error_of([&] { e.take_screenshot(); }), "Screenshot command timed out after 1 seconds.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(EngineTest, RecordingLifecycleWithCaptions) {
  // The recorder script creates its output at once and logs its arguments. It then waits for one
  // byte on standard input before writing video.
  write_script(tools.path(), "ffmpeg", FFMPEG_STANDIN);
  CaptureEngine e = engine();
  const std::string id = e.start_recording("start note", true);
  EXPECT_TRUE(std::regex_match(id, std::regex("REC-\\d{14}-[0-9A-F]{8}"))) << id;
  e.add_caption(id, "during");
  // A running recording is not listed among captures until it is stopped, though it already takes
  // captions.
  EXPECT_TRUE(e.get_captures().empty());

  auto t0 = std::chrono::steady_clock::now();
  // Stopping first asks the recorder to quit through its standard input, then waits for the
  // process to end.
  base::Json r = e.stop_recording(id);
  // The stand-in needs a second after "q"; the duration ends at the stop request.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_LT(r["duration"].get<double>(), 0.5);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"capture_id", "path", "sidecar_path", "timestamp", "duration", "type"}));

  const std::string mp4 = (out_dir.path() / (id + ".mp4")).string();
  EXPECT_EQ(read_text(mp4), "video\n");
  // With audio, a pulse input from the default device and AAC at 128k are added. The fixture's
  // display :42 is the x11grab input, and the output path comes last.
  EXPECT_EQ(read_text(mp4 + ".args"), "-y\n-f\nx11grab\n-i\n:42\n-f\npulse\n-i\ndefault\n-c:v\nlibx264\n-preset\n"
                                      "ultrafast\n-crf\n23\n-c:a\naac\n-b:a\n128k\n" + mp4 + "\n");

  const std::string text = read_text(out_dir.path() / (id + ".json"));
  // duration_seconds is written with one or two decimals, as round_duration leaves it.
  EXPECT_TRUE(std::regex_search(text, std::regex("\"duration_seconds\": \\d+\\.\\d{1,2},\n"))) << text;
  base::Json m = base::Json::parse(text);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"capture_id", "type", "filename", "path", "timestamp", "stop_timestamp",
                                               "duration_seconds", "examiner", "platform", "backend", "with_audio",
                                               "captions"}));
  EXPECT_EQ(m["backend"], "ffmpeg");
  EXPECT_EQ(m["with_audio"], true);
  ASSERT_EQ(m["captions"].size(), 2u);
  EXPECT_EQ(m["captions"][0]["text"], "start note");
  // The start caption takes the recording's start timestamp, and the caption added while running
  // follows it.
  EXPECT_EQ(m["captions"][0]["timestamp"], m["timestamp"]);
  EXPECT_EQ(m["captions"][1]["text"], "during");

  // Evidence lists the media file and then its sidecar.
  EXPECT_EQ(e.get_capture_evidence_items(), (std::vector<std::string>{mp4, r["sidecar_path"]}));
  // A stopped recording is no longer active, so a second stop is a value error.
  EXPECT_THROW(e.stop_recording(id), std::invalid_argument);
}

TEST_F(EngineTest, StopFallsBackToTerminateThenKill) {
  CaptureSettings s;
  // Short waits keep the test quick: 300 ms for the quit request to work, then 300 ms after
  // SIGTERM before the kill.
  s.quit_wait = 300ms;
  s.terminate_wait = 300ms;
  // Ignores "q" but not SIGTERM; then one that ignores SIGTERM too. Both have written video.
  for (const char* body : {"exec sleep 60", "trap '' TERM\nexec sleep 60"}) {
    // Each script writes its video first, so the recording is saved whichever signal ends it.
    write_script(tools.path(), "ffmpeg",
                 std::string("for a; do out=$a; done\necho video > \"$out\"\n") + body);
    CaptureEngine e = engine("linux", s);
    const std::string id = e.start_recording("", false);
    auto t0 = std::chrono::steady_clock::now();
    base::Json r = e.stop_recording(id);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // it waited for "q" to work first
    EXPECT_EQ(r["type"], "recording");
    EXPECT_EQ(e.get_capture_evidence_items(), (std::vector<std::string>{r["path"], r["sidecar_path"]}));
    // with_audio is recorded as false, as requested at start.
    EXPECT_EQ(sidecar(id)["with_audio"], false);
  }
}

TEST_F(EngineTest, RecorderThatEndsAtOnceIsAFailedStart) {
  // As ffmpeg ends without a display or an audio device: the start fails with its last words.
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'ffmpeg version 5' >&2\necho '[x11grab @ 0x1] Cannot open display :42, error 1.' >&2\n"
       "echo ':42: Input/output error' >&2\nexit 1",
       "The recorder ended at once (ffmpeg exited with code 1): [x11grab @ 0x1] Cannot open display :42, "
       "error 1. | "
       ":42: Input/output error"},
      {"printf 'frame=1\\rframe=2\\r  last words  \\r\\n' >&2\nexit 3",
       "The recorder ended at once (ffmpeg exited with code 3): frame=2 | last words"},
      {"exit 0", "The recorder ended at once (ffmpeg exited with code 0)"},
      {"kill -9 $$", "The recorder ended at once (ffmpeg was ended by signal 9)"},
  };
  for (const auto& [body, message] : cases) {
    write_script(tools.path(), "ffmpeg", body);
    CaptureEngine e = engine();
    auto t0 = std::chrono::steady_clock::now();
    // The message gives the exit code or signal, then the last two non-empty stderr lines joined
    // by " | ". Carriage returns split lines too and each line is trimmed, so frame=1 drops while
    // frame=2 and last words remain.
    EXPECT_EQ(error_of([&] { e.start_recording("note", true); }), message);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // told as soon as it ended
    // A failed start leaves no active recording, no capture and no file in the output directory.
    EXPECT_TRUE(e._active_recordings.empty());
    EXPECT_TRUE(e.get_captures().empty());
    EXPECT_TRUE(fs::is_empty(out_dir.path())) << body;
  }
}

TEST_F(EngineTest, RecordingThatLeftNoVideoIsNotSavedAndGetsNoSidecar) {
  CaptureSettings s;
  // These scripts stay alive until the quit byte, so they pass the 300 ms start check and fail
  // only at stop.
  s.start_check = 300ms;
  const std::pair<std::string, std::string> cases[] = {
      {"head -c 1 > /dev/null\necho 'Output file is empty, nothing was encoded' >&2",
       " was not saved: the recorder wrote no video file (ffmpeg exited with code 0): Output file is empty, "
       "nothing "
       "was encoded"},
      {"for a; do out=$a; done\n: > \"$out\"\nhead -c 1 > /dev/null\nexit 1",
       " was not saved: the recorder left an empty video file {id}.mp4 (ffmpeg exited with code 1)"},
  };
  for (const auto& [body, tail] : cases) {
    write_script(tools.path(), "ffmpeg", body);
    CaptureEngine e = engine("linux", s);
    const std::string id = e.start_recording("note", false);
    // A caption added before the failed stop is dropped with the recording.
    e.add_caption(id, "later");
    std::string message = "<none>";
    try {
      e.stop_recording(id);
    } catch (const RecordingNotSaved& ex) {
      message = ex.what();
    }
    // The message starts with the id. The first case made no file at all and the second an empty
    // one; each ends with ffmpeg's exit code and any last stderr line.
    EXPECT_EQ(message, id + std::regex_replace(tail, std::regex("\\{id\\}"), id));
    // Nothing of the recording remains: no sidecar, no capture, no evidence item and no active
    // entry.
    EXPECT_FALSE(fs::exists(out_dir.path() / (id + ".json")));
    EXPECT_TRUE(e.get_captures().empty());
    EXPECT_TRUE(e.get_capture_evidence_items().empty());
    EXPECT_TRUE(e._active_recordings.empty());
    EXPECT_THROW(e.stop_recording(id), std::invalid_argument);
  }
}

TEST_F(EngineTest, RecordingBackendChoice) {
  CaptureEngine linux_engine = engine("linux");
  // Without ffmpeg on the PATH, Linux and Windows give the same install advice.
  EXPECT_EQ(error_of([&] { linux_engine.start_recording(); }),
            "Screen recording requires ffmpeg, which was not found on your system PATH.\n"
            "  Install ffmpeg:\n"
            "    macOS:   brew install ffmpeg\n"
            "    Linux:   sudo apt install ffmpeg   (or equivalent)\n"
            "    Windows: https://ffmpeg.org/download.html\n"
            "\n"
            "Screenshot-only mode is still available via CaptureEngine.take_screenshot().");
  CaptureEngine win = engine("windows");
  EXPECT_EQ(error_of([&] { win.start_recording(); }), error_of([&] { linux_engine.start_recording(); }));

  CaptureEngine mac = engine("darwin");
  // On macOS, recording uses screencapture instead of ffmpeg.
  EXPECT_EQ(error_of([&] { mac.start_recording(); }),
            "Recording tool not found: screencapture. Ensure it is installed and on your PATH.");
  write_script(tools.path(), "screencapture", "exit 0", 0644);
  // Unlike for screenshots, this spawn failure is turned into a CaptureError carrying the system
  // error text.
  EXPECT_EQ(error_of([&] { mac.start_recording(); }),
            "Failed to start recording process: [Errno 13] Permission denied: 'screencapture'");
  // This script writes video to its second argument and then keeps running until it is stopped.
  write_script(tools.path(), "screencapture", "echo video > \"$2\"\nexec sleep 60");
  const std::string id = mac.start_recording("", true);
  mac.stop_recording(id);
  base::Json m = sidecar(id);
  EXPECT_EQ(m["backend"], "screencapture");
  // Audio was requested, but this backend records with_audio as false.
  EXPECT_EQ(m["with_audio"], false);

  write_script(tools.path(), "ffmpeg", FFMPEG_STANDIN);
  CaptureEngine bsd = engine("freebsd");
  // An unsupported platform is refused even with ffmpeg present, and no recording is left active.
  EXPECT_EQ(error_of([&] { bsd.start_recording(); }), "Unsupported platform for recording: freebsd");
  EXPECT_TRUE(bsd._active_recordings.empty());
}

TEST_F(EngineTest, UnknownIdsAreValueErrors) {
  write_script(tools.path(), "ffmpeg", FFMPEG_STANDIN);
  write_script(tools.path(), "scrot", "printf 'PNG' > \"$1\"");
  CaptureEngine e = engine();
  // Unknown ids throw std::invalid_argument; this returns its message, or a marker text when
  // nothing is thrown.
  auto value_error = [](auto f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& ex) {
      return ex.what();
    }
    return "<no value error>";
  };
  // With nothing known, active recordings read none while known captures read [].
  EXPECT_EQ(value_error([&] { e.stop_recording("X"); }), "No active recording found with ID 'X'. Active recordings: none");
  EXPECT_EQ(value_error([&] { e.add_caption("X", "t"); }),
            "Unknown capture ID 'X'. Known captures: []. Active recordings: none.");
  const std::string shot = e.take_screenshot()["capture_id"];
  const std::string rec = e.start_recording();
  // Once a capture and a recording exist, their ids appear quoted inside brackets.
  EXPECT_EQ(value_error([&] { e.stop_recording("X"); }),
            "No active recording found with ID 'X'. Active recordings: ['" + rec + "']");
  EXPECT_EQ(value_error([&] { e.add_caption("X", "t"); }),
            "Unknown capture ID 'X'. Known captures: ['" + shot + "']. Active recordings: ['" + rec + "'].");
  // Stopping ends the recorder process before the test finishes.
  e.stop_recording(rec);
}

TEST_F(EngineTest, EvidenceItemsSkipMissingMedia) {
  write_script(tools.path(), "scrot", "printf 'PNG' > \"$1\"");
  CaptureEngine e = engine();
  base::Json a = e.take_screenshot();
  base::Json b = e.take_screenshot();
  // Removing one PNG drops it from the evidence list while its sidecar stays; the order follows
  // capture order.
  fs::remove(a["path"].get<std::string>());
  EXPECT_EQ(e.get_capture_evidence_items(),
            (std::vector<std::string>{a["sidecar_path"], b["path"], b["sidecar_path"]}));
}

TEST(RoundDuration, TwoDecimalsAndJsonForm) {
  // Rounding is to two decimals of the stored binary value.
  EXPECT_DOUBLE_EQ(round_duration(12.3456), 12.35);
  EXPECT_DOUBLE_EQ(round_duration(2.675), 2.67);  // the binary value lies below the half
  base::Json j = base::Json::object();
  j["duration_seconds"] = round_duration(5.0012);
  j["other"] = round_duration(12.3456);
  // A rounded whole value keeps ".0" in sidecar text: 5.0012 rounds to 5.0.
  EXPECT_EQ(sidecar_text(j), "{\n  \"duration_seconds\": 5.0,\n  \"other\": 12.35\n}");
}

}  // namespace
}  // namespace quarn::capture
