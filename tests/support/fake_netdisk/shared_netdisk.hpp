#pragma once
// One fake Netdisk platform per test program. The client reads the platform
// hosts once per process, so every test of a program talks to the same fake
// (and resets it first). It starts on first use, with the host settings
// pointing at it, and is stopped, its connection threads joined, once the
// program's last test has run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake_netdisk.hpp"

namespace ravik::test {

inline FakeNetdisk& sharedNetdisk() {
  // A test environment is torn down after the last test, while the program
  // is still whole; GoogleTest owns it from here on.
  struct Owner final : ::testing::Environment {
    std::unique_ptr<FakeNetdisk> fake = std::make_unique<FakeNetdisk>();
    void TearDown() override { fake.reset(); }
  };
  static FakeNetdisk* fake = [] {
    auto* owner = new Owner;
    ::testing::AddGlobalTestEnvironment(owner);
    for (const char* var : {"VELMORA_BAIDU_API_BASE", "VELMORA_BAIDU_PCS_BASE", "VELMORA_BAIDU_OAUTH_BASE"})
      ::setenv(var, owner->fake->url().c_str(), 1);
    return owner->fake.get();
  }();
  return *fake;
}

}  // namespace ravik::test
