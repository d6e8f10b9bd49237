#pragma once
// Screen evidence in one capture folder: screenshots taken by the platform's tool, screen
// recordings run by ffmpeg (or macOS screencapture) as background child processes, and
// captions. Every finished capture is a media file plus a "{id}.json" sidecar beside it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/process.hpp"
#include "capture/platform_commands.hpp"

namespace quarn::capture {

// A capture or its recorder failed; the message is meant for the examiner as it stands.
// Unknown or inactive ids are reported as std::invalid_argument instead.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stopped recording that left no video to keep: its recorder wrote no file, or an empty
// one. The recording is over (no recorder runs for it any more) and it got no sidecar.
class RecordingNotSaved : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// Time limits of the child processes. The defaults are the system's; tests shorten them.
struct CaptureSettings {
  std::chrono::milliseconds screenshot_timeout{30000};
  std::chrono::milliseconds quit_wait{15000};       // ffmpeg after "q"
  std::chrono::milliseconds terminate_wait{5000};   // ffmpeg after SIGTERM
  std::chrono::milliseconds screencapture_wait{10000};
  std::chrono::milliseconds kill_wait{5000};
  // How long a new recorder is watched for a failure at start (no display, no audio device):
  // until it has created its output file, or has ended (the start fails), or this passes.
  std::chrono::milliseconds start_check{2000};
  // Platform and search path; absent: the running system's.
  std::optional<ToolEnv> tools;
};

struct RecordingState {
  std::string recording_id;
  base::Process process;
  // The recorder's standard error: an unnamed temporary file, read only when it fails.
  base::UniqueFd messages;
  std::string backend;  // "ffmpeg" or "screencapture"
  std::string filepath;
  std::string filename;
  std::string start_time;
  double start_epoch = 0;  // monotonic seconds
  bool with_audio = false;
  base::Json captions = base::Json::array();
};

class CaptureEngine {
 public:
  explicit CaptureEngine(const std::string& output_dir, const std::string& examiner = "",
                         CaptureSettings settings = {});

  std::filesystem::path output_dir;
  std::string examiner;
  // Completed captures in order of completion: id -> metadata (an ordered JSON object).
  base::Json captures = base::Json::object();
  // Running recordings in order of start.
  std::vector<RecordingState> _active_recordings;

  base::Json take_screenshot(const std::string& caption = "", const std::optional<Region>& region = std::nullopt);
  std::string start_recording(const std::string& caption = "", bool with_audio = true);
  base::Json stop_recording(const std::string& recording_id);
  void add_caption(const std::string& capture_id, const std::string& text,
                   const std::optional<std::string>& timestamp = std::nullopt);
  std::vector<base::Json> get_captures() const;
  std::vector<std::string> get_capture_evidence_items() const;

  std::string _generate_capture_id(const std::string& prefix) const;
  std::string _write_sidecar(const std::string& capture_id, const base::Json& metadata);
  std::vector<std::string> _build_ffmpeg_record_cmd(const std::string& output_path, bool with_audio) const;

 private:
  RecordingState* _find_active(const std::string& id);
  std::string _active_list() const;
  void _stop_process(RecordingState& state);

  CaptureSettings _settings;
  ToolEnv _tools;
};

// Seconds rounded to two decimals the way the sidecar records them.
double round_duration(double seconds);
// Sidecar text: UTF-8 JSON, two-space indentation, no final line feed.
std::string sidecar_text(const base::Json& metadata);

}  // namespace quarn::capture
