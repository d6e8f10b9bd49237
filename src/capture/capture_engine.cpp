/*
 * Takes screen evidence through child processes and keeps a metadata record for each finished
 * capture. take_screenshot runs the platform's screenshot command to completion, checks its exit
 * status and output file, then writes a sidecar and stores the metadata in captures.
 * start_recording spawns a recorder, watches it briefly for an early exit, and keeps its
 * RecordingState in _active_recordings. stop_recording removes that state, stops the process in
 * escalating steps, and writes a sidecar only when a non-empty video exists. A caption goes into
 * the stored metadata and a rewritten sidecar, or into a running recording's state until it stops.
 */
#include "capture/capture_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

namespace quarn::capture {
namespace {

namespace fs = std::filesystem;

constexpr const char* FFMPEG_MISSING =
    "Screen recording requires ffmpeg, which was not found on your system PATH.\n"
    "  Install ffmpeg:\n"
    "    macOS:   brew install ffmpeg\n"
    "    Linux:   sudo apt install ffmpeg   (or equivalent)\n"
    "    Windows: https://ffmpeg.org/download.html\n"
    "\n"
    "Screenshot-only mode is still available via CaptureEngine.take_screenshot().";

// The steady clock is used so that a change of the wall clock during a recording cannot distort
// its duration.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "30" for whole seconds, "0.5" otherwise.
std::string seconds_text(std::chrono::milliseconds ms) {
  // For example, 30000 ms gives "30" and 500 ms gives "0.5".
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

std::string platform_text() { return base::os_name() + " " + base::os_release(); }

base::Json caption_record(const std::string& text, const std::string& timestamp, const std::string& author) {
  base::Json c = base::Json::object();
  c["text"] = text;
  c["timestamp"] = timestamp;
  c["author"] = author;
  return c;
}

base::Json initial_captions(const std::string& caption, const std::string& timestamp, const std::string& author) {
  base::Json captions = base::Json::array();
  if (!caption.empty()) captions.push_back(caption_record(caption, timestamp, author));
  return captions;
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// "ffmpeg exited with code 1" or "ffmpeg was ended by signal 9".
std::string exit_text(const std::string& program, int status) {
  // A negative status carries the signal number, so -9 reads "ended by signal 9".
  if (status < 0) return fmt::format("{} was ended by signal {}", program, -status);
  return fmt::format("{} exited with code {}", program, status);
}

// The last two lines a recorder wrote to its error output (ffmpeg ends its progress lines with
// CR), joined by " | "; empty when it wrote nothing. Only the tail of the file is read.
std::string last_message_lines(const base::UniqueFd& messages) {
  if (!messages.valid()) return "";
  struct stat st {};
  // A failed fstat or an empty file gives empty text, and the caller then adds nothing after the
  // exit text.
  if (::fstat(messages.get(), &st) != 0 || st.st_size <= 0) return "";
  constexpr off_t TAIL = 4096;
  // Only the last 4096 bytes are read: a 10000-byte file is read from offset 5904, and a 1000-byte
  // file from offset 0.
  const off_t from = st.st_size > TAIL ? st.st_size - TAIL : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t got = ::pread(messages.get(), tail.data(), tail.size(), from);
  if (got <= 0) return "";
  tail.resize(static_cast<std::size_t>(got));
  std::vector<std::string> lines;
  // Carriage returns become line breaks so that each progress update counts as its own line; blank
  // pieces are dropped.
  for (const std::string& piece : base::split(base::replace_all(tail, "\r", "\n"), "\n")) {
    std::string line = base::strip(base::decode_utf8_replace(piece));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // Only the last two non-blank lines are kept.
  if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
  return base::join(lines, " | ");
}

// " (ffmpeg exited with code 1): its last lines": what a failed recorder left to say.
std::string recorder_outcome(const RecordingState& state, int status) {
  // The program shown is the first argument of the recorder's command, or the backend name when
  // that command is empty.
  const std::string program = state.process.args().empty() ? state.backend : state.process.args().front();
  const std::string said = last_message_lines(state.messages);
  return " (" + exit_text(program, status) + ")" + (said.empty() ? "" : ": " + said);
}

}  // namespace

double round_duration(double seconds) {
  // Non-finite values are returned unchanged. Otherwise, for example, 12.3456 is formatted as
  // "12.35" and read back as 12.35.
  if (!std::isfinite(seconds)) return seconds;
  // Correctly rounded decimal text read back, as round(x, 2) does.
  return std::strtod(fmt::format("{:.2f}", seconds).c_str(), nullptr);
}

std::string sidecar_text(const base::Json& metadata) {
  return base::json_dump_indented(metadata, base::JsonChars::Utf8, 2);
}

// output_dir is made absolute, so every path written into the metadata is absolute. The tools come
// from the settings when given, or else from the running system.
CaptureEngine::CaptureEngine(const std::string& output_dir_, const std::string& examiner_, CaptureSettings settings)
    : output_dir(base::absolute_path(output_dir_)),
      examiner(examiner_),
      _settings(std::move(settings)),
      _tools(_settings.tools ? *_settings.tools : ToolEnv::current()) {
  try {
    // A failure to create the folder is rethrown as a runtime_error carrying the errno text and
    // the path.
    fs::create_directories(output_dir);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(base::errno_text(e.code().value(), e.path1()));
  }
}

std::string CaptureEngine::_generate_capture_id(const std::string& prefix) const {
  // The id is the prefix, the local time to the second, and eight upper-case hex characters from
  // short_id; the random part keeps two captures taken in the same second apart.
  return fmt::format("{}-{}-{}", prefix, base::local_strftime(base::now_us(), "%Y%m%d%H%M%S"), base::short_id());
}

std::string CaptureEngine::_write_sidecar(const std::string& capture_id, const base::Json& metadata) {
  // The sidecar is "<id>.json" in output_dir, and a later write for the same id replaces it.
  fs::path path = output_dir / (capture_id + ".json");
  base::write_file_atomic(path, sidecar_text(metadata));
  return path.string();
}

std::vector<std::string> CaptureEngine::_build_ffmpeg_record_cmd(const std::string& output_path,
                                                                 bool with_audio) const {
  return build_ffmpeg_record_cmd(output_path, with_audio, _tools);
}

base::Json CaptureEngine::take_screenshot(const std::string& caption, const std::optional<Region>& region) {
  const std::string capture_id = _generate_capture_id("SCR");
  const std::string timestamp = _get_timestamp();
  const std::string filename = capture_id + ".png";
  const std::string filepath = (output_dir / filename).string();

  std::vector<std::string> cmd;
  // Errors from building the command, such as an unsupported platform or no Linux screenshot tool,
  // become CaptureError.
  try {
    cmd = _get_screenshot_command(filepath, region, _tools);
  } catch (const std::runtime_error& e) {
    throw CaptureError(fmt::format("Screenshot failed: {}", e.what()));
  }

  base::Process proc;
  try {
    proc = base::Process::spawn(cmd, {.stdin_mode = base::Stdio::Null,
                                      .stdout_mode = base::Stdio::Pipe,
                                      .stderr_mode = base::Stdio::Pipe,
                                      .search_path = _tools.path});
  } catch (const base::SpawnError& e) {
    // Only a missing executable gets this message naming the tool; other spawn failures propagate
    // as they are.
    if (e.not_found()) {
      throw CaptureError(
          fmt::format("Screenshot tool not found: {}. Ensure it is installed and on your PATH.", cmd.front()));
    }
    throw;  // the tool exists but cannot be run: an operating-system error
  }

  base::ProcessOutput output;
  // An empty status means the timeout passed. The tool is then killed and waited for at most
  // kill_wait, and a pending interrupt is raised before the timeout is reported.
  std::optional<int> status = proc.communicate(_settings.screenshot_timeout, output);
  if (!status) {
    proc.kill();
    proc.wait_for(_settings.kill_wait);
    base::check_interrupt();
    throw CaptureError(
        fmt::format("Screenshot command timed out after {} seconds.", seconds_text(_settings.screenshot_timeout)));
  }
  base::check_interrupt();
  // A non-zero exit is reported together with the tool's stripped error output, when it wrote any.
  if (*status != 0) {
    std::string message = fmt::format("Screenshot command exited with code {}", *status);
    const std::string err = base::strip(base::decode_utf8_replace(output.err));
    if (!err.empty()) message += ": " + err;
    throw CaptureError(message);
  }
  // A zero exit is not enough on its own: the image file must also exist.
  if (!exists(filepath)) {
    throw CaptureError(fmt::format(
        "Screenshot file was not created at {}. The capture command may have failed silently.", filepath));
  }

  base::Json metadata = base::Json::object();
  metadata["capture_id"] = capture_id;
  metadata["type"] = "screenshot";
  metadata["filename"] = filename;
  metadata["path"] = filepath;
  metadata["timestamp"] = timestamp;
  metadata["examiner"] = examiner;
  metadata["platform"] = platform_text();
  // region is null for a capture of the whole screen.
  metadata["region"] = region ? region->to_dict() : base::Json(nullptr);
  metadata["captions"] = initial_captions(caption, timestamp, examiner);

  // sidecar_path is added after the sidecar is written, so the sidecar file does not contain its
  // own path, while captures and the result do.
  const std::string sidecar = _write_sidecar(capture_id, metadata);
  metadata["sidecar_path"] = sidecar;
  // Screenshots and recordings share the captures object, keyed by capture id.
  captures[capture_id] = metadata;

  base::Json result = base::Json::object();
  result["capture_id"] = capture_id;
  result["path"] = filepath;
  result["sidecar_path"] = sidecar;
  result["timestamp"] = timestamp;
  result["caption"] = caption;
  result["type"] = "screenshot";
  return result;
}

std::string CaptureEngine::start_recording(const std::string& caption, bool with_audio) {
  const std::string recording_id = _generate_capture_id("REC");
  const std::string timestamp = _get_timestamp();
  const std::string filename = recording_id + ".mp4";
  const std::string filepath = (output_dir / filename).string();

  std::vector<std::string> cmd;
  std::string backend;
  // ffmpeg is preferred wherever it is found. Without it, only macOS falls back to screencapture,
  // and every other platform fails with the install instructions.
  if (_check_ffmpeg(_tools)) {
    try {
      cmd = _build_ffmpeg_record_cmd(filepath, with_audio);
    } catch (const std::runtime_error& e) {
      throw CaptureError(e.what());
    }
    backend = "ffmpeg";
  } else if (_tools.platform == "darwin") {
    cmd = {"screencapture", "-V", filepath};
    backend = "screencapture";
  } else {
    throw CaptureError(FFMPEG_MISSING);
  }

  base::Process proc;
  // The recorder's messages go to a temporary file that has no name (so nothing is left in
  // the capture folder, which is packaged whole): a file never fills up and stalls it the way
  // an unread pipe would, and its last lines say why a recording failed.
  // Without it a failure is still reported, only without the recorder's own words.
  base::UniqueFd messages;
  std::error_code tmp_error;
  const fs::path tmp = fs::temp_directory_path(tmp_error);
  // If no temporary directory is available, messages stays invalid and the recorder's error output
  // is discarded.
  if (!tmp_error) messages = base::UniqueFd(base::open_unnamed_temp(tmp));
  try {
    // Its input stays a pipe for the "q" that ends the recording.
    proc = base::Process::spawn(cmd, {.stdin_mode = base::Stdio::Pipe,
                                      .stdout_mode = base::Stdio::Null,
                                      .stderr_mode = messages.valid() ? base::Stdio::Fd : base::Stdio::Null,
                                      .stderr_fd = messages.get(),
                                      .search_path = _tools.path});
  } catch (const base::SpawnError& e) {
    if (e.not_found()) {
      throw CaptureError(
          fmt::format("Recording tool not found: {}. Ensure it is installed and on your PATH.", cmd.front()));
    }
    // Both spawn failures and runtime errors during start are reported as CaptureError, unlike the
    // screenshot path, which rethrows non-missing spawn errors.
    throw CaptureError(fmt::format("Failed to start recording process: {}", e.what()));
  } catch (const std::runtime_error& e) {
    throw CaptureError(fmt::format("Failed to start recording process: {}", e.what()));
  }

  // A recorder that cannot record (no display, no audio device) ends within moments; one that
  // records creates its output file. Until one of the two is seen, or the time is up, wait.
  const auto check_until = std::chrono::steady_clock::now() + _settings.start_check;
  while (true) {
    // An exit inside the window means the start failed. The state is assembled only so that
    // recorder_outcome can name the program and quote its last lines.
    if (std::optional<int> status = proc.poll()) {
      RecordingState ended;
      ended.process = std::move(proc);
      ended.messages = std::move(messages);
      ended.backend = backend;
      throw CaptureError("The recorder ended at once" + recorder_outcome(ended, *status));
    }
    // Seeing the output file ends the watch early; a recorder still running when the window closes
    // is also taken as started.
    if (exists(filepath) || std::chrono::steady_clock::now() >= check_until) break;
    proc.wait_for(std::chrono::milliseconds(20));
    base::check_interrupt();
  }

  RecordingState state;
  state.recording_id = recording_id;
  state.process = std::move(proc);
  state.messages = std::move(messages);
  state.backend = backend;
  state.filepath = filepath;
  state.filename = filename;
  state.start_time = timestamp;
  state.start_epoch = monotonic_seconds();
  // with_audio is recorded as true only for ffmpeg, because the screencapture command here is
  // built without audio.
  state.with_audio = with_audio && backend == "ffmpeg";
  state.captions = initial_captions(caption, timestamp, examiner);
  // The state is moved into the vector, so pointers returned earlier by _find_active do not
  // survive a push or an erase.
  _active_recordings.push_back(std::move(state));
  return recording_id;
}

RecordingState* CaptureEngine::_find_active(const std::string& id) {
  for (RecordingState& r : _active_recordings) {
    if (r.recording_id == id) return &r;
  }
  return nullptr;
}

std::string CaptureEngine::_active_list() const {
  if (_active_recordings.empty()) return "none";
  std::vector<std::string> ids;
  for (const RecordingState& r : _active_recordings) ids.push_back(r.recording_id);
  return base::args_repr(ids);
}

void CaptureEngine::_stop_process(RecordingState& state) {
  base::Process& p = state.process;
  // The error names the whole command and the last wait that ran out.
  auto timed_out = [&](std::chrono::milliseconds limit) {
    return std::runtime_error(
        fmt::format("Command '{}' timed out after {} seconds", base::args_repr(p.args()), seconds_text(limit)));
  };
  // For ffmpeg the steps are "q", quit_wait, terminate, terminate_wait, kill and kill_wait, which
  // is up to 25 s with the defaults. screencapture starts at terminate and waits
  // screencapture_wait.
  if (state.backend == "ffmpeg") {
    // The "q" lets ffmpeg stop on its own before any signal is sent.
    if (p.stdin_open()) p.write_stdin("q");  // a closed pipe just means it has ended already
    if (p.wait_for(_settings.quit_wait)) return;
    p.terminate();
    if (p.wait_for(_settings.terminate_wait)) return;
  } else {
    p.terminate();
    if (p.wait_for(_settings.screencapture_wait)) return;
  }
  p.kill();
  if (p.wait_for(_settings.kill_wait)) return;
  throw timed_out(_settings.kill_wait);
}

base::Json CaptureEngine::stop_recording(const std::string& recording_id) {
  auto it = _active_recordings.begin();
  while (it != _active_recordings.end() && it->recording_id != recording_id) ++it;
  if (it == _active_recordings.end()) {
    throw std::invalid_argument(fmt::format("No active recording found with ID '{}'. Active recordings: {}",
                                            recording_id, _active_list()));
  }
  // The state leaves the active list before stopping starts, so the id is no longer active whether
  // or not stopping succeeds.
  RecordingState state = std::move(*it);
  _active_recordings.erase(it);

  const std::string stop_timestamp = _get_timestamp();
  // The duration is measured before the recorder is stopped, so it excludes the time taken to stop
  // it.
  const double duration = monotonic_seconds() - state.start_epoch;

  try {
    _stop_process(state);
  } catch (const std::exception& e) {
    throw CaptureError(fmt::format("Failed to stop recording '{}': {}", recording_id, e.what()));
  }

  // A sidecar vouches for its media file, so none is written for a recording that left no
  // video; whatever the recorder did write stays where it is.
  std::error_code ec;
  const bool is_file = fs::is_regular_file(state.filepath, ec);
  const std::uintmax_t size = is_file ? fs::file_size(state.filepath, ec) : 0;
  // A failed size query sets ec and counts as not saved, just as a missing or empty file does.
  if (!is_file || ec || size == 0) {
    const std::string what = is_file ? "left an empty video file " + state.filename : "wrote no video file";
    throw RecordingNotSaved(fmt::format("{} was not saved: the recorder {}{}", recording_id, what,
                                        recorder_outcome(state, state.process.poll().value_or(-1))));
  }

  // The same rounded value goes into the sidecar and into the result.
  const double duration_seconds = round_duration(duration);
  base::Json metadata = base::Json::object();
  metadata["capture_id"] = recording_id;
  metadata["type"] = "recording";
  metadata["filename"] = state.filename;
  metadata["path"] = state.filepath;
  metadata["timestamp"] = state.start_time;
  metadata["stop_timestamp"] = stop_timestamp;
  metadata["duration_seconds"] = duration_seconds;
  metadata["examiner"] = examiner;
  metadata["platform"] = platform_text();
  metadata["backend"] = state.backend;
  metadata["with_audio"] = state.with_audio;
  metadata["captions"] = state.captions;

  const std::string sidecar = _write_sidecar(recording_id, metadata);
  metadata["sidecar_path"] = sidecar;
  captures[recording_id] = metadata;

  base::Json result = base::Json::object();
  result["capture_id"] = recording_id;
  result["path"] = state.filepath;
  result["sidecar_path"] = sidecar;
  result["timestamp"] = state.start_time;
  result["duration"] = duration_seconds;
  result["type"] = "recording";
  return result;
}

void CaptureEngine::add_caption(const std::string& capture_id, const std::string& text,
                                const std::optional<std::string>& timestamp) {
  // A given timestamp is used as it stands; otherwise the current UTC time is taken.
  const std::string ts = timestamp ? *timestamp : _get_timestamp();
  base::Json record = caption_record(text, ts, examiner);
  // Finished captures are checked first. Their sidecar is rewritten at once, so it includes the
  // new caption.
  if (captures.contains(capture_id)) {
    base::Json& metadata = captures[capture_id];
    // A captions field that is missing or is not an array is replaced by an empty array before the
    // append.
    if (!metadata.contains("captions") || !metadata["captions"].is_array()) metadata["captions"] = base::Json::array();
    metadata["captions"].push_back(record);
    _write_sidecar(capture_id, metadata);
    return;
  }
  // A running recording keeps its captions in memory, and stop_recording writes them into the
  // sidecar.
  if (RecordingState* state = _find_active(capture_id)) {
    state->captions.push_back(record);
    return;
  }
  std::vector<std::string> known;
  // The error lists every finished id and every active id so the examiner can pick the right one.
  for (const auto& item : captures.items()) known.push_back(item.key());
  throw std::invalid_argument(fmt::format("Unknown capture ID '{}'. Known captures: {}. Active recordings: {}.",
                                          capture_id, base::args_repr(known), _active_list()));
}

std::vector<base::Json> CaptureEngine::get_captures() const {
  std::vector<base::Json> out;
  // The records come out in the order they were inserted, which is the order of completion.
  for (const auto& item : captures.items()) out.push_back(item.value());
  return out;
}

std::vector<std::string> CaptureEngine::get_capture_evidence_items() const {
  std::vector<std::string> out;
  for (const auto& item : captures.items()) {
    const base::Json& m = item.value();
    // The media path is listed only if it is a regular file, the sidecar whenever it exists;
    // missing files are skipped without error.
    if (m.contains("path") && m["path"].is_string()) {
      const std::string media = m["path"].get<std::string>();
      if (is_regular(media)) out.push_back(media);
    }
    if (m.contains("sidecar_path") && m["sidecar_path"].is_string()) {
      const std::string sidecar = m["sidecar_path"].get<std::string>();
      if (exists(sidecar)) out.push_back(sidecar);
    }
  }
  return out;
}

}  // namespace quarn::capture
