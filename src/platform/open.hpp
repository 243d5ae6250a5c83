#pragma once
// Handing URLs, files and folders to the desktop (xdg-open). Nothing here
// waits for the program that opens them; the error is the start error.

#include <string>

#include "common/error.hpp"

namespace ravik::platform {

// Opens a URL in the default browser. The URL is trimmed; a blank one does
// nothing and succeeds.
Status openBrowser(const std::string& url);

// Opens a file with its associated program. The path is trimmed; a blank
// one fails with "路径为空".
Status openLocalFile(const std::string& path);

// Opens a folder in the file manager. The path is trimmed; a blank one does
// nothing and succeeds. A missing folder is created first, with its parents
// (0755); a path that names something other than a folder fails without
// opening anything.
Status openLocalPath(const std::string& path);

}  // namespace ravik::platform
