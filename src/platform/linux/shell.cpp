/*
 * Starts other programs with posix_spawnp, in two ways. startDetached returns as soon as the
 * program runs and hands its pid to a shared Reaper, whose thread collects the exit status later.
 * runCommand stays with its child: it gathers the output through a pipe, waits for the exit and
 * kills the child when the context ends. shellOpen is startDetached applied to xdg-open.
 */
#include "platform/shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ravik::platform {
namespace {

// The pointers borrow the strings of argv, so argv must outlive the spawn call. The closing null
// ends the list for exec.
std::vector<char*> cargv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& prog, int err) {
  return Error("exec: " + prog + ": " + (err == ENOENT ? std::string("executable file not found in $PATH")
                                                        : std::string(std::strerror(err))));
}

// Reaps the programs started without waiting. One thread waits for them all,
// polling each pending child without blocking (so it never takes the exit
// status of a child that runCommand waits for), and sleeps while there is
// none. It belongs to this module and is joined when the process ends
// normally; a program still running then is left to init.
class Reaper {
 public:
  // Sets the flag under the lock, so the loop cannot miss it between testing and sleeping, then
  // joins the thread.
  ~Reaper() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The thread is created with the first pid, so a process that detaches nothing never has one.
  void add(pid_t pid) {
    {
      std::lock_guard g(mu_);
      pending_.push_back(pid);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
        continue;
      }
      // ECHILD means there is nothing left to wait for, so the pid is dropped too instead of being
      // polled forever.
      std::erase_if(pending_, [](pid_t pid) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      });
      // Only stopping cuts this pause short. A pid added meanwhile is looked at in the next round,
      // at most about 100 ms later.
      cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return stopping_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A spawned program inherits the caller's signal mask. The empty mask keeps signals blocked here
  // from staying blocked there.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  auto av = cargv(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(startError(argv[0], rc));
  reaper().add(pid);
  return {};
}

Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv, bool combineStderr) {
  if (argv.empty()) return fail("exec: no command");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (combineStderr)
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  auto av = cargv(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(startError(argv[0], rc));
  }
  CommandResult res;
  bool killed = false;
  char buf[4096];
  for (;;) {
    // SIGKILL is sent once. The 100 ms poll below bounds how long a cancellation goes unnoticed
    // while the program is silent.
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that no process holds the write end any more. This works only because our
    // own copy was closed after the spawn.
    if (n <= 0) break;
    res.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    if (auto e = ctx.err()) return fail(*e);
  }
  // An exit code of -1 stands for an end by signal.
  res.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

Status shellOpen(const std::string& target) { return startDetached({"xdg-open", target}); }

}  // namespace ravik::platform
