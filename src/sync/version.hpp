#pragma once
// History versions of Netdisk session files. The Netdisk keeps no versions
// for us, so before a synced file is replaced its current copy is renamed to
// "name (vN).ext" next to it; the new content is uploaded under the file's
// own name, and only once it is stored are the oldest history copies beyond
// the session's limit deleted. A failed upload gives the current copy its
// name back.
//
// History versions live only on the Netdisk: they are found again by listing
// the folder every time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baidupan/client.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "sync/upload_strategies.hpp"

namespace ravik::sync {

// (stem, extension): the extension starts at the last "." unless that dot is
// the first or the last character ("a.tar.gz" -> "a.tar", ".gz"; ".env" and
// "notes" have none).
std::pair<std::string, std::string> splitNameExt(std::string_view name);

// "<stem> (v<n>)<ext>".
std::string versionName(std::string_view stem, std::int64_t n, std::string_view ext);

// The version number of entryName when it is a history copy of the file
// with this stem and extension: exactly "<stem> (v<digits>)<ext>", case
// included ("report (v07).docx" is version 7 of "report.docx").
std::optional<std::int64_t> versionNumberOf(std::string_view entryName, std::string_view stem, std::string_view ext);

struct VersionedEntry {
  std::string name;
  std::int64_t version = 0;
};

// Error texts.
inline constexpr const char* kErrListTarget = "列出目标目录失败：";
inline constexpr const char* kErrMakeVersion = "生成历史版本失败：";

// Uploads a file to the Netdisk path; an empty-directory marker creates its
// folder instead.
Status uploadFileDirect(const Context& ctx, const baidupan::Client& client, const std::string& remotePath,
                        const ChangedFile& f);

// Uploads with a history version of the current copy when the file was synced
// before (existed) and the session keeps two or more copies; versions counts
// the current copy (1 to 5).
Status uploadWithVersionRotation(const Context& ctx, const baidupan::Client& client, const std::string& remotePath,
                                 bool existed, int versions, const ChangedFile& f);

}  // namespace ravik::sync
