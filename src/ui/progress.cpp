/*
 * Builds and drives the live progress line. A ProgressLine starts a thread that wakes every
 * REDRAW_INTERVAL, reads the work meter through State::view, turns that into one line with
 * progress_text, and hands it to draw_live_line. stage() changes the stage name and byte totals
 * under State's mutex and resets the meter. progress_text measures text in terminal columns
 * (code_points, decode, columns) and shortens or drops pieces until the line fits. The SIGWINCH
 * handler only sets a flag, which the drawing thread turns into a new width. g_active points at
 * the line now shown, so progress_stage and progress_end reach it without a reference.
 */
#include "ui/progress.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unicode.hpp"
#include "base/work_meter.hpp"
#include "ui/console.hpp"

namespace quarn::ui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t MIN_ITEM_WIDTH = 10;

// Columns a code point takes: two in the blocks of wide scripts, symbols and emoji. The
// ranges are broad, so they overstate some, which only ever makes the line shorter than it
// could be, never wrap.
std::size_t columns(char32_t cp) {
  constexpr std::pair<char32_t, char32_t> WIDE[] = {{0x1100, 0x115F}, {0x2600, 0x27BF}, {0x2E80, 0xA4CF},
                                                    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
                                                    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F000, 0x10FFFF}};
  for (const auto& [first, last] : WIDE)
    if (cp >= first && cp <= last) return 2;
  return 1;
}

// The code points of valid UTF-8 text (what escape_control_chars gives), each with its bytes.
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. The length is clamped to the bytes left, so a
    // sequence cut short at the end never reads past the text.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

char32_t decode(std::string_view cp) {
  const auto b0 = static_cast<unsigned char>(cp[0]);
  if (cp.size() == 1) return b0;
  // Masks the lead byte's length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // example, "é" (C3 A9) gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
  char32_t v = b0 & (0x7F >> cp.size());
  for (std::size_t k = 1; k < cp.size(); ++k) v = v << 6 | (static_cast<unsigned char>(cp[k]) & 0x3F);
  return v;
}

std::size_t text_width(std::string_view s) {
  std::size_t w = 0;
  for (std::string_view cp : code_points(s)) w += columns(decode(cp));
  return w;
}

// At most `width` columns of `s`: its start and its end (the extension) around "…".
std::string shorten_middle(std::string_view s, std::size_t width) {
  if (text_width(s) <= width) return std::string(s);
  if (width == 0) return "";
  const std::vector<std::string_view> cps = code_points(s);
  // "…" takes one column, and the head gets the odd one. For width 7, "report_final.pdf" becomes
  // "rep…pdf".
  const std::size_t tail_room = (width - 1) / 2, head_room = width - 1 - tail_room;
  std::string head, tail;
  std::size_t used = 0;
  // The loop stops at the first code point that would overflow its room, so a wide character is
  // never split or half-counted.
  for (std::size_t i = 0; i < cps.size() && used + columns(decode(cps[i])) <= head_room; ++i) {
    used += columns(decode(cps[i]));
    head += cps[i];
  }
  used = 0;
  for (std::size_t i = cps.size(); i > 0 && used + columns(decode(cps[i - 1])) <= tail_room; --i) {
    used += columns(decode(cps[i - 1]));
    tail.insert(0, cps[i - 1]);
  }
  return head + "…" + tail;
}

std::string left_text(std::uint64_t done, std::uint64_t total, double seconds) {
  // No rate can be measured yet, so "--:--" is shown.
  if (done == 0 || seconds <= 0) return format_duration(-1);
  const double rate = static_cast<double>(done) / seconds;
  // Time left is what remains at the rate so far. For example, 25 of 100 bytes in 10 s leaves 75 /
  // 2.5 = 30 s, shown as "0:30".
  return format_duration(static_cast<double>(total - std::min(done, total)) / rate);
}

// The line's pieces after the stage, in order; those that may be left out are marked.
struct Pieces {
  std::string item, amount, rate, left, run;
};

Pieces pieces_of(const ProgressView& v) {
  Pieces p;
  p.item = base::escape_control_chars(v.item);
  const std::uint64_t done = std::min(v.done, v.total);
  if (v.total > 0) {
    // Integer percent, rounded down. For example, 512 MiB of 2 GiB shows "512.00 MB / 2.00 GB
    // (25%)".
    p.amount = fmt::format("{} / {} ({}%)", format_size(done), format_size(v.total), done * 100 / v.total);
    if (v.seconds > 0) p.rate = format_size(static_cast<double>(done) / v.seconds) + "/s";
    p.left = left_text(done, v.total, v.seconds) + " left";
  } else {
    // A stage without bytes shows only its elapsed time.
    p.amount = format_duration(v.seconds);
  }
  if (v.run_total > 0) p.run = "run " + left_text(v.run_done, v.run_total, v.run_seconds) + " left";
  return p;
}

std::string join(std::string_view stage, const Pieces& p) {
  std::string s = "  " + std::string(stage);
  for (const std::string* piece : {&p.item, &p.amount, &p.rate, &p.left, &p.run})
    if (!piece->empty()) s += "  " + *piece;
  return s;
}

// Shortens the file name to what is left of `limit`; false when not even a short form fits.
bool fit_item(std::string_view stage, Pieces& p, const std::string& item, std::size_t limit) {
  if (item.empty()) return text_width(join(stage, p)) <= limit;
  Pieces without = p;
  without.item.clear();
  // The + 2 is the separator the item adds when it is present.
  const std::size_t rest = text_width(join(stage, without)) + 2;
  // The item must keep at least MIN_ITEM_WIDTH columns, or its full width when shorter. Otherwise
  // it is not worth showing, and the caller drops other pieces first.
  if (rest + std::min<std::size_t>(MIN_ITEM_WIDTH, text_width(item)) > limit) return false;
  p.item = shorten_middle(item, limit - rest);
  return true;
}

std::size_t terminal_width() {
  struct winsize ws {};
  if (::ioctl(console_fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  // When the size cannot be read, or is reported as 0 columns, 80 is assumed.
  return 80;
}

std::atomic<bool> g_resized{false};
void on_winch(int) {
  g_resized.store(true);
}

}  // namespace

std::string format_duration(double seconds) {
  if (seconds < 0 || seconds > 359999 * 1.0) return "--:--";
  // Rounds to the nearest second, so 59.6 shows "1:00" and 3723.4 shows "1:02:03".
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string progress_text(const ProgressView& view, std::size_t width) {
  // For a width of 0 or 1 the limit is 0, and the cut below leaves the line empty.
  const std::size_t limit = width > 1 ? width - 1 : 0;
  Pieces p = pieces_of(view);
  const std::string item = p.item;
  // Left out in this order until the rest fits: the run's estimate, the rate, the file name.
  bool fits = fit_item(view.stage, p, item, limit);
  for (std::string* dropped : {&p.run, &p.rate}) {
    if (fits) break;
    dropped->clear();
    fits = fit_item(view.stage, p, item, limit);
  }
  if (!fits) p.item.clear();
  // join with an empty stage yields two leading spaces plus "  piece" for each piece. Dropping the
  // first two leaves the separators that go after the stage, or "" when there are no pieces.
  std::string plain_rest = join("", p).substr(2);
  std::string line = "  " + view.stage + plain_rest;
  // Widths are measured on the uncoloured line. Colour codes are added only when the line fits, so
  // a cut line is returned without them.
  if (text_width(line) > limit) {  // a terminal narrower than stage and amount: cut
    std::string cut;
    std::size_t used = 0;
    for (std::string_view cp : code_points(line)) {
      if ((used += columns(decode(cp))) > limit) break;
      cut += cp;
    }
    return cut;
  }
  return "  " + Colors::CYAN + view.stage + Colors::RESET + plain_rest;
}

bool progress_wanted(bool turned_off) {
  if (turned_off || ::isatty(console_fd()) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as a terminal that can move the cursor.
  return term == nullptr || std::string_view(term) != "dumb";
}

struct ProgressLine::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  int stages = 0, byte_stages_begun = 0;
  std::string stage;
  std::uint64_t total = 0, done_before = 0, run_total = 0;
  Clock::time_point run_start = Clock::now(), stage_start = run_start;
  std::size_t width = terminal_width();
  struct sigaction old_winch {};
  std::thread thread;

  ProgressView view() const {
    const base::WorkSnapshot work = base::work_snapshot();
    const auto now = Clock::now();
    ProgressView v;
    v.stage = stage;
    v.item = work.item;
    v.total = total;
    // Bytes are clamped to the stage total so the line never shows more than 100%.
    v.done = std::min(work.bytes, total);
    v.seconds = std::chrono::duration<double>(now - stage_start).count();
    v.run_done = done_before + v.done;
    // Keeps the run total at least the bytes done, for when stages run past their estimate.
    v.run_total = std::max(run_total, v.run_done);
    v.run_seconds = std::chrono::duration<double>(now - run_start).count();
    return v;
  }

  void run() {
    std::unique_lock lock(mutex);
    // The predicate returns true only once stop() has set stopping. Each timeout is one redraw.
    while (!wake.wait_for(lock, REDRAW_INTERVAL, [&] { return stopping; })) {
      // exchange clears the flag, so one resize leads to exactly one reread of the width.
      if (g_resized.exchange(false)) width = terminal_width();
      // Nothing is drawn until the first stage() call names a stage.
      if (stage.empty()) continue;
      const std::string text = progress_text(view(), width);
      // Released while drawing, so stage() and stop() are not kept waiting on the console's lock.
      lock.unlock();
      draw_live_line(text);
      lock.lock();
    }
  }
};

namespace {
std::mutex g_active_mutex;
ProgressLine* g_active = nullptr;
}  // namespace

ProgressLine::ProgressLine(int stages) : _state(std::make_unique<State>()) {
  _state->stages = stages;
  base::reset_work();
  // SA_RESTART: a resize must not cut a blocking read short anywhere in the run.
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &_state->old_winch);
  // The thread holds a raw State pointer. stop() joins it before _state can be destroyed.
  _state->thread = std::thread([s = _state.get()] { s->run(); });
  std::lock_guard lock(g_active_mutex);
  g_active = this;
}

ProgressLine::~ProgressLine() {
  stop();
}

void ProgressLine::stage(std::string_view name, std::uint64_t total_bytes) {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  if (s.stopping) return;
  if (total_bytes > 0) {
    // The previous byte stage is counted as complete, at its full total.
    if (s.byte_stages_begun > 0) s.done_before += s.total;
    ++s.byte_stages_begun;
    s.total = total_bytes;
    const int after = std::max(s.stages - s.byte_stages_begun, 0);
    // Stages still to come are assumed to be as large as this one. With stages = 3, a first stage
    // of 100 gives 300. A second stage of 200 then gives 100 + 200 × 2 = 500.
    s.run_total = s.done_before + total_bytes * static_cast<std::uint64_t>(1 + after);
  } else {
    if (s.byte_stages_begun > 0) s.done_before += s.total;
    s.total = 0;
  }
  s.stage = std::string(name);
  s.stage_start = Clock::now();
  // The meter counts from zero for each stage, which view() reads as the stage's bytes.
  base::reset_work();
}

void ProgressLine::stop() {
  {
    std::lock_guard lock(g_active_mutex);
    // Unregistered first, so progress_stage can no longer reach this line. A stage() call already
    // running under g_active_mutex finishes before this point.
    if (g_active == this) g_active = nullptr;
  }
  {
    std::lock_guard lock(_state->mutex);
    // A second call, from the destructor after an explicit stop(), returns here.
    if (_state->stopping) return;
    _state->stopping = true;
  }
  _state->wake.notify_all();
  _state->thread.join();
  ::sigaction(SIGWINCH, &_state->old_winch, nullptr);
  // Erased after the join, so the thread cannot redraw the line afterwards.
  erase_live_line();
}

void progress_stage(std::string_view name, std::uint64_t total_bytes) {
  std::lock_guard lock(g_active_mutex);
  // The lock is held during stage(), so the line cannot be stopped partway through the call.
  if (g_active != nullptr) g_active->stage(name, total_bytes);
}

void progress_end() {
  ProgressLine* line = nullptr;
  {
    std::lock_guard lock(g_active_mutex);
    std::swap(line, g_active);
  }
  // Called outside the lock because stop() takes g_active_mutex itself, and std::mutex is not
  // recursive.
  if (line != nullptr) line->stop();
}

}  // namespace quarn::ui
