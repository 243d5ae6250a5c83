#pragma once
// Read-only views of the local disk for the web interface: the well-known
// folders of the user ("/api/fs/places") and the entries of one folder
// ("/api/fs/list"). The handlers and the functions behind them return the
// JSON reply itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.hpp"
#include "common/json.hpp"

namespace ravik::server {

// "/api/fs/places": a method other than GET gives 405 {"ok": false}.
http::Reply handleFSPlaces(http::Request& r);
// "/api/fs/list" with the decoded "path" query value ("" when absent): a
// method other than GET gives 405 {"ok": false, "error": "仅支持 GET"}.
http::Reply handleFSList(http::Request& r);

// 200 {"ok": true, "home", "places"}: home, Desktop, Documents and Downloads
// in that order, each only when it is an existing folder.
http::Reply fsPlaces();

// The listing of one folder with its status: 200, or 400/403/404 when the
// path cannot be resolved, 403/500 when the folder cannot be read.
http::Reply listDir(std::string_view path);

struct FsEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  std::int64_t Size = 0;   // 0 for folders
  std::int64_t MTime = 0;  // Unix milliseconds
};
ordered_json toJson(const FsEntry& e);

// Lexical cleaning of an absolute path: duplicate "/", "." and ".." removed
// ("/a/../b/./c//" gives "/b/c"; ".." at the root stays at the root).
std::string cleanAbsPath(std::string_view path);

// Sorts folders before files, each group by names compared in lower case,
// character code by character code (the exact name breaks ties).
void sortEntries(std::vector<FsEntry>& entries);

}  // namespace ravik::server
