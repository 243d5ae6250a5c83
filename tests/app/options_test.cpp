/*
 * Checks how command-line arguments and environment variables become daemon options, and how a
 * listen host becomes a URL fit to show. The option tests each hold a CleanEnv for their whole
 * length, so settings of the machine running them don't leak into the expected defaults. They then
 * run parseOptions, mostly over tables of cases, and look either at the options it yields or at
 * its exit code and error text. Single variables are overridden in inner scopes on top of the
 * clean base.
 */
#include <gtest/gtest.h>

#include "app/options.hpp"
#include "common/listen_url.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::app;
using ravik::test::ScopedEnv;

namespace {
// Hold this as a named local at the top of a test: a temporary would be gone before parseOptions
// reads the environment. The fixed HOME is what makes the expected data directory predictable.
struct CleanEnv {
  ScopedEnv p{"RAVIK_DAEMON_PORT", std::nullopt};
  ScopedEnv a{"RAVIK_DAEMON_ADDR", std::nullopt};
  ScopedEnv d{"RAVIK_DAEMON_DATA", std::nullopt};
  ScopedEnv h{"HOME", "/home/someone"};
};
}  // namespace

TEST(Options, DefaultsFromEditionAndEnvironment) {
  CleanEnv env;
  auto o = parseOptions({});
  ASSERT_TRUE(o.options);
  EXPECT_EQ(o.options->port, 38734);
  EXPECT_EQ(o.options->addr, "127.0.0.1");
  EXPECT_EQ(o.options->data, "/home/someone/.velmora-personal");
  EXPECT_TRUE(o.options->openLogin);
  EXPECT_FALSE(o.options->notifyUninstall);
  EXPECT_FALSE(o.options->prepareUpgrade);
  struct Case {
    std::string envPort;
    int want;
  };
  // Only a positive number counts as a port. Zero, a negative number, letters and an empty value
  // fall back to the default without an error.
  for (const auto& tc : std::vector<Case>{{"0", 38734}, {"-5", 38734}, {"abc", 38734}, {"", 38734}, {"40000", 40000}}) {
    ScopedEnv e("RAVIK_DAEMON_PORT", tc.envPort);
    EXPECT_EQ(parseOptions({}).options->port, tc.want) << tc.envPort;
  }
  ScopedEnv e("RAVIK_DAEMON_PORT", "40000");
  ScopedEnv a("RAVIK_DAEMON_ADDR", "0.0.0.0");
  ScopedEnv d("RAVIK_DAEMON_DATA", "/tmp/state");
  // Flags beat the environment, one option at a time: 41000 replaces 40000 and /x replaces
  // /tmp/state, while the address has no flag here and keeps the environment's value.
  auto over = parseOptions({"-port", "41000", "--data=/x"});
  EXPECT_EQ(over.options->port, 41000);
  EXPECT_EQ(over.options->addr, "0.0.0.0");
  EXPECT_EQ(over.options->data, "/x");
  // Even with an empty HOME there must be some data directory.
  ScopedEnv noHome("HOME", "");
  EXPECT_EQ(defaultDataDir().empty(), false);
}

TEST(Options, SyntaxOfFlags) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> args;
    bool openLogin, uninstall, upgrade;
    int port;
  };
  // Numbers may carry a base prefix or a sign, so 0x10 is 16 and +7 is 7. The first word that is
  // no flag ends parsing: after "rest" the second -port is not read and 9 stays.
  for (const auto& tc : std::vector<Case>{
           {{"-open-login=false"}, false, false, false, 38734},
           {{"--open-login=0"}, false, false, false, 38734},
           {{"-open-login", "false"}, true, false, false, 38734},  // a bare flag takes no value; "false" ends the options
           {{"-notify-uninstall", "-prepare-upgrade"}, true, true, true, 38734},
           {{"-port=0x10"}, true, false, false, 16},
           {{"--port", "+7"}, true, false, false, 7},
           {{"-port", "9", "rest", "-port", "10"}, true, false, false, 9},
           {{"--", "-port", "10"}, true, false, false, 38734},
       }) {
    auto o = parseOptions(tc.args);
    ASSERT_TRUE(o.options) << o.errText;
    EXPECT_EQ(o.options->openLogin, tc.openLogin);
    EXPECT_EQ(o.options->notifyUninstall, tc.uninstall);
    EXPECT_EQ(o.options->prepareUpgrade, tc.upgrade);
    EXPECT_EQ(o.options->port, tc.port);
  }
}

TEST(Options, BadCommandLineAndHelp) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first;
  };
  for (const auto& tc : std::vector<Case>{
           {{"-nope"}, 2, "flag provided but not defined: -nope"},
           {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
           {{"-port"}, 2, "flag needs an argument: -port"},
           {{"-open-login=maybe"}, 2, "invalid boolean value \"maybe\" for -open-login: parse error"},
           {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
           {{"-h"}, 0, "Usage of ravik-daemon:"},
           {{"--help"}, 0, "Usage of ravik-daemon:"},
       }) {
    auto o = parseOptions(tc.args);
    // Help gives no options either, though its exit code is 0, so callers must test for options
    // and not for the code.
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.exitCode, tc.code) << tc.args[0];
    EXPECT_TRUE(o.errText.starts_with(tc.first)) << o.errText;
    // The usage text follows each error too, not just a request for help.
    for (auto help : {"监听端口（仅 loopback）", "监听地址，请保持在 loopback", "持久化状态目录", "启动时打开本地文件浏览页",
                      "(default 38734)", "(default \"127.0.0.1\")"})
      EXPECT_NE(o.errText.find(help), std::string::npos) << help;
  }
}

TEST(ListenURL, WildcardHostsShowLoopback) {
  struct Case {
    std::string host;
    std::string want;
  };
  // The empty host, both wildcards and the bracketed IPv6 loopback are rewritten. Other hosts pass
  // through as given, even another loopback number.
  for (const auto& tc : std::vector<Case>{{"", "http://127.0.0.1:5/"},
                                          {"0.0.0.0", "http://127.0.0.1:5/"},
                                          {"::", "http://127.0.0.1:5/"},
                                          {"[::1]", "http://127.0.0.1:5/"},
                                          {"localhost", "http://localhost:5/"},
                                          {"127.0.0.2", "http://127.0.0.2:5/"}}) {
    EXPECT_EQ(formatListenURL(tc.host, 5), tc.want) << tc.host;
  }
}
