#pragma once
// A real WebSocket client for tests: connects over loopback, reads in the
// background into a queue, sends text messages.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace ravik::test {

class TestWsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>. With autoRead off, nothing is
  // read until readNow is called (a client that never reads).
  static std::unique_ptr<TestWsClient> connect(int port, Headers headers = {}, std::string path = "/ws",
                                               bool autoRead = true, std::string* error = nullptr);
  ~TestWsClient();

  bool send(const std::string& text);
  // The next message, or nothing when none arrives in time or the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<nlohmann::json> readJson(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a message satisfies pred (skipping others).
  std::optional<nlohmann::json> readUntil(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The reply to the request with this id; messages that came before it stay
  // queued for later reads.
  std::optional<nlohmann::json> reply(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts reading (for clients made with autoRead off).
  void startReading();
  // True once the server closed the connection; the close code it sent.
  bool closed() const;
  int closeCode() const;
  // Closes the TCP connection without a close frame.
  void drop();
  void closeNormally();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::test
