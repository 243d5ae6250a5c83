// Pickers through zenity's file chooser.
//
// zenity prints the choice on standard output followed by a newline and
// exits with 0; it exits with 1 when the dialog is closed without a choice,
// and also (after a warning on standard error) when it cannot reach the
// display. Standard error is therefore read apart from the output: GTK
// writes harmless warnings there on ordinary runs too.
//
// Several files come back as one text with a separator between the paths.
// zenity's default "|", and a newline, may both occur in Linux file names,
// since any byte but NUL may. The separator used here is "//": the chooser
// returns canonical absolute paths, which never hold two "/" in a row, and a
// chosen file's path never ends in "/", so "//" can only be the separator
// and splitting at each occurrence recovers every path exactly (each piece
// after the first then starts with its own "/").

#include "platform/picker.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.hpp"

extern char** environ;

namespace ravik::platform {
namespace {

struct Run {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a program found on PATH, waits for it and keeps its standard output
// and standard error apart. Cancelling ctx kills it.
Result<Run> runSeparated(const Context& ctx, const std::vector<std::string>& argv) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  if (pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return fail(errnoError("pipe", "", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    return fail(Error("exec: " + argv[0] + ": " +
                      (rc == ENOENT ? std::string("executable file not found in $PATH") : std::strerror(rc))));
  }
  Run run;
  bool killed = false;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int openPipes = 2;
  char buf[4096];
  while (openPipes > 0) {
    if (ctx.done()) {
      // Whatever the dialog started may still hold the pipes: stop reading.
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int pr = ::poll(fds, 2, 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        --openPipes;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    if (auto e = ctx.err()) return fail(*e);
  }
  run.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// The last non-blank line zenity wrote on standard error.
std::string lastLine(const std::string& text) {
  auto lines = split(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto t = trim(*it); !t.empty()) return t;
  return {};
}

// Runs the chooser and returns its output without the final newline, or
// the error for this outcome. `what` names the dialog in messages.
Result<std::string> runChooser(const Context& ctx, std::vector<std::string> args, const std::string& what) {
  if (!hasDisplay())
    return fail("无法打开" + what + "：没有可用的图形桌面（DISPLAY 与 WAYLAND_DISPLAY 均未设置）");
  args.insert(args.begin(), "zenity");
  auto run = runSeparated(ctx, args);
  if (!run) {
    if (run.error().is(ErrorKind::cancelled) || run.error().is(ErrorKind::deadline)) return fail(run.error());
    return fail(Error::wrap("无法打开" + what + "（需要安装 zenity）：", run.error()));
  }
  const std::string detail = lastLine(run->err);
  if (run->exitCode == 1) {
    if (containsFold(run->err, "cannot open display"))
      return fail("无法打开" + what + "：无法连接图形桌面（" + detail + "）");
    return fail(pickerCancelled());
  }
  if (run->exitCode != 0) {
    std::string msg = run->exitCode < 0 ? "打开" + what + "失败（zenity 异常结束）"
                                        : "打开" + what + "失败（zenity 退出码 " + std::to_string(run->exitCode) + "）";
    if (!detail.empty()) msg += "：" + detail;
    return fail(msg);
  }
  std::string out = std::move(run->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

}  // namespace

const Error& pickerCancelled() {
  static const Error e("用户已取消");
  return e;
}

bool isPickerCancelled(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause())
    if (p->kind() == ErrorKind::plain && p->message() == pickerCancelled().message()) return true;
  return false;
}

std::vector<std::string> parsePickedFiles(const std::string& output) {
  std::vector<std::string> out;
  const std::string_view sep = kPickerSeparator;
  std::string_view rest = output;
  while (!rest.empty()) {
    auto at = rest.find(sep);
    std::string_view piece = rest.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + sep.size());
  }
  return out;
}

Result<std::string> pickDirectory(const Context& ctx, const std::string& title) {
  const std::string t = title.empty() ? "选择要同步的本地目录" : title;
  auto out = runChooser(ctx, {"--file-selection", "--directory", "--title=" + t}, "文件夹选择器");
  if (!out) return fail(out.error());
  if (out->empty()) return fail(pickerCancelled());
  return *out;
}

Result<std::vector<std::string>> pickFiles(const Context& ctx, const std::string& title) {
  const std::string t = title.empty() ? "选择要上传的文件" : title;
  auto out = runChooser(ctx,
                        {"--file-selection", "--multiple", std::string("--separator=") + kPickerSeparator,
                         "--title=" + t},
                        "文件选择器");
  if (!out) return fail(out.error());
  auto files = parsePickedFiles(*out);
  if (files.empty()) return fail(pickerCancelled());
  return files;
}

}  // namespace ravik::platform
