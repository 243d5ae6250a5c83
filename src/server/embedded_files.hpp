#pragma once
// The web interface's files built into the executable, by path relative to
// the site root ("index.html", "assets/index-1a2b3c4d.js").

#include <span>
#include <string_view>

namespace ravik::server {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedWebFiles();

}  // namespace ravik::server
