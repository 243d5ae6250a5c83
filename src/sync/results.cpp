#include "sync/results.hpp"

#include "common/json.hpp"
#include "common/strings.hpp"

namespace ravik::sync {
namespace {

// A JSON string as encodeJSON writes it. Plain text (no quote, backslash or
// control character, well-formed UTF-8) is copied with only "<", ">" and
// "&" escaped; anything else goes through the encoder itself.
void appendString(std::string& out, const std::string& s) {
  bool plain = true;
  std::size_t markup = 0;
  bool wide = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
    if (c == '<' || c == '>' || c == '&') ++markup;
    if (c >= 0x80) wide = true;
  }
  if (plain && wide) plain = validUTF8(s);
  if (!plain) {
    out += encodeJSON(json(s));
    return;
  }
  out += '"';
  if (markup == 0) {
    out += s;
  } else {
    for (char c : s) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
    }
  }
  out += '"';
}

}  // namespace

std::string resultsText(const std::vector<FileResult>& files) {
  std::size_t size = 2;
  for (const auto& f : files) size += f.SourcePath.size() + f.TargetPath.size() + f.Error.size() + 80;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileResult& f = files[i];
    if (i) out += ',';
    out += "{\"sourcePath\":";
    appendString(out, f.SourcePath);
    out += ",\"targetPath\":";
    appendString(out, f.TargetPath);
    out += f.OK ? ",\"ok\":true" : ",\"ok\":false";
    if (!f.Error.empty()) {
      out += ",\"error\":";
      appendString(out, f.Error);
    }
    out += ",\"bytes\":";
    out += std::to_string(f.Bytes);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ravik::sync
