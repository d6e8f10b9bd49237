#pragma once
// The live progress line of a console run: the stage, the file being worked on, the bytes
// done of the stage's total, the rate and the time left for the stage and for the whole run,
// on one line at the bottom of the terminal. A thread of its own redraws it at most ten times
// a second from the work meter (base/work_meter.hpp) and at its next redraw after the
// terminal was resized (SIGWINCH, width from TIOCGWINSZ). Ordinary console lines erase it
// before they are written (ui/console.hpp), so they stay exactly as they would be without it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::ui {

// What the progress line shows at one moment.
struct ProgressView {
  std::string stage;                  // "Hashing"
  std::string item;                   // the file being worked on, "" when none is named
  std::uint64_t done = 0, total = 0;  // bytes of the stage; a total of 0 shows no bytes
  double seconds = 0;                 // since the stage began
  std::uint64_t run_done = 0, run_total = 0;
  double run_seconds = 0;  // since the run's line was started
};

// The line for a terminal `width` columns wide, colour codes aside never wider than
// width - 1 (a full-width line would wrap on some terminals). When it does not fit, the file
// name is shortened in its middle first, then the whole run's estimate, the rate and the
// file name are left out, in that order.
std::string progress_text(const ProgressView& view, std::size_t width);
// "0:07", "12:34", "1:02:03"; "--:--" for an estimate that cannot be made yet.
std::string format_duration(double seconds);

// Whether a run shows the progress line: not turned off, the console a terminal, and the
// terminal one that understands cursor movement (TERM not "dumb").
bool progress_wanted(bool turned_off);

// The progress line of one run, shown while the object lives (and only one at a time).
// `stages` is the number of stages with a byte total the run goes through, for the estimate
// of the whole run: a stage's total stands in for those of the stages still to come.
class ProgressLine {
 public:
  explicit ProgressLine(int stages);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Begins a stage of `total_bytes` (0: a stage without bytes, shown with its time only).
  void stage(std::string_view name, std::uint64_t total_bytes);
  // Erases the line for good (the destructor does it too).
  void stop();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The calls the packaging stages make: they go to the ProgressLine now shown, and do nothing
// when there is none (the web interface, a pipe, --no-progress).
void progress_stage(std::string_view name, std::uint64_t total_bytes);
void progress_end();

}  // namespace quarn::ui
