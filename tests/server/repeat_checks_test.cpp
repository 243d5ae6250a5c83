// The server answers repeated requests from remembered work: the accepted
// Host and Origin of the last request, the encoded "/health" reply. What is
// remembered must never let a different value through or go stale.

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "server/origin.hpp"
#include "server_fixture.hpp"

using namespace ravik;
using namespace ravik::test;

// Each refused value comes right after an accepted one it extends or
// resembles, so a check that only compared against the remembered value
// loosely would let it through.
TEST(RepeatChecks, RememberedHostOrOriginNeverPassesAnother) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> hosts{{"127.0.0.1", true},         {"127.0.0.1.example.net", false},
                                {"127.0.0.1", true},         {"127.0.0.1 ", true},
                                {"localhost:8080", true},    {"localhost:8080.attacker.example", false},
                                {"localhost", true},         {"localhost.", false},
                                {"192.168.1.20:9000", true}, {"192.168.1.20.example.net:9000", false}};
  for (const auto& tc : hosts) EXPECT_EQ(server::isAllowedHost(tc.value), tc.ok) << tc.value;

  const std::vector<Case> origins{{"http://127.0.0.1", true},
                                  {"http://127.0.0.1.example.net", false},
                                  {"http://192.168.1.20:8080", true},
                                  {"http://192.168.1.20:8080.evil.com", false},
                                  {"http://10.0.0.7", true},
                                  {"http://10.0.0.7.", false},
                                  {"http://localhost", true},
                                  {"http://localhost@evil.com", false},
                                  {"http://localhost", true}};
  for (const auto& tc : origins) EXPECT_EQ(server::isLocalOrigin(tc.value), tc.ok) << tc.value;
}

TEST(RepeatChecks, HealthFollowsTheClientID) {
  ServerFixture f;
  auto idOf = [&] {
    auto rep = f.call(makeRequest("GET", "/health"));
    EXPECT_EQ(rep.status, 200);
    auto j = parseOrderedJSON(rep.body);
    return j && j->contains("clientId") ? (*j)["clientId"].get<std::string>() : std::string();
  };
  for (std::string id : {"aaaa1111", "bbbb2222"}) {
    ASSERT_TRUE(writeFileAtomic(f.data.path() + "/config.json", R"({"clientId":")" + id + R"("})"));
    ASSERT_TRUE(f.config->Load());
    EXPECT_EQ(f.config->EffectiveClientID(), id);
    EXPECT_EQ(idOf(), id);
    EXPECT_EQ(idOf(), id);  // the kept reply
  }
}
