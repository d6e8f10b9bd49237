#include "ui/console.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "base/unicode.hpp"

namespace quarn::ui {

std::string Colors::CYAN = "\033[96m";
std::string Colors::GREEN = "\033[92m";
std::string Colors::YELLOW = "\033[93m";
std::string Colors::RED = "\033[91m";
std::string Colors::MAGENTA = "\033[95m";
std::string Colors::BOLD = "\033[1m";
std::string Colors::DIM = "\033[2m";
std::string Colors::RESET = "\033[0m";
std::string Colors::BLUE = "\033[94m";
std::string Colors::WHITE = "\033[97m";

void Colors::disable() {
  for (std::string* c : {&CYAN, &GREEN, &YELLOW, &RED, &MAGENTA, &BOLD, &DIM, &RESET, &BLUE, &WHITE}) c->clear();
}

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// Console state, guarded by out_mutex().
int g_console_fd = 1;
bool g_live_drawn = false;
std::function<void(std::string_view)> g_tee;

void write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console must not take the run down
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Block letters for the product name: six rows, four columns a letter, one space between.
constexpr const char* GLYPHS[5][6] = {
    {" ██ ", "█  █", "█  █", "█ ▄█", " ███", "   ▀"},  // Q
    {"█  █", "█  █", "█  █", "█  █", " ██ ", "    "},  // U
    {" ██ ", "█  █", "████", "█  █", "█  █", "    "},  // A
    {"███ ", "█  █", "███ ", "█ █ ", "█  █", "    "},  // R
    {"█  █", "██ █", "█ ██", "█  █", "█  █", "    "},  // N
};
constexpr std::size_t NAME_WIDTH = 26;

// Writes one text to `fd`, the live line erased first; the caller holds out_mutex().
void write_locked(int fd, std::string_view text) {
  if (g_live_drawn) {
    write_fd(g_console_fd, "\r\033[J");
    g_live_drawn = false;
  }
  write_fd(fd, text);
  if (g_tee) g_tee(text);
}
}  // namespace

void print_line(std::string_view text) {
  std::string s(text);
  s.push_back('\n');
  std::lock_guard lock(out_mutex());
  write_locked(g_console_fd, s);
}

void print_raw(std::string_view text) {
  std::lock_guard lock(out_mutex());
  write_locked(g_console_fd, text);
}

void print_error_line(std::string_view text) {
  std::string s(text);
  s.push_back('\n');
  std::lock_guard lock(out_mutex());
  write_locked(2, s);
}

void set_console_fd(int fd) {
  std::lock_guard lock(out_mutex());
  g_console_fd = fd;
}

int console_fd() {
  std::lock_guard lock(out_mutex());
  return g_console_fd;
}

bool colors_wanted(ColorMode mode, bool console_is_terminal, const char* no_color) {
  if (no_color != nullptr && *no_color != '\0') return false;
  if (mode == ColorMode::Always) return true;
  if (mode == ColorMode::Never) return false;
  return console_is_terminal;
}

void apply_color_mode(ColorMode mode) {
  if (!colors_wanted(mode, ::isatty(console_fd()) == 1, std::getenv("NO_COLOR"))) Colors::disable();
}

// The cursor is kept at the start of the live line, and the line is erased to the end of the
// screen: when a narrowed terminal has wrapped it onto several rows, the cursor is still on
// the first of them and every one goes (the live line is always the console's last).
void draw_live_line(std::string_view text) {
  std::string s = "\r";
  s += text;
  s += "\033[J\r";
  std::lock_guard lock(out_mutex());
  write_fd(g_console_fd, s);
  g_live_drawn = true;
}

void erase_live_line() {
  std::lock_guard lock(out_mutex());
  if (!g_live_drawn) return;
  write_fd(g_console_fd, "\r\033[J");
  g_live_drawn = false;
}

void set_console_tee(std::function<void(std::string_view)> tee) {
  std::lock_guard lock(out_mutex());
  g_tee = std::move(tee);
}

void print_to_tee(std::string_view text) {
  std::lock_guard lock(out_mutex());
  if (g_tee) g_tee(text);
}

std::string banner() {
  // Each box line is 80 columns: "║" + 78 columns of content + "║".
  const std::string right[6] = {"", "   Digital Evidence Packaging Tool", "   for Law Enforcement Submission", "",
                                fmt::format("   v{}", VERSION), ""};
  const auto& C = Colors::CYAN;
  auto box = [&](std::string_view content_colored, std::size_t visible_width) {
    std::size_t pad = visible_width >= 78 ? 0 : 78 - visible_width;
    return C + "║" + std::string(content_colored) + std::string(pad, ' ') + C + "║\n";
  };
  std::string b = "\n";
  b += C + "╔" + repeat("═", 78) + "╗\n";
  b += box("", 0);
  for (int i = 0; i < 6; ++i) {
    std::string name;
    for (int g = 0; g < 5; ++g) name += std::string(g ? " " : "") + GLYPHS[g][i];
    name += std::string(NAME_WIDTH - 24, ' ');
    std::string content = "  " + Colors::WHITE + name + C + right[i];
    b += box(content, 2 + NAME_WIDTH + right[i].size());
  }
  b += box("", 0);
  const std::string motto = "Collect. Hash. Document. Seal.";
  b += box("  " + Colors::DIM + motto + Colors::RESET, 2 + motto.size());
  const std::string maker = fmt::format("{} | {}", COMPANY, COMPANY_URL);
  b += box("  " + Colors::DIM + maker + Colors::RESET, 2 + maker.size());
  b += box("", 0);
  b += C + "╚" + repeat("═", 78) + "╝" + Colors::RESET + "\n";
  return b;
}

void print_banner() { print_raw(banner()); }

void print_section(std::string_view title) {
  std::string s = "\n";
  s += Colors::CYAN + repeat("═", 76) + "\n";
  s += "  " + Colors::WHITE + Colors::BOLD + std::string(title) + Colors::RESET + "\n";
  s += Colors::CYAN + repeat("═", 76) + Colors::RESET + "\n";
  print_raw(s);
}

std::string status_line(std::string_view message, std::string_view level) {
  struct Icon {
    std::string_view level, symbol;
    const std::string* color;
  };
  static const Icon ICONS[] = {
      {"info", "[ℹ]", &Colors::CYAN},  {"ok", "[✓]", &Colors::GREEN},   {"warn", "[⚠]", &Colors::YELLOW},
      {"error", "[✗]", &Colors::RED},  {"hash", "[#]", &Colors::MAGENTA}, {"file", "[→]", &Colors::BLUE},
      {"pack", "[◆]", &Colors::GREEN}, {"scan", "[⊕]", &Colors::MAGENTA}, {"ioc", "[◎]", &Colors::YELLOW},
  };
  const Icon* icon = &ICONS[0];
  for (const Icon& i : ICONS)
    if (i.level == level) icon = &i;
  // Messages carry file names and tools' output: their control characters are shown escaped,
  // so that none can move the cursor, recolour the console or start a line of its own.
  return "  " + *icon->color + std::string(icon->symbol) + Colors::RESET + " " +
         base::escape_control_chars(message);
}

void print_status(std::string_view message, std::string_view level) { print_line(status_line(message, level)); }

void print_status_lines(std::string_view message, std::string_view level) {
  std::size_t end = message.find('\n');
  std::string text = status_line(message.substr(0, end), level);
  while (end != std::string_view::npos) {
    message.remove_prefix(end + 1);
    end = message.find('\n');
    text += '\n';
    text += base::escape_control_chars(message.substr(0, end));
  }
  print_line(text);  // one unit, so no other thread's line comes in between
}

std::string format_size(double value) {
  if (value == 0) return "0 B";
  static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (value >= 1024 && u < 4) {
    value /= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}", value, UNITS[u]);
}

std::string format_size(std::uint64_t bytes) { return format_size(static_cast<double>(bytes)); }

void prepare_console() {
#if defined(_WIN32)
  // Escape-sequence processing is switched on by running an empty shell command once.
  if (std::system("") != 0) Colors::disable();
#endif
}

}  // namespace quarn::ui
