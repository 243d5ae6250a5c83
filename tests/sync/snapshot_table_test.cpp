#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "common/hash.hpp"
#include "sync/snapshot_table.hpp"

namespace ravik::sync {
namespace {

std::vector<std::string> keysOf(const SnapshotTable& t) {
  std::vector<std::string> out;
  for (const auto& [k, s] : t) out.emplace_back(k);
  return out;
}

TEST(Sha256SumTest, ParsesHexOnly) {
  const std::string hex = sha256Hex("x");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string hex;  // what it reads back as
  } cases[] = {
      {hex, hex},
      {upper, hex},
      {"", ""},
      {"ab", ""},                           // too short
      {hex + "0", ""},                      // too long
      {hex.substr(0, 63) + "g", ""},        // not hex
      {std::string(64, '0'), ""},           // all zero means none
      {"sha256:" + hex.substr(7), ""},      // prefixed forms are not digests
  };
  for (const auto& c : cases) {
    Sha256Sum s(c.text);
    EXPECT_EQ(s.hex(), c.hex) << c.text;
    EXPECT_EQ(s.empty(), c.hex.empty()) << c.text;
  }
  EXPECT_EQ(Sha256Sum(hex), Sha256Sum(upper));
  EXPECT_NE(Sha256Sum(hex), Sha256Sum(sha256Hex("y")));
}

// The walk adds a folder's subtree before a sibling file whose name sorts
// first in byte order ("a/..." after "a.txt"), and files are replaced and
// dropped between passes: the table must still iterate and find like a map.
TEST(SnapshotTableTest, BehavesLikeASortedMapUnderOutOfOrderInsertsAndErases) {
  SnapshotTable t;
  std::map<std::string, FileSnap> want;
  auto put = [&](const std::string& k, std::int64_t size) {
    FileSnap s{size, size * 10, Sha256Sum(sha256Hex(k))};
    t.set(k, s);
    want[k] = s;
  };
  for (const char* k : {"a/x.txt", "a/y/z.txt", "a.txt", "a b.txt", "B", "a", "中文/文件", "a/x.txt"}) put(k, 1);
  put("a.txt", 7);  // replaced in place

  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) put("d" + std::to_string(rng() % 300) + "/f" + std::to_string(i), i);
  for (int i = 0; i < 2000; i += 3) {
    std::string k = "d" + std::to_string(i % 300) + "/f" + std::to_string(i);
    EXPECT_EQ(t.erase(k), want.erase(k) == 1) << k;
  }
  EXPECT_FALSE(t.erase("never-there"));
  std::size_t dropped = t.eraseIf([](std::string_view k, const FileSnap&) { return k.starts_with("d1"); });
  EXPECT_EQ(dropped, std::erase_if(want, [](const auto& kv) { return kv.first.starts_with("d1"); }));

  ASSERT_EQ(t.size(), want.size());
  auto it = t.begin();
  for (const auto& [k, s] : want) {
    ASSERT_NE(it, t.end());
    EXPECT_EQ(it->first, k);
    EXPECT_EQ(it->second, s) << k;
    EXPECT_EQ(t.at(k), s) << k;
    ++it;
  }
  EXPECT_EQ(t.at("a.txt").Size, 7);
  EXPECT_FALSE(t.contains("a/"));
  EXPECT_THROW((void)t.at("missing"), std::out_of_range);

  // Compaction after the erasures kept every key's text.
  SnapshotTable copy = t;
  copy.shrinkToFit();
  EXPECT_EQ(copy, t);
  EXPECT_EQ(keysOf(copy), keysOf(t));
}

// A walk adds keys in folder order, which is not byte order ("a/x" comes
// before "a.txt"), and the empty-folder markers come at the end.
TEST(SnapshotTableTest, BuilderSortsLateKeysAndKeepsTheLastValueOfAKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> adds;
  } cases[] = {
      {"in order", {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"walk order", {{"a/x", 1}, {"a/y/z", 2}, {"a.txt", 3}, {"a-b", 4}, {"b", 5}, {"a/.tolvo-empty-dir", 6}}},
      {"reversed", {{"d", 1}, {"c", 2}, {"b", 3}, {"a", 4}}},
      {"repeated keys", {{"a", 1}, {"b", 2}, {"a", 3}, {"b", 4}, {"b", 5}, {"c", 6}, {"c", 7}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SnapshotBuilder b;
    std::map<std::string, FileSnap> want;
    for (const auto& [k, v] : c.adds) {
      b.add(k, {v, v, {}});
      want[k] = {v, v, {}};
    }
    SnapshotTable t = b.finish();
    ASSERT_EQ(t.size(), want.size()) << c.name;
    auto it = t.begin();
    for (const auto& [k, v] : want) {
      EXPECT_EQ(it->first, k) << c.name;
      EXPECT_EQ(it->second, v) << c.name << " " << k;
      EXPECT_EQ(t.get(k), &t.at(k)) << c.name;
      ++it;
    }
    EXPECT_TRUE(b.finish().empty()) << c.name;
  }
}

TEST(SnapshotTableTest, FindNearSurvivesAStaleCursor) {
  SnapshotTable t;
  for (const char* k : {"a", "b", "c", "d"}) t.set(k, {1, 1, {}});
  struct Case {
    std::size_t cursor;
    const char* key;
    bool found;
    std::size_t cursorAfter;
  } cases[] = {
      {0, "a", true, 1},   // the hint is right
      {1, "b", true, 2},
      {0, "c", true, 3},   // the hint is wrong: searched
      {99, "d", true, 4},  // past the end
      {2, "bb", false, 2}, // absent: the cursor stays
  };
  for (const auto& c : cases) {
    std::size_t cur = c.cursor;
    EXPECT_EQ(t.findNear(c.key, cur) != nullptr, c.found) << c.key;
    EXPECT_EQ(cur, c.cursorAfter) << c.key;
  }
}

}  // namespace
}  // namespace ravik::sync
