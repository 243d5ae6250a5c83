#pragma once
// The fixture shared by the session manager and command tests.

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "fake_backend.hpp"
#include "sync/session_manager.hpp"
#include "test_util.hpp"

namespace ravik::sync::fixture {

using test::ScopedEnv;
using test::TempDir;
using test::FakeBackend;

// A manager over a real store, hub, configuration and fake backend; one hub
// client records what is broadcast.
class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "/xdg"};
  ScopedEnv web{"VELMORA_WEB_URL", std::nullopt};
  ScopedEnv api{"VELMORA_API_BASE", std::nullopt};
  ScopedEnv at{"VELMORA_BAIDU_ACCESS_TOKEN", std::nullopt};
  ScopedEnv rt{"VELMORA_BAIDU_REFRESH_TOKEN", std::nullopt};
  std::string dataDir = dir.path() + "/data";
  std::string storePath = dataDir + "/sessions.json";
  FakeBackend backend;
  Hub hub;
  std::shared_ptr<HubClient> events = hub.Subscribe();
  std::unique_ptr<ConfigStore> cfg;
  std::shared_ptr<Store> store;
  std::unique_ptr<SessionManager> mgr;

  void SetUp() override {
    makeDirs(dataDir);
    cfg = std::make_unique<ConfigStore>(dataDir);
    reopen();
  }
  void reopen(bool withConfig = true) {
    mgr.reset();
    auto s = Store::open(storePath);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    mgr = std::make_unique<SessionManager>(store, hub, withConfig ? cfg.get() : nullptr);
    // These tests look at the manager's own bookkeeping: runtimes hold their
    // place without passes, so the backend and the clients hear only the
    // manager (the passes have tests of their own).
    mgr->runner().holdRuntimes(true);
  }

  CreateArgs netdiskArgs(std::string source = {}) {
    CreateArgs a;
    a.SourcePath = source.empty() ? makeSource("proj") : source;
    a.TargetAbsolutePath = "/apps/sync";
    return a;
  }
  CreateArgs backendArgs() {
    CreateArgs a;
    a.SourcePath = makeSource("docs");
    a.TargetFolderID = 42;
    a.TargetFolderLabel = "Docs";
    a.APIBase = backend.url() + "//";
    a.JWT = "jwt-1";
    return a;
  }
  std::string makeSource(const std::string& name) {
    std::string p = dir.path() + "/src/" + name;
    makeDirs(p);
    return p;
  }
  SessionState create(const CreateArgs& a) {
    auto st = mgr->Create(a);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    events->drain();
    return st ? *st : SessionState{};
  }
  // Types of the envelopes broadcast since the last call.
  std::vector<std::string> drainTypes() {
    std::vector<std::string> out;
    for (const auto& e : events->drain()) out.push_back(e.Type);
    return out;
  }
  json fileJson() { return json::parse(test::readTextFile(storePath)); }
};

}  // namespace ravik::sync::fixture
