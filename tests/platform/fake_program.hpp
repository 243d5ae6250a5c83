#pragma once
// Small shell scripts that stand in for desktop programs found on PATH.

#include <sys/stat.h>

#include <string>

#include "test_util.hpp"

namespace ravik::test {

// Writes dir/name as an executable shell script with the given body.
inline void writeFakeProgram(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  writeTextFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// PATH with dir in front of the current one.
inline std::string pathWithFirst(const std::string& dir) {
  const char* old = std::getenv("PATH");
  return dir + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace ravik::test
