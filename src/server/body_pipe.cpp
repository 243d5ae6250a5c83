/*
 * Passes body bytes from append to read through one string under mu_; pos_ marks how far the
 * reader has got, and the bytes after it are still waiting. finish, failWith and close set flags
 * that also end the reader's wait. A callback stored by whenRoom is taken out by read or close and
 * run after the lock is released, because it may call the pipe again.
 */
#include "server/body_pipe.hpp"

#include <cstring>

namespace ravik::server {

Result<std::size_t> BodyPipe::read(std::span<char> buf) {
  std::function<void()> room;
  std::size_t n = 0;
  {
    std::unique_lock lk(mu_);
    bool ready = true;
    if (pos_ == data_.size() && !ended_ && !error_ && !closed_) {
      readerWaiting_ = true;
      // An end flag releases the reader below lowWater_ too: with a window of 400 it wakes at 100
      // bytes, yet a last 7 bytes get through once finish() is called.
      ready = ctx_.waitUntil(cv_, lk, [&] { return data_.size() - pos_ >= lowWater_ || ended_ || error_ || closed_; });
      readerWaiting_ = false;
    }
    if (!ready) return std::unexpected(ctx_.err() ? *ctx_.err() : Error("request body: cancelled"));
    // Bytes buffered before a failure are handed out first.
    if (pos_ == data_.size()) {
      if (error_) return ravik::fail(*error_);
      return std::size_t{0};
    }
    n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    if (onRoom_ && data_.size() - pos_ < window_ / 2) room = std::move(onRoom_), onRoom_ = nullptr;
  }
  if (room) room();
  return n;
}

void BodyPipe::append(std::string_view data) {
  std::lock_guard g(mu_);
  if (closed_) return;
  // Erasing only once half is consumed limits the copying: with 60 of 100 bytes read, 40 move.
  if (pos_ > 0 && pos_ >= data_.size() / 2) {
    data_.erase(0, pos_);
    pos_ = 0;
  }
  data_.append(data);
  peak_ = std::max(peak_, data_.size() - pos_);
  if (readerWaiting_ && data_.size() - pos_ >= lowWater_) cv_.notify_all();
}

void BodyPipe::finish() {
  std::lock_guard g(mu_);
  ended_ = true;
  cv_.notify_all();
}

void BodyPipe::failWith(std::string message) {
  std::lock_guard g(mu_);
  if (!ended_ && !error_) error_ = std::move(message);
  cv_.notify_all();
}

bool BodyPipe::hasRoom() {
  std::lock_guard g(mu_);
  return data_.size() - pos_ < window_;
}

void BodyPipe::whenRoom(std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    if (data_.size() - pos_ >= window_ / 2 && !closed_) {
      onRoom_ = std::move(fn);
      return;
    }
  }
  fn();
}

void BodyPipe::close() {
  std::function<void()> room;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    data_.clear();
    pos_ = 0;
    room = std::move(onRoom_);
    onRoom_ = nullptr;
    cv_.notify_all();
  }
  if (room) room();
}

bool BodyPipe::closed() {
  std::lock_guard g(mu_);
  return closed_;
}

std::size_t BodyPipe::peakBuffered() {
  std::lock_guard g(mu_);
  return peak_;
}

}  // namespace ravik::server
