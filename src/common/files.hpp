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

// The same for content produced piece by piece, so a large file never has to
// be held in memory whole. Nothing replaces path until commit() succeeds; a
// writer dropped before that removes its temporary.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path, mode_t mode = 0600);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The first failure sticks: later writes do nothing and commit reports it.
  Status write(std::string_view data);
  Status commit();

 private:
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  Status st_;
};

// Fault injection for tests of state files: arms one failure of the next
// write, fsync or rename of an atomic file write whose target path ends with
// pathSuffix (empty matches any). A failed write still writes half of its
// data first, as a full disk does. Each armed fault fires once.
enum class FileOp { write, fsync, rename };
struct FileFaults {
  static void failNext(FileOp op, int err, std::string pathSuffix = {});
  // Disarms every fault not yet fired.
  static void clear();
};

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
