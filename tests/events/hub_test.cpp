/*
 * Pins down what an envelope looks like as JSON, which envelopes replace one another while a
 * client has not drained, and how broadcasts reach clients. The path under test runs from
 * Broadcast into the queue of each subscribed client, where an envelope with a key takes over the
 * entry already queued under that key and one without a key is appended. A push also posts a wake
 * notice, on which a writer thread drains the queue. Later tests build on earlier ones: first the
 * encoding, then the keys, then one client's queue, and at the end the hub with real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <map>

#include "events/hub.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace std::chrono_literals;

namespace {

// The "id" member matters beyond the JSON text: a session update gets its merge key from it, so
// two states with the same id replace each other in a queue.
std::shared_ptr<const ordered_json> sessionState(const std::string& id, const std::string& name) {
  return std::make_shared<const ordered_json>(ordered_json{{"id", id}, {"name", name}});
}

// The id decides which envelopes merge and the byte count serves as a version number, so a test
// can tell which of several updates survived.
Envelope transfer(const std::string& id, std::int64_t done) {
  Envelope e;
  e.Type = "transferUpdate";
  e.TaskID = id;
  e.Status = "running";
  e.BytesDone = done;
  return e;
}

// Type is set before fill runs and fill gets the envelope by reference, so a callback only has to
// add the fields its case needs. The call ends before withType returns, which is why callers can
// pass lambdas that capture locals by reference.
Envelope withType(std::string type, auto&& fill) {
  Envelope e;
  e.Type = std::move(type);
  fill(e);
  return e;
}

// Type and the field that tells the versions in a test apart.
std::vector<std::string> summary(const std::vector<Envelope>& got) {
  std::vector<std::string> out;
  for (const auto& e : got) {
    std::string s = e.Type;
    // transfer("a", 3) becomes "transferUpdate:a@3". The count is appended even when it is 0, so
    // an envelope with only a task ID ends in "@0".
    if (!e.TaskID.empty()) s += ":" + e.TaskID + "@" + std::to_string(e.BytesDone);
    // The slash is written even without a reason: a deletion of s1 gives "sessionDeleted:s1/".
    if (!e.SessionID.empty()) s += ":" + e.SessionID + "/" + e.Reason;
    if (!e.FolderBatchKey.empty()) s += ":" + e.FolderBatchKey + "@" + std::to_string(e.FolderDoneFiles);
    if (e.Session) s += ":" + e.Session->value("name", "");
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(EnvelopeJson, AllFieldsInDeclaredOrder) {
  Envelope e;
  e.Type = "t";
  e.Session = sessionState("s1", "n");
  e.SessionID = "s1";
  e.TaskID = "k";
  e.Status = "st";
  // The numbers differ from field to field, so two fields swapped in the encoder would show up in
  // the text.
  e.Progress = 1;
  e.Done = 2;
  e.Total = 3;
  e.Path = "/p";
  e.CloudPath = "/c";
  e.Written = 4;
  e.Failed = 5;
  e.Reason = "r";
  // Results holds JSON that is already encoded. The expected text has it as a nested array, not as
  // a quoted string.
  e.Results = std::make_shared<const std::string>(R"([{"path":"a"}])");
  e.Error = "err";
  e.Kind = "upload";
  e.Name = "nm";
  e.BytesDone = 6;
  // Larger than 4294967295, the highest unsigned 32-bit value, so a byte count cut to 32 bits
  // anywhere on the way would fail the comparison.
  e.BytesTotal = 7'000'000'000LL;
  e.Rapid = true;
  e.FolderBatchKey = "fb";
  e.FolderTotalBytes = 8;
  e.FolderTotalFiles = 9;
  e.FolderDoneBytes = 10;
  e.FolderDoneFiles = 11;
  e.FolderPaused = true;
  // The dumped text is compared instead of the value because the order of the keys is part of what
  // is checked.
  EXPECT_EQ(toJson(e).dump(),
            R"({"type":"t","session":{"id":"s1","name":"n"},"sessionId":"s1","taskId":"k","status":"st",)"
            R"("progress":1,"done":2,"total":3,"path":"/p","cloudPath":"/c","written":4,"failed":5,"reason":"r",)"
            R"("results":[{"path":"a"}],"error":"err","kind":"upload","name":"nm","bytesDone":6,)"
            R"("bytesTotal":7000000000,"rapid":true,"folderBatchKey":"fb","folderTotalBytes":8,)"
            R"("folderTotalFiles":9,"folderDoneBytes":10,"folderDoneFiles":11,"folderPaused":true})");
}

TEST(EnvelopeJson, EmptyValuesLeftOutButTypeKept) {
  EXPECT_EQ(toJson(Envelope{}).dump(), R"({"type":""})");
  Envelope e;
  e.Type = "syncResult";
  e.SessionID = "s";
  e.Results = std::make_shared<const std::string>("[]");  // no file handled
  // The results pointer is set and its text is not empty, yet the key is left out: an empty array
  // counts as an empty value.
  EXPECT_EQ(toJson(e).dump(), R"({"type":"syncResult","sessionId":"s"})");
  // A negative number is not empty.
  Envelope n;
  n.Type = "x";
  n.BytesTotal = -1;
  EXPECT_EQ(toJson(n).dump(), R"({"type":"x","bytesTotal":-1})");
}

// The text sent to clients splices the results text in; it must be the
// bytes the whole envelope written as one JSON value gives.
TEST(EnvelopeJson, EncodedTextIsTheJsonValueWritten) {
  auto results = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  struct Case {
    const char* name;
    Envelope env;
  };
  const Case cases[] = {
      {"no results", withType("sessionUpdate", [](Envelope& e) { e.Session = sessionState("s1", "a<b>&c"); })},
      {"results last", withType("syncResult", [&](Envelope& e) {
         // No field follows the results here, so the object has to close directly after the
         // spliced array.
         e.SessionID = "s";
         e.Reason = "启动";
         e.Results = results(R"([{"sourcePath":"/a","targetPath":"T/a","ok":true,"bytes":3}])");
       })},
      {"results between", withType("syncResult", [&](Envelope& e) {
         e.SessionID = "s";
         e.Results = results(R"([{"sourcePath":"\u003cx\u003e","ok":false,"error":"x \"y\"","bytes":-1}])");
         // Error and FolderPaused come after the results in the declared order, so the splice has
         // to continue the object behind the array with a comma.
         e.Error = "late & <b>";
         e.FolderPaused = true;
       })},
      {"empty results", withType("syncResult", [&](Envelope& e) { e.Results = results("[]"); })},
      {"empty text", withType("syncResult", [&](Envelope& e) { e.Results = results(""); })},
  };
  // Both encoders are only compared with each other here; what toJson itself yields is fixed by
  // the two tests above.
  for (const auto& c : cases) EXPECT_EQ(encodeEnvelope(c.env), encodeJSON(toJson(c.env))) << c.name;
}

// A key names the entity an envelope describes, and an empty key means it must never replace
// another one. Batch update and removal share "folderBatch|b" on purpose, since the later of the
// two makes the earlier one obsolete. A session update that has only SessionID gets no key,
// because the id is read from the session object.
TEST(EnvelopeKey, PerTypeKeys) {
  struct Case {
    const char* name;
    Envelope env;
    std::string key;
  };
  const Case cases[] = {
      {"session update", withType("sessionUpdate", [](Envelope& e) { e.Session = sessionState("s1", ""); }),
       "sessionUpdate|s1"},
      {"session update without session",
       withType("sessionUpdate", [](Envelope& e) { e.SessionID = "s1"; }), ""},
      {"session deleted", withType("sessionDeleted", [](Envelope& e) { e.SessionID = "s1"; }),
       "sessionDeleted|s1"},
      {"transfer", withType("transferUpdate", [](Envelope& e) { e.TaskID = "t"; }), "transferUpdate|t"},
      {"download task", withType("downloadTaskUpdate", [](Envelope& e) { e.TaskID = "t"; }),
       "downloadTaskUpdate|t"},
      {"batch update", withType("folderBatchUpdate", [](Envelope& e) { e.FolderBatchKey = "b"; }),
       "folderBatch|b"},
      {"batch removed", withType("folderBatchRemoved", [](Envelope& e) { e.FolderBatchKey = "b"; }),
       "folderBatch|b"},
      {"sync result", withType("syncResult", [](Envelope& e) { e.SessionID = "s1"; }), ""},
      {"sync error", withType("syncError", [](Envelope& e) { e.SessionID = "s1"; }), ""},
      {"unknown type", withType("other", [](Envelope& e) { e.TaskID = "t"; }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(envelopeKey(c.env), c.key) << c.name;
}

// A merged envelope keeps the place of the first one and the content of the last one. Pushing x@0,
// a@1, a@2, y@0, a@3 therefore drains as x@0, a@3, y@0.
TEST(HubClientQueue, CoalescingAndOrder) {
  auto sess = [](const char* id, const char* name) {
    return withType("sessionUpdate", [&](Envelope& e) { e.Session = sessionState(id, name); });
  };
  auto batch = [](const char* type, const char* key, int done) {
    return withType(type, [&](Envelope& e) {
      e.FolderBatchKey = key;
      e.FolderDoneFiles = done;
    });
  };
  auto result = [](const char* type, const char* sid, const char* reason) {
    return withType(type, [&](Envelope& e) {
      e.SessionID = sid;
      e.Reason = reason;
    });
  };
  struct Case {
    const char* name;
    std::vector<Envelope> pushed;
    std::vector<std::string> drained;
  };
  const std::vector<Case> cases = {
      {"three updates of one transfer: the third at the place of the first",
       {transfer("x", 0), transfer("a", 1), transfer("a", 2), transfer("y", 0), transfer("a", 3)},
       {"transferUpdate:x@0", "transferUpdate:a@3", "transferUpdate:y@0"}},
      {"A, B, A again: A's newest first, then B",
       {transfer("A", 1), transfer("B", 1), transfer("A", 2)},
       {"transferUpdate:A@2", "transferUpdate:B@1"}},
      {"batch update then removal: only the removal",
       {batch("folderBatchUpdate", "k", 1), batch("folderBatchRemoved", "k", 0)},
       {"folderBatchRemoved:k@0"}},
      {"batch removal then update: only the update",
       {batch("folderBatchRemoved", "k", 0), batch("folderBatchUpdate", "k", 5)},
       {"folderBatchUpdate:k@5"}},
      {"two sync results of one session both arrive in order",
       {result("syncResult", "s", "定时"), result("syncResult", "s", "实时")},
       {"syncResult:s/定时", "syncResult:s/实时"}},
      {"session updates merge per session, a session update without session never merges",
       {sess("s1", "v1"), sess("s2", "v1"), withType("sessionUpdate", [](Envelope& e) { e.SessionID = "s1"; }),
        withType("sessionUpdate", [](Envelope& e) { e.SessionID = "s1"; }), sess("s1", "v2")},
       {"sessionUpdate:v2", "sessionUpdate:v1", "sessionUpdate:s1/", "sessionUpdate:s1/"}},
      {"same ID under different types stays apart",
       {withType("transferUpdate", [](Envelope& e) { e.TaskID = "id"; }),
        withType("downloadTaskUpdate", [](Envelope& e) { e.TaskID = "id"; })},
       {"transferUpdate:id@0", "downloadTaskUpdate:id@0"}},
      {"deletion and update of one session are different keys",
       {sess("s1", "v1"), result("sessionDeleted", "s1", ""), sess("s1", "v2")},
       {"sessionUpdate:v2", "sessionDeleted:s1/"}},
  };
  // In the case with two sessions the fifth push finds s1 still queued in the first slot and
  // replaces v1 by v2 there. s2 stays second, and the two updates without a session follow in
  // order of arrival.
  for (const auto& c : cases) {
    HubClient client;
    for (const auto& e : c.pushed) client.push(e);
    EXPECT_EQ(summary(client.drain()), c.drained) << c.name;
    // A drain has to take the entries out, or a writer would send them again at its next wake.
    EXPECT_TRUE(client.drain().empty()) << c.name;
  }
}

TEST(HubClientQueue, UnmergedKeysNumberedFromOneAndNeverReused) {
  HubClient c;
  c.push(withType("syncResult", [](Envelope&) {}));
  c.push(transfer("t", 1));
  c.push(withType("syncError", [](Envelope&) {}));
  // The counter moves only for envelopes without a key of their own, so the transfer in between
  // uses up no number.
  EXPECT_EQ(c.pendingKeys(), (std::vector<std::string>{"__seq_1", "transferUpdate|t", "__seq_2"}));
  c.drain();
  c.push(withType("syncResult", [](Envelope&) {}));
  // Draining empties the queue but does not reset the counter, hence 3 and not 1.
  EXPECT_EQ(c.pendingKeys(), (std::vector<std::string>{"__seq_3"}));
}

TEST(HubClientQueue, DrainStartsAFreshWindow) {
  // After a drain, an update of an entity that was pending before is queued
  // anew, behind entities that arrived first in the new window.
  HubClient c;
  c.push(transfer("a", 1));
  c.push(transfer("b", 1));
  ASSERT_EQ(c.drain().size(), 2u);
  // b goes first this time. If the queue remembered places from before the drain, a would still
  // come out ahead of it.
  c.push(transfer("b", 2));
  c.push(transfer("a", 2));
  EXPECT_EQ(summary(c.drain()), (std::vector<std::string>{"transferUpdate:b@2", "transferUpdate:a@2"}));
}

TEST(HubClientQueue, ManyPushesPostOnePendingNotice) {
  HubClient c;
  EXPECT_FALSE(c.wake().tryTake());
  // i % 7 yields the ids "0" to "6", so a thousand pushes leave seven entries.
  for (int i = 0; i < 1000; ++i) c.push(transfer(std::to_string(i % 7), i));
  EXPECT_TRUE(c.wake().tryTake());
  // The notice is gone after one take although seven entries are still queued. A writer therefore
  // has to empty the queue for each notice it takes, as no second one will remind it.
  EXPECT_FALSE(c.wake().tryTake());
  EXPECT_FALSE(c.wake().waitFor(1ms));
  EXPECT_EQ(c.drain().size(), 7u);
  // A push after the notice was taken posts a new one.
  c.push(transfer("z", 1));
  // With a zero timeout the call must still report a notice that is already posted.
  EXPECT_TRUE(c.wake().waitFor(0ms));
}

TEST(HubClientQueue, WriterWakesForPushAndCloseAndEndsWithContext) {
  HubClient c;
  std::atomic<int> wakes{0};
  std::atomic<bool> sawClosed{false};
  auto ctx = Context::background().withCancel();
  std::thread writer([&] {
    // wait gives true for a notice and false once the context has ended. Closing also arrives as a
    // notice, so the loop has to look at closed() itself after draining.
    while (c.wake().wait(ctx)) {
      c.drain();
      ++wakes;
      if (c.closed()) {
        sawClosed = true;
        return;
      }
    }
  });
  c.push(transfer("a", 1));
  // Waiting for the first wake keeps push and close apart; otherwise one notice could cover both,
  // and the test would not show that a push alone wakes the writer.
  ASSERT_TRUE(test::waitFor([&] { return wakes.load() >= 1; }));
  // The context is not cancelled here, so the writer returns only if closing posts a notice of its
  // own. Without that, join would hang.
  c.markClosed();
  writer.join();
  EXPECT_TRUE(sawClosed);

  // A writer with nothing to do ends when its context is cancelled.
  HubClient idle;
  auto ctx2 = Context::background().withCancel();
  std::atomic<bool> ended{false};
  std::thread t([&] {
    EXPECT_FALSE(idle.wake().wait(ctx2));
    ended = true;
  });
  // The cancel may come before or after the thread has entered wait, and the wait has to end in
  // both cases.
  ctx2.cancel();
  t.join();
  EXPECT_TRUE(ended);
  // And one with a deadline gives up after it.
  EXPECT_FALSE(idle.wake().wait(Context::background().withTimeout(20ms)));
}

TEST(Hub, BroadcastReachesEveryClientUntilUnsubscribed) {
  Hub hub;
  hub.Broadcast(transfer("nobody", 1));  // no client: nothing to do, no failure
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  EXPECT_EQ(hub.ClientCount(), 2u);
  EXPECT_EQ(a->pendingCount(), 0u);

  hub.Broadcast(transfer("t", 1));
  hub.Broadcast(transfer("t", 2));
  // Each client merged the two broadcasts in its own queue, and draining the first must leave the
  // second one's entry in place.
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_TRUE(c->wake().tryTake());
    EXPECT_EQ(summary(c->drain()), (std::vector<std::string>{"transferUpdate:t@2"}));
  }

  hub.Unsubscribe(a);
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  hub.Broadcast(transfer("t", 3));
  a->push(transfer("t", 4));  // a direct push to a closed client is dropped too
  EXPECT_TRUE(a->drain().empty());
  EXPECT_EQ(summary(b->drain()), (std::vector<std::string>{"transferUpdate:t@3"}));

  hub.Unsubscribe(a);  // twice: harmless
  EXPECT_EQ(hub.ClientCount(), 1u);
}

TEST(Hub, SharedPayloadsAreNotCopiedPerClient) {
  Hub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  Envelope e;
  e.Type = "syncResult";
  e.SessionID = "s";
  e.Results = std::make_shared<const std::string>(R"([{"path":"x"}])");
  hub.Broadcast(e);
  auto ga = a->drain();
  auto gb = b->drain();
  ASSERT_EQ(ga.size(), 1u);
  ASSERT_EQ(gb.size(), 1u);
  // Comparing addresses, not text, shows that both clients hold the very string the caller made,
  // even though each has its own envelope around it.
  EXPECT_EQ(ga[0].Results.get(), e.Results.get());
  EXPECT_EQ(gb[0].Results.get(), e.Results.get());
}

TEST(Hub, ConcurrentProducersAndWritersLoseNoLatestState) {
  // Four producers send numbered updates of their own transfers while two
  // writers drain; each writer must end up with the last update of every
  // transfer, and never see an older one after a newer one.
  Hub hub;
  constexpr int kProducers = 4, kTransfers = 5, kUpdates = 2000;
  std::vector<std::shared_ptr<HubClient>> clients{hub.Subscribe(), hub.Subscribe()};
  auto ctx = Context::background().withCancel();
  // Sized before the threads start, and each writer touches only its own map, so no lock is
  // needed.
  std::vector<std::map<std::string, std::int64_t>> last(clients.size());
  std::atomic<bool> regress{false};
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    writers.emplace_back([&, i] {
      auto drainAll = [&] {
        for (auto& e : clients[i]->drain()) {
          // A transfer seen for the first time starts at 0. Updates are numbered from 1, so 0 can
          // stand for "nothing yet".
          auto& seen = last[i][e.TaskID];
          // Equal counts as a step back as well: after 7, both 6 and another 7 set the flag, since
          // no update may be delivered twice.
          if (e.BytesDone <= seen && seen != 0) regress = true;
          seen = e.BytesDone;
        }
      };
      while (clients[i]->wake().wait(ctx)) drainAll();
      // The wait may end because of the cancel while updates are still queued. This last drain
      // picks them up.
      drainAll();
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int u = 1; u <= kUpdates; ++u)
        for (int t = 0; t < kTransfers; ++t) hub.Broadcast(transfer(fmt::format("p{}t{}", p, t), u));
    });
  }
  // The order matters: the cancel must come after the last broadcast, or a writer could make its
  // final drain too early. The maps are read only after the writers have been joined.
  for (auto& t : producers) t.join();
  ctx.cancel();
  for (auto& t : writers) t.join();
  EXPECT_FALSE(regress);
  for (const auto& l : last) {
    // 4 producers times 5 transfers make 20 ids. The loop below sees only ids that arrived, so a
    // transfer lost altogether would show up only in this count.
    ASSERT_EQ(l.size(), static_cast<std::size_t>(kProducers * kTransfers));
    for (const auto& [id, done] : l) EXPECT_EQ(done, kUpdates) << id;
  }
}
