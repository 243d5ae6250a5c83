/*
 * Turns the daemon's arguments into an Options value, or into an exit code with text to print. The
 * option table is the centre: each entry carries its help, its default as text and a setter that
 * writes into one local Options, so lookup, parsing and the usage listing work from the same data.
 * Environment values go in first, so the command line overrides them and the usage text shows the
 * defaults in force.
 */
#include "app/options.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "platform/sysinfo.hpp"

namespace ravik::app {

std::string defaultDataDir() {
  std::string name = currentEdition().dataDirName;
  std::string home = platform::homeDir();
  if (home.empty()) return name;
  return joinPath(home, name);
}

namespace {

enum class Kind { integer, text, flag };

struct OptionSpec {
  std::string name;
  Kind kind;
  std::string help;
  std::string defText;  // default as text
  // Converts and stores the value; false means it did not parse, and the option then keeps its
  // former value.
  std::function<bool(const std::string&)> set;
};

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, leading 0).
std::optional<long long> parseIntAnyBase(std::string s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // A lone 0 stays decimal. 0x1F becomes 1F in base 16 and gives 31; 010 becomes 10 in base 8 and
  // gives 8. Underscores are dropped only in prefixed numbers, so 1_000 is refused below.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
    std::erase(s, '_');
  }
  // Catches an empty rest, as from a lone sign or 0x.
  if (s.empty()) return std::nullopt;
  // strtoll would by itself accept leading spaces, a second sign or another 0x, so every character
  // must first be a digit of the base. Letters count from 10, so f is 15, and other characters get
  // 99, above any base used here.
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                          : 99;
    if (d >= base) return std::nullopt;
  }
  // strtoll reports overflow through errno and does not reset it, so it must be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, base);
  if (errno != 0 || *end != 0) return std::nullopt;
  return neg ? -v : v;
}

std::string usageText(const std::vector<OptionSpec>& specs) {
  std::vector<const OptionSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of ravik-daemon:\n";
  for (const auto* s : sorted) {
    out += "  -" + s->name;
    if (s->kind == Kind::integer) out += " int";
    if (s->kind == Kind::text) out += " string";
    out += "\n    \t" + s->help;
    if (s->kind == Kind::text && !s->defText.empty()) out += " (default " + quote(s->defText) + ")";
    if (s->kind == Kind::integer && s->defText != "0") out += " (default " + s->defText + ")";
    if (s->kind == Kind::flag && s->defText == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  Options o;
  o.port = envIntOr("RAVIK_DAEMON_PORT", currentEdition().defaultPort);
  o.addr = envOr("RAVIK_DAEMON_ADDR", "127.0.0.1");
  o.data = envOr("RAVIK_DAEMON_DATA", defaultDataDir());

  // The setters hold references to o, so they must run before it is copied into the outcome. When
  // an option is given twice, the last value wins.
  std::vector<OptionSpec> specs = {
      {"port", Kind::integer, "监听端口（仅 loopback）", std::to_string(o.port),
       [&](const std::string& v) {
         auto n = parseIntAnyBase(v);
         // long long is wider than int, so the bounds are tested before the cast narrows the
         // value.
         if (!n || *n < INT_MIN || *n > INT_MAX) return false;
         o.port = static_cast<int>(*n);
         return true;
       }},
      {"addr", Kind::text, "监听地址，请保持在 loopback", o.addr, [&](const std::string& v) { return o.addr = v, true; }},
      {"data", Kind::text, "持久化状态目录", o.data, [&](const std::string& v) { return o.data = v, true; }},
      {"open-login", Kind::flag, "启动时打开本地文件浏览页", "true",
       [&](const std::string& v) {
         auto b = parseBool(v);
         return b ? (o.openLogin = *b, true) : false;
       }},
      {"notify-uninstall", Kind::flag, "通知服务端删除本客户端同步关系后退出（供安装包卸载器调用）", "false",
       [&](const std::string& v) {
         auto b = parseBool(v);
         return b ? (o.notifyUninstall = *b, true) : false;
       }},
      {"prepare-upgrade", Kind::flag,
       "覆盖式升级前置：通知正在运行的同版本实例暂停全部同步任务并退出（供安装脚本调用）", "false",
       [&](const std::string& v) {
         auto b = parseBool(v);
         return b ? (o.prepareUpgrade = *b, true) : false;
       }},
  };
  auto bad = [&](const std::string& why) {
    ParseOutcome out;
    out.exitCode = 2;
    out.errText = why + "\n" + usageText(specs);
    return out;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      ParseOutcome out;
      out.exitCode = 0;
      out.errText = usageText(specs);
      return out;
    }
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) return bad("flag provided but not defined: -" + name);
    if (spec->kind == Kind::flag) {
      // A flag takes a value only after an equals sign and never uses up the next argument: in
      // -open-login false the flag becomes true, and false then ends the options.
      if (!hasValue) value = "true";
      if (!spec->set(value)) return bad(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken even when it starts with a dash, and ++i keeps the loop from
      // reading it as an option.
      value = args[++i];
    }
    if (!spec->set(value)) return bad(fmt::format("invalid value {} for flag -{}: parse error", quote(value), name));
  }
  ParseOutcome out;
  out.options = o;
  return out;
}

}  // namespace ravik::app
