/*
 * Delivers events to many clients without letting a slow one hold up the producer. Broadcast works
 * out a merge key once and pushes the envelope into each client's queue, where a newer envelope
 * replaces a pending one with the same key. Each push then posts the client's wake signal, and its
 * writer drains the queue and encodes the envelopes as JSON. Locks are taken in the order hub,
 * client queue, signal, with the queue lock released before the signal is posted.
 */
#include "events/hub.hpp"

#include <algorithm>
#include <utility>

namespace ravik {

namespace {

// Compares the text itself, which relies on compact JSON: "[ ]" would count as having results.
bool hasResults(const Envelope& e) {
  return e.Results && !e.Results->empty() && *e.Results != "[]" && *e.Results != "null";
}

// The keys before "results", then those after it.
void addHead(ordered_json& j, const Envelope& e) {
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  // Written even when empty, so the head object always has a member; encodeEnvelope relies on
  // this.
  j["type"] = e.Type;
  if (e.Session && !e.Session->is_null()) j["session"] = *e.Session;
  text("sessionId", e.SessionID);
  text("taskId", e.TaskID);
  text("status", e.Status);
  number("progress", e.Progress);
  number("done", e.Done);
  number("total", e.Total);
  text("path", e.Path);
  text("cloudPath", e.CloudPath);
  number("written", e.Written);
  number("failed", e.Failed);
  text("reason", e.Reason);
}

void addTail(ordered_json& j, const Envelope& e) {
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto flag = [&j](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("error", e.Error);
  text("kind", e.Kind);
  text("name", e.Name);
  number("bytesDone", e.BytesDone);
  number("bytesTotal", e.BytesTotal);
  flag("rapid", e.Rapid);
  text("folderBatchKey", e.FolderBatchKey);
  number("folderTotalBytes", e.FolderTotalBytes);
  number("folderTotalFiles", e.FolderTotalFiles);
  number("folderDoneBytes", e.FolderDoneBytes);
  number("folderDoneFiles", e.FolderDoneFiles);
  flag("folderPaused", e.FolderPaused);
}

}  // namespace

ordered_json toJson(const Envelope& e) {
  ordered_json j = ordered_json::object();
  addHead(j, e);
  if (hasResults(e)) {
    // Parses without exceptions; text that is not valid JSON leaves the key out.
    auto results = ordered_json::parse(*e.Results, nullptr, false);
    if (!results.is_discarded()) j["results"] = std::move(results);
  }
  addTail(j, e);
  return j;
}

// Splices the results text between two encoded objects. It is not checked here, so the producer
// must supply valid JSON.
std::string encodeEnvelope(const Envelope& e) {
  ordered_json head = ordered_json::object();
  addHead(head, e);
  if (!hasResults(e)) {
    addTail(head, e);
    return encodeJSON(head);
  }
  ordered_json tail = ordered_json::object();
  addTail(tail, e);
  // head is never empty ("type"), so the results follow a comma.
  std::string out = encodeJSON(head);
  const std::string rest = encodeJSON(tail);
  out.pop_back();  // "}"
  // 12 is the 11 characters of the results key with its comma and colon, plus one for a closing
  // brace.
  out.reserve(out.size() + 12 + e.Results->size() + rest.size());
  out += ",\"results\":";
  out += *e.Results;
  // An empty tail is "{}", two characters, and needs just the closing brace. Otherwise the tail
  // follows without its opening brace: {"type":"a"}, [1] and {"error":"x"} join to
  // {"type":"a","results":[1],"error":"x"}.
  if (rest.size() > 2)
    out.append(",").append(rest, 1);
  else
    out += '}';
  return out;
}

std::string envelopeKey(const Envelope& e) {
  const std::string_view t = e.Type;
  auto keyed = [&](std::string_view id) {
    std::string k;
    k.reserve(t.size() + 1 + id.size());
    k.append(t).append("|").append(id);
    return k;
  };
  if (t == event::sessionUpdate) {
    // Without a session object there is nothing to tell entities apart, so the envelope is queued
    // unmerged.
    if (!e.Session || !e.Session->is_object()) return {};
    std::string id;
    if (auto it = e.Session->find("id"); it != e.Session->end() && it->is_string()) id = it->get<std::string>();
    return keyed(id);
  }
  if (t == event::sessionDeleted) return keyed(e.SessionID);
  if (t == event::transferUpdate || t == event::downloadTaskUpdate) return keyed(e.TaskID);
  // With one key for both types, a removal replaces a pending update of the same batch, and the
  // other way round.
  if (t == event::folderBatchUpdate || t == event::folderBatchRemoved) return "folderBatch|" + e.FolderBatchKey;
  return {};
}

// WakeSignal. The flag is set outside the lock so that posting to a signal
// that already holds a notice costs one atomic exchange; the brief lock after
// setting it orders the post against a waiter that has just checked the flag.

void WakeSignal::post() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  { std::lock_guard g(mu_); }
  cv_.notify_all();
}

// The exchange lets exactly one of several waiters take a notice.
bool WakeSignal::tryTake() { return pending_.exchange(false, std::memory_order_acq_rel); }

bool WakeSignal::wait(const Context& ctx) {
  // Registered before taking the lock: for a context that has already ended
  // the callback runs at once, and it takes the lock itself.
  auto reg = ctx.onDone([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  // Declared after reg, so it is released before reg is destroyed, and a callback that needs mu_
  // is not kept out by this function at that point.
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before the context, so a notice already posted is still delivered when the context
    // has ended.
    if (tryTake()) return true;
    if (ctx.done()) return false;
    if (auto dl = ctx.deadline())
      cv_.wait_until(lk, *dl);
    else
      cv_.wait(lk);
  }
}

bool WakeSignal::waitFor(std::chrono::steady_clock::duration d) {
  // A fixed end time, so that further rounds of the loop do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(mu_);
  for (;;) {
    // The predicate only looks at the flag. Another waiter may take the notice before tryTake
    // below, and then the loop waits again.
    if (!cv_.wait_until(lk, until, [this] { return pending(); })) return false;
    if (tryTake()) return true;
  }
}

// HubClient

void HubClient::push(const Envelope& e) { pushKeyed(e, envelopeKey(e)); }

void HubClient::push(Envelope&& e) {
  // The key is a separate string, so it stays valid once the envelope has been moved.
  std::string key = envelopeKey(e);
  pushKeyed(std::move(e), key);
}

void HubClient::pushKeyed(const Envelope& e, const std::string& key) { pushImpl(e, key); }
void HubClient::pushKeyed(Envelope&& e, const std::string& key) { pushImpl(std::move(e), key); }

// Keeps order and pending the same length, with byKey holding positions in both. Positions stay
// valid because entries are never removed singly, only all at once by drain. Pushing A1, B1, A2
// leaves A2, B1.
template <class E>
void HubClient::pushImpl(E&& e, const std::string& key) {
  {
    std::lock_guard g(mu);
    if (closed_) return;
    if (key.empty()) {
      // Never merged: the key is unique, so it needs no entry in byKey.
      ++seq;
      // A placeholder key is still needed here, or order and pending would no longer line up.
      order.push_back("__seq_" + std::to_string(seq));
      pending.push_back(std::forward<E>(e));
    } else if (auto it = byKey.find(key); it != byKey.end()) {
      // Assigning over the pending copy reuses its buffers.
      pending[it->second] = std::forward<E>(e);
    } else {
      // The size before the push_back is the position of the new entry, so this line must come
      // first.
      byKey.emplace(key, order.size());
      order.push_back(key);
      pending.push_back(std::forward<E>(e));
    }
  }
  // Posted after the lock is released, so the woken writer does not run straight into it.
  wake_.post();
}

std::vector<Envelope> HubClient::drain() {
  std::vector<Envelope> out;
  std::lock_guard g(mu);
  // The swap hands over the envelopes without copying. Clearing order and byKey under the same
  // lock matters, because old positions would point into an emptied vector.
  out.swap(pending);
  order.clear();
  byKey.clear();
  return out;
}

// Envelopes already queued remain and can still be drained. The flag is set before the notice so
// that the woken writer sees it.
void HubClient::markClosed() {
  {
    std::lock_guard g(mu);
    closed_ = true;
  }
  wake_.post();
}

bool HubClient::closed() const {
  std::lock_guard g(mu);
  return closed_;
}

std::size_t HubClient::pendingCount() const {
  std::lock_guard g(mu);
  return pending.size();
}

std::vector<std::string> HubClient::pendingKeys() const {
  std::lock_guard g(mu);
  return order;
}

// Hub

std::shared_ptr<HubClient> Hub::Subscribe() {
  auto c = std::make_shared<HubClient>();
  std::lock_guard g(mu);
  // A new client receives later broadcasts only; nothing is replayed.
  clients.push_back(c);
  return c;
}

void Hub::Unsubscribe(const std::shared_ptr<HubClient>& client) {
  if (!client) return;
  {
    std::lock_guard g(mu);
    std::erase(clients, client);
  }
  // Called after the hub lock is released. A broadcast that already reached the client has
  // finished by then.
  client->markClosed();
}

std::size_t Hub::ClientCount() const {
  std::lock_guard g(mu);
  return clients.size();
}

void Hub::Broadcast(const Envelope& e) {
  // Held for the whole loop, so clients receive concurrent broadcasts in the same order.
  std::lock_guard g(mu);
  if (clients.empty()) return;
  const std::string key = envelopeKey(e);
  // Each client gets its own envelope, but the session and results are shared pointers, so their
  // contents are not duplicated.
  for (const auto& c : clients) c->pushKeyed(e, key);
}

}  // namespace ravik
