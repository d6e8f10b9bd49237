/*
 * Guesses a media type from a file name's extension. A table is built once under std::call_once: a
 * built-in list first, then entries from /etc/mime.types assigned over it. guess_mime_type drops
 * the folder part and maps the tar shorthands straight to application/x-tar. It then looks through
 * one compression extension and looks the lower-cased extension up in the table.
 */
#include "base/mime.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/unicode.hpp"

namespace quarn::base {
namespace {

const std::unordered_map<std::string, std::string>& table() {
  static std::unordered_map<std::string, std::string> t;
  static std::once_flag once;
  std::call_once(once, [] {
    t = {
        {".txt", "text/plain"},        {".log", "text/plain"},          {".csv", "text/csv"},
        {".html", "text/html"},        {".htm", "text/html"},           {".css", "text/css"},
        {".js", "text/javascript"},    {".json", "application/json"},   {".xml", "text/xml"},
        {".pdf", "application/pdf"},   {".zip", "application/zip"},     {".tar", "application/x-tar"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".bmp", "image/bmp"},           {".svg", "image/svg+xml"},
        {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},         {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},       {".ogg", "audio/ogg"},           {".eml", "message/rfc822"},
        {".doc", "application/msword"}, {".exe", "application/octet-stream"},
        {".pcap", "application/vnd.tcpdump.pcap"}, {".sh", "application/x-sh"},
        {".py", "text/x-python"},      {".md", "text/markdown"},
    };
    // When the file cannot be opened, getline reads nothing and the built-in list stays as it is.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      // Each line reads "type ext ext ..."; a line with only a type adds nothing, and a word
      // starting with "#" ends the line.
      if (!(ls >> type)) continue;
      while (ls >> ext) {
        if (ext[0] == '#') break;
        // Keys are stored lower-cased with a leading dot, the form the look-up uses, and a later
        // line replaces an earlier entry.
        t["." + ascii_lower(ext)] = type;
      }
    }
  });
  return t;
}

}  // namespace

std::optional<std::string> guess_mime_type(std::string_view filename) {
  std::string name(filename);
  auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  auto ext_of = [](const std::string& n) -> std::string {
    auto dot = n.find_last_of('.');
    // A dot at position 0, as in ".bashrc", does not start an extension.
    if (dot == std::string::npos || dot == 0) return "";
    return n.substr(dot);
  };
  std::string ext = ext_of(name);
  static const char* const ENCODINGS[] = {".gz", ".bz2", ".xz", ".z", ".br", ".tgz", ".taz", ".tz2", ".tbz2", ".txz"};
  std::string lext = ascii_lower(ext);
  if (lext == ".tgz" || lext == ".taz") return "application/x-tar";
  if (lext == ".tz2" || lext == ".tbz2" || lext == ".txz") return "application/x-tar";
  for (const char* enc : ENCODINGS) {
    if (lext == enc) {
      // For "a.tar.GZ", ".gz" matches, so the name becomes "a.tar" and ".tar" is looked up. The
      // break means only one compression extension is looked through.
      name = name.substr(0, name.size() - ext.size());
      ext = ext_of(name);
      lext = ascii_lower(ext);
      break;
    }
  }
  if (lext.empty()) return std::nullopt;
  const auto& t = table();
  if (auto it = t.find(lext); it != t.end()) return it->second;
  return std::nullopt;
}

}  // namespace quarn::base
