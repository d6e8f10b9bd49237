/*
 * Builds and reads the sha256sum-style member checklist of a package folder. write_checklist lists
 * the regular files under the folder in sorted order, takes digests from `known` where present and
 * hashes the rest on a worker pool, then writes every line through checklist_line in one atomic
 * write. parse_checklist turns such text back into a map of path to lower-case hash, and sets
 * aside lines that do not fit the form and paths that repeat. escaped and unescaped mirror each
 * other, so a path with a backslash or line feed survives the round trip.
 */
#include "seal/checklist.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "base/worker_pool.hpp"
#include "core/hashing.hpp"

namespace quarn::seal {

namespace fs = std::filesystem;

namespace {

// Only backslash and line feed force the escaped form; any other byte, a carriage return included,
// is written as it is.
bool needs_escape(std::string_view path) { return path.find_first_of("\\\n") != std::string_view::npos; }

// A backslash is doubled and a line feed becomes the two characters "\n", so a name holding a line
// break still fits on one checklist line.
std::string escaped(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// After a backslash, "n" yields a line feed and any other character is taken literally, so "\\"
// yields one backslash; a lone backslash at the very end is kept as it is.
std::string unescaped(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      ++i;
      out += path[i] == 'n' ? '\n' : path[i];
    } else {
      out += path[i];
    }
  }
  return out;
}

// Exactly 64 hex digits in either case; parse_checklist lowers them afterwards.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Every regular file under `dir` as a relative path with "/" separators (links not followed).
std::vector<std::string> member_paths(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // is_regular_file follows links, so the symlink test is what keeps a link to a regular file
    // out of the list.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Only the top-level checklist is left out; a file of the same name in a subfolder has a
    // longer relative path and is listed.
    if (rel != CHECKLIST_NAME) out.push_back(std::move(rel));
  }
  // The sort order of these "/"-separated strings is the line order of the written file.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string checklist_line(const std::string& sha256, const std::string& relative_path) {
  // sha256sum puts its escape mark before the hash, not before the path.
  if (needs_escape(relative_path)) return "\\" + sha256 + "  " + escaped(relative_path) + "\n";
  return sha256 + "  " + relative_path + "\n";
}

std::size_t write_checklist(const fs::path& package_dir, const std::map<std::string, std::string>& known,
                            unsigned workers) {
  const std::vector<std::string> paths = member_paths(package_dir);
  std::vector<std::string> digests(paths.size());
  std::vector<std::size_t> to_hash;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A known digest is written as given, without rehashing, so its letter case is the caller's;
    // entries of `known` that name no file here are ignored.
    if (auto found = known.find(paths[i]); found != known.end()) digests[i] = found->second;
    else to_hash.push_back(i);
  }
  // The documents of a dense scan run to gigabytes and each digest is sequential, so the
  // files are hashed side by side, the largest first: the last to finish is then a small one.
  std::vector<std::uintmax_t> sizes(paths.size(), 0);
  for (std::size_t i : to_hash) {
    std::error_code ec;
    // The size only orders the work; a file whose size cannot be read counts as 0 and is hashed
    // last.
    const std::uintmax_t n = fs::file_size(package_dir / paths[i], ec);
    sizes[i] = ec ? 0 : n;
  }
  // stable_sort keeps path order among equal sizes, so ties are submitted in the same order on
  // every run.
  std::stable_sort(to_hash.begin(), to_hash.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  {
    base::WorkerPool pool(base::choose_workers(workers, 4));
    std::vector<std::future<void>> done;
    done.reserve(to_hash.size());
    for (std::size_t i : to_hash)
      done.push_back(pool.submit([&, i] {
        base::check_interrupt();
        digests[i] = core::compute_package_hash(package_dir / paths[i]);
      }));
    // Every task is waited for before any get() can throw, so no task is still writing into
    // `digests` when an exception leaves the block.
    for (std::future<void>& f : done) f.wait();
    for (std::future<void>& f : done) f.get();  // the first failure, in the order submitted
  }
  std::string text;
  // Lines follow the sorted `paths`, one per member, so the count returned below equals the lines
  // written.
  for (std::size_t i = 0; i < paths.size(); ++i) text += checklist_line(digests[i], paths[i]);
  base::write_file_atomic(package_dir / CHECKLIST_NAME, text);
  return paths.size();
}

Checklist parse_checklist(std::string_view text) {
  Checklist out;
  for (std::string line : base::split(text, "\n")) {
    // One trailing CR is dropped so CR LF text parses as LF text; blank lines are skipped, not
    // counted as malformed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const bool escapes = line[0] == '\\';
    std::string_view rest(line);
    if (escapes) rest.remove_prefix(1);
    // sha256sum writes "  " (text mode) or " *" (binary mode) between the hash and the name.
    if (rest.size() < 67 || !is_hex_digest(rest.substr(0, 64)) || rest[64] != ' ' ||
        (rest[65] != ' ' && rest[65] != '*')) {
      // The line is kept as read, its leading backslash included, minus any CR.
      out.malformed.push_back(line);
      continue;
    }
    // Everything from the 67th character on is the path, spaces included, so "a b" stays whole;
    // the minimum size of 67 keeps the path from being empty.
    std::string path = escapes ? unescaped(rest.substr(66)) : std::string(rest.substr(66));
    std::string hash = base::ascii_lower(rest.substr(0, 64));
    // The first listing of a path wins; a later one is dropped from `entries` and its path
    // recorded in `duplicates`.
    if (!out.entries.emplace(path, std::move(hash)).second) out.duplicates.push_back(std::move(path));
  }
  return out;
}

}  // namespace quarn::seal
