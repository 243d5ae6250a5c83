#pragma once
// Serves a read-only in-memory folder the way a standard static file server
// does: index pages, redirects for "/index.html" and folder slashes, folder
// listings, content types by extension, and byte ranges.

#include <map>
#include <set>
#include <span>
#include <string>

#include "common/error.hpp"
#include "server/embedded_files.hpp"
#include "server/http.hpp"

namespace ravik::server {

class StaticSite {
 public:
  // Fails when the folder holds no files at all.
  static Result<StaticSite> open(std::span<const EmbeddedFile> files);
  void serve(const Request& r, ResponseWriter& w) const;

 private:
  void serveFile(const Request& r, ResponseWriter& w, std::string_view name, std::string_view data) const;
  void listFolder(const Request& r, ResponseWriter& w, const std::string& dir) const;

  std::map<std::string, std::string_view> files_;  // "index.html" -> bytes
  std::set<std::string> dirs_;                     // "" (root), "assets", ...
};

// The embedded web interface with its cache rules: hashed files under
// "assets/" are cached for a year, everything else is revalidated.
Handler webHandler(const StaticSite& site);

// Content type of a file name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view name);

}  // namespace ravik::server
