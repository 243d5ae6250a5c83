#pragma once
// Hashes the files of a pass ahead of their upload. While one file's calls
// wait for the target, one more thread reads and hashes the files after it,
// so the upload loop finds each hash ready instead of reading the file itself
// between two calls.
//
// Contract:
// - take(i) is called for i = 0, 1, 2, ... in order, at most once each, and
//   returns what sha256OfFile of files[i].Abs would return at that moment:
//   the hex, or its error with the same text. A file that needs no hash (a
//   marker, or one with a checksum already) gives an empty hex.
// - A hash made ahead is handed over only if the file has not changed since
//   it was opened for it (same file, size, modification and change times);
//   otherwise the file is hashed again at once.
// - At most `window` hashes are held ahead of the next take.
// - The destructor ends the thread and waits for it; a file being hashed
//   when it runs is abandoned between two blocks. The files vector must not
//   change while this object lives, except the Checksum of files already
//   taken.

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sync/upload_strategies.hpp"

namespace ravik::sync {

class HashAhead {
 public:
  HashAhead(const Context& ctx, const std::vector<ChangedFile>& files, std::size_t window = 16);
  ~HashAhead();
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;

  Result<std::string> take(std::size_t i);

  // True when files[i] is hashed before its upload: a real file without a checksum.
  static bool needsHash(const ChangedFile& f);

 private:
  struct Identity {
    unsigned long dev = 0, ino = 0;
    long long size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Done {
    Result<std::string> hex;
    Identity id;
    bool checked = false;  // id holds what the file was when it was opened
  };
  static Identity identityOf(const struct stat& sb);
  void run();
  Done hashOne(const std::string& path, char* buf, std::size_t bufSize);

  Context ctx_;  // cancelled by the destructor
  const std::vector<ChangedFile>& files_;
  std::size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Done> ready_;  // files next_ - ready_.size() .. next_ - 1
  std::size_t next_ = 0;    // the next file the thread looks at
  std::size_t taken_ = 0;
  bool workerWaits_ = false, takerWaits_ = false, stop_ = false;
  std::thread worker_;
};

}  // namespace ravik::sync
