/*
 * Picks a content type for a file name and percent-encodes text for a reply header. The type
 * lookup cuts the extension from the name, then asks two tables that are built on first use and
 * stay unchanged for the life of the process. Both tables use lower-case keys with the leading
 * dot, so the lookup must lower-case the extension first.
 */
#include "netdisk/names.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/strings.hpp"

namespace ravik::netdisk {

namespace {

// The system's table: /etc/mime.types ("type ext ext ..."), read once.
const std::map<std::string, std::string>& systemTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // emplace keeps the first type seen for an extension, so an earlier line of the file wins.
      // Without a readable file the map stays empty and the built-in table decides.
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace("." + toLowerASCII(ext), type);
    }
    return t;
  }();
  return table;
}

const std::map<std::string, std::string>& mediaTypes() {
  static const std::map<std::string, std::string> table = {
      {".avi", "video/x-msvideo"}, {".mp3", "audio/mpeg"},  {".mp4", "video/mp4"},   {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"}, {".aac", "audio/aac"},   {".m4a", "audio/mp4"},   {".m4v", "video/x-m4v"},
      {".ogg", "audio/ogg"},       {".wav", "audio/wav"},   {".flac", "audio/flac"}, {".webm", "video/webm"},
  };
  return table;
}

}  // namespace

std::string contentTypeForName(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot in a folder name is no extension: in "a.b/c" a slash follows the last dot. "x.tar.GZ"
  // gives ".gz".
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos)
    return "application/octet-stream";
  std::string ext = toLowerASCII(name.substr(dot));
  if (auto it = systemTypes().find(ext); it != systemTypes().end()) return it->second;
  if (auto it = mediaTypes().find(ext); it != mediaTypes().end()) return it->second;
  return "application/octet-stream";
}

std::string urlQueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  const std::string text = sanitizeUTF8(s);
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ravik::netdisk
