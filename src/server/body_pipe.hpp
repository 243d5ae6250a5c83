#pragma once
// The request body of a streaming route, handed from the connection (which
// appends what it reads) to the handler (which reads at its own pace). The
// connection stops reading from the socket while `window` bytes wait here,
// so a slow handler holds the client back instead of filling memory. A
// reader that finds the pipe empty sleeps until a sizeable piece has arrived
// (or the body ended), so a body that comes in small pieces does not cost a
// wake-up for each.

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_types.hpp"

namespace ravik::server {

class BodyPipe : public http::BodyReader {
 public:
  BodyPipe(Context ctx, std::optional<std::uint64_t> length, std::size_t window)
      : ctx_(std::move(ctx)), length_(length), window_(window), lowWater_(std::clamp<std::size_t>(window / 4, 1, 64 * 1024)) {}

  Result<std::size_t> read(std::span<char> buf) override;
  std::optional<std::uint64_t> length() const override { return length_; }

  // Connection side. append never blocks; the connection asks hasRoom()
  // before reading more and otherwise waits for the callback of whenRoom().
  void append(std::string_view data);
  void finish();
  void failWith(std::string message);
  bool hasRoom();
  // Runs fn (once, on the reader's thread) when the buffered bytes fall
  // below half the window, or at once when they already have.
  void whenRoom(std::function<void()> fn);
  // True once the handler stopped reading (returned or failed).
  void close();
  bool closed();

  // The most bytes ever buffered at once.
  std::size_t peakBuffered();

 private:
  Context ctx_;
  std::optional<std::uint64_t> length_;
  std::size_t window_;
  std::size_t lowWater_;  // bytes that wake a waiting reader
  bool readerWaiting_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t peak_ = 0;
  bool ended_ = false, closed_ = false;
  std::optional<std::string> error_;
  std::function<void()> onRoom_;
};

}  // namespace ravik::server
