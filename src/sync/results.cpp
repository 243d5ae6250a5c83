/*
 * Writes file results as JSON text directly into one string, leaving out "error" for files without
 * one.
 */
#include "sync/results.hpp"

#include "common/json.hpp"

namespace ravik::sync {

std::string resultsText(const std::vector<FileResult>& files) {
  std::size_t size = 2;
  // The 80 bytes estimate the keys, quotes and number of one entry; escaped characters can exceed
  // it, and the string then simply grows.
  for (const auto& f : files) size += f.SourcePath.size() + f.TargetPath.size() + f.Error.size() + 80;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileResult& f = files[i];
    if (i) out += ',';
    out += "{\"sourcePath\":";
    appendJSONString(out, f.SourcePath);
    out += ",\"targetPath\":";
    appendJSONString(out, f.TargetPath);
    out += f.OK ? ",\"ok\":true" : ",\"ok\":false";
    if (!f.Error.empty()) {
      out += ",\"error\":";
      appendJSONString(out, f.Error);
    }
    out += ",\"bytes\":";
    out += std::to_string(f.Bytes);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ravik::sync
