/*
 * LineReader reads raw chunks from its descriptor into a buffer and cuts them into lines. prompt
 * prints the label and any default, reads one line, decodes and strips it, then returns the
 * default or the answer, or asks again. One reader on descriptor 0 is shared by every prompt, so
 * bytes read ahead for one question are kept for the next.
 */
#include "cli/line_input.hpp"

#include <stdexcept>

#include "base/fs_util.hpp"
#include "base/unicode.hpp"
#include "ui/console.hpp"

namespace quarn::cli {

std::optional<std::string> LineReader::read_line() {
  while (true) {
    // A buffered full line is returned before any further read, so several piped answers arriving
    // in one chunk are served one at a time. A trailing CR is dropped for CRLF input.
    if (auto nl = _buf.find('\n'); nl != std::string::npos) {
      std::string line = _buf.substr(0, nl);
      _buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // At end of input a leftover unterminated line is returned once; the next call returns absent.
    if (_eof) {
      if (_buf.empty()) return std::nullopt;
      std::string line = std::move(_buf);
      _buf.clear();
      return line;
    }
    char chunk[4096];
    const std::size_t n = base::read_some(_fd, chunk, sizeof chunk, "<stdin>");
    // A read of zero bytes marks end of input.
    if (n == 0) {
      _eof = true;
    } else {
      _buf.append(chunk, n);
    }
  }
}

LineReader& stdin_reader() {
  static LineReader reader(0);
  return reader;
}

std::string prompt(LineReader& in, const std::string& label, const std::string& default_value, bool required) {
  while (true) {
    std::string text = "  " + ui::Colors::CYAN + ">" + ui::Colors::RESET + " " + label;
    if (!default_value.empty()) text += " [" + default_value + "]";
    text += ": ";
    ui::print_raw(text);
    std::optional<std::string> line = in.read_line();
    if (!line) {
      // Answers piped in (or none, as from /dev/null) that end before the questions do.
      throw std::runtime_error("the answers on standard input ran out (no answer for '" + base::strip(label) + "')");
    }
    // Invalid UTF-8 is replaced rather than rejected, and the answer is stripped, so "  yes "
    // becomes "yes".
    std::string answer = base::strip(base::decode_utf8_replace(*line));
    // For example, "Classification" with default "CONFIDENTIAL" answered by Enter gives
    // "CONFIDENTIAL". An optional field with no default returns "", which is how the skip
    // questions are skipped.
    if (answer.empty() && !default_value.empty()) return default_value;
    if (!answer.empty() || !required) return answer;
    ui::print_line("    " + ui::Colors::RED + "This field is required." + ui::Colors::RESET);
  }
}

std::string prompt(const std::string& label, const std::string& default_value, bool required) {
  return prompt(stdin_reader(), label, default_value, required);
}

bool is_yes(const std::string& answer) {
  const std::string a = base::unicode_lower(answer);
  return a == "yes" || a == "y";
}

}  // namespace quarn::cli
