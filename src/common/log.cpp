/*
 * Stamps each message with the local time and writes it to stderr and, once a file is set, to that
 * file first. One mutex guards the descriptor and the writes, so lines from different threads do
 * not mix and the file is not closed or swapped in mid-line.
 */
#include "common/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "common/files.hpp"

namespace ravik {
namespace {

std::mutex mu;
int fileFd = -1;

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal before any byte was written means try again; any other error drops the rest of
      // the line without a report.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard g(mu);
  if (fileFd >= 0) writeAll(fileFd, out);
  writeAll(2, out);
}

namespace log {

bool setupFileLogging(const std::string& dir, const std::string& name) {
  std::string path = joinPath(dir, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    // Must run before mu is taken, because logLine locks the same non-recursive mutex. A file
    // opened earlier stays in use.
    logf("无法打开日志文件 {}: {}（继续使用 stderr）", path, errnoError("open", path, e).message());
    return false;
  }
  std::lock_guard g(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
  return true;
}

void resetToStderr() {
  std::lock_guard g(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
}

}  // namespace log
}  // namespace ravik
