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
#include "common/http_types.hpp"

namespace ravik::server {

class StaticSite {
 public:
  // Fails when the folder holds no files at all.
  static Result<StaticSite> open(std::span<const EmbeddedFile> files);
  http::Reply serve(const http::Request& r) const;

 private:
  // path: the file's path in the site ("assets/x.js"); name: its base name.
  http::Reply serveFile(const http::Request& r, const std::string& path, std::string_view name,
                        std::string_view data) const;
  http::Reply listFolder(const http::Request& r, const std::string& dir) const;

  std::map<std::string, std::string_view> files_;  // "index.html" -> bytes
  std::set<std::string> dirs_;                     // "" (root), "assets", ...
};

// The embedded web interface with its cache rules: hashed files under
// "assets/" are cached for a year, everything else is revalidated. A file
// with a precompressed "<name>.gz" sibling is sent gzip-encoded to clients
// that accept it (unless a range is asked for).
http::Handler webHandler(const StaticSite& site);

// Content type of a file name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view name);

}  // namespace ravik::server
