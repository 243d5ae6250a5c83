#pragma once
// File helpers. State files are always replaced whole: a temporary file in
// the same folder (mode 0600 unless told otherwise), write, fsync, rename over
// the real file, fsync the folder. The temporary is removed on failure.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace ravik {

// Writes data to path through path + ".tmp" and a rename.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole file. A missing file gives an error of kind notFound.
Result<std::string> readFile(const std::string& path);

// Creates a folder and its parents with the given permission.
Status makeDirs(const std::string& path, mode_t mode = 0755);

bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);
bool pathExists(const std::string& path);

// Joins two path pieces with one "/".
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace ravik
