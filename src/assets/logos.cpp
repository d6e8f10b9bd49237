/*
 * Produces data URIs for the report's own logo and for a client's logo, and copies a client logo
 * into a package folder. The own logo comes from built-in base64 when present. Otherwise it comes
 * from the first readable file among paths derived from the program's location, home folder and
 * platform, and failing that from the inline SVG. A client logo needs an image type and must pass
 * _validate_image_bytes.
 */
#include "assets/logos.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/base64.hpp"
#include "base/fs_util.hpp"
#include "base/mime.hpp"
#include "base/platform.hpp"
#include "base/unicode.hpp"

namespace quarn::assets {

namespace fs = std::filesystem;

const std::string_view HALVANE_LOGO_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 200" width="80" height="80">)"
    R"(<polygon points="100,6 181.4,53 181.4,147 100,194 18.6,147 18.6,53" fill="#00d4ff"/>)"
    R"(<polygon points="100,12 176.2,56 176.2,144 100,188 23.8,144 23.8,56" fill="#0d1117"/>)"
    R"(<polygon points="100,20 169.3,60 169.3,140 100,180 30.7,140 30.7,60" fill="#161b22"/>)"
    R"(<rect x="62" y="56" width="17" height="88" fill="#00d4ff"/>)"
    R"(<rect x="121" y="56" width="17" height="88" fill="#00d4ff"/>)"
    R"(<rect x="79" y="92.5" width="42" height="15" fill="#00d4ff"/>)"
    R"(<rect x="70" y="152" width="60" height="4" fill="#a855f7"/>)"
    R"(</svg>)";

namespace {

constexpr std::string_view kPngPrefix = "data:image/png;base64,";

// Lowercased and keeps the dot, e.g. "Logo.PNG" gives ".png"; a path with no extension gives an
// empty string.
std::string lower_extension(const std::string& path) {
  return base::unicode_lower(fs::path(path).extension().string());
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

struct LogoType {
  std::string_view extension;
  std::string_view mime;
};

// Looked up before any MIME guess, so these extensions always get this fixed type.
constexpr std::array<LogoType, 8> kLogoTypes{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
}};

// Only extensions with a fixed binary signature get a value; .svg and unknown extensions get
// nullopt and are handled by the caller.
std::optional<std::string_view> required_leading_bytes(std::string_view ext) {
  using namespace std::string_view_literals;
  if (ext == ".png") return "\x89PNG"sv;
  if (ext == ".jpg" || ext == ".jpeg") return "\xFF\xD8\xFF"sv;
  if (ext == ".gif") return "GIF8"sv;
  if (ext == ".bmp") return "BM"sv;
  if (ext == ".webp") return "RIFF"sv;
  if (ext == ".ico") return "\x00\x00\x01\x00"sv;
  return std::nullopt;
}

// Two levels above the executable, e.g. /opt/app/bin/tool gives /opt/app. It is empty when
// /proc/self/exe cannot be read, which drops the root-based entries from the search.
fs::path program_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().parent_path();
}

}  // namespace

std::vector<fs::path> _halvane_logo_search_paths(const fs::path& root, const fs::path& home,
                                                 std::string_view platform) {
  std::vector<fs::path> paths;
  if (!root.empty()) {
    paths.push_back(root / "assets" / "halvane_logo.png");
    paths.push_back(root / "src" / "assets" / "halvane_logo.png");
  }
  if (platform == "windows") {
    paths.push_back(home / "AppData" / "Local" / "QUARN" / "halvane_logo.png");
  } else if (platform == "darwin") {
    paths.push_back(home / "Library" / "Application Support" / "QUARN" / "halvane_logo.png");
  } else {
    paths.push_back(home / ".config" / "quarn" / "halvane_logo.png");
  }
  return paths;
}

// Any non-empty built-in text wins and is labelled PNG without a check. File candidates are also
// labelled PNG whatever their bytes. The inline SVG is the last resort, so the result is never
// empty.
std::string _halvane_logo_data_uri(std::string_view builtin_base64,
                                   const std::vector<fs::path>& search_paths) {
  if (!builtin_base64.empty()) {
    std::string uri(kPngPrefix);
    uri += builtin_base64;
    return uri;
  }
  for (const auto& candidate : search_paths) {
    if (!file_exists(candidate)) continue;
    try {
      return std::string(kPngPrefix) + base::base64_encode(base::read_file(candidate));
    } catch (const std::exception&) {
      // An unreadable file is skipped; the next source is tried.
    }
  }
  return "data:image/svg+xml;base64," + base::base64_encode(HALVANE_LOGO_SVG);
}

std::string get_halvane_logo_data_uri() {
  if (!HALVANE_LOGO_BASE64.empty()) return _halvane_logo_data_uri(HALVANE_LOGO_BASE64, {});
  return _halvane_logo_data_uri(
      {}, _halvane_logo_search_paths(program_root(), base::home_dir(), base::platform_name()));
}

// Content under four bytes fails for every extension. For .svg, only the first 200 bytes, decoded
// and lowercased, are searched for an svg or xml opening tag. An extension with no rule passes.
bool _validate_image_bytes(std::string_view content, std::string_view extension) {
  if (content.size() < 4) return false;
  if (auto lead = required_leading_bytes(extension)) return content.substr(0, lead->size()) == *lead;
  if (extension == ".svg") {
    const std::string head = base::unicode_lower(base::decode_utf8_replace(content.substr(0, 200)));
    return head.find("<svg") != std::string::npos || head.find("<?xml") != std::string::npos;
  }
  return true;
}

std::optional<std::string> load_client_logo(const std::string& logo_path) {
  if (logo_path.empty() || !file_exists(logo_path)) return std::nullopt;
  const std::string ext = lower_extension(logo_path);
  std::string mime;
  for (const auto& t : kLogoTypes) {
    if (t.extension == ext) mime = t.mime;
  }
  // An extension outside the table falls back to the guessed type, which must start with image/.
  // Such a file then passes validation on its size alone.
  if (mime.empty()) {
    auto guessed = base::guess_mime_type(logo_path);
    if (!guessed || !base::starts_with(*guessed, "image/")) return std::nullopt;
    mime = *guessed;
  }
  std::string content;
  try {
    content = base::read_file(logo_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!_validate_image_bytes(content, ext)) return std::nullopt;
  return "data:" + mime + ";base64," + base::base64_encode(content);
}

std::optional<std::string> copy_client_logo_to_package(const std::string& logo_path,
                                                       const fs::path& docs_dir) {
  if (logo_path.empty() || !file_exists(logo_path)) return std::nullopt;
  // The target name keeps only the lowercased extension, so an earlier client_logo with the same
  // extension is overwritten.
  const std::string name = "client_logo" + lower_extension(logo_path);
  const fs::path target = docs_dir / name;
  // The source's times are taken before reading it, so the copy carries them unchanged.
  struct stat st {};
  if (::stat(logo_path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  fs::copy_file(logo_path, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  // Copies all permission bits of the source, including setuid, setgid and sticky.
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return std::nullopt;
  // Access time first, then modification time, as utimensat expects. Flags of 0 make it follow a
  // symlink at the target.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return std::nullopt;
  return name;
}

}  // namespace quarn::assets
