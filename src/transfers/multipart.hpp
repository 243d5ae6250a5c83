#pragma once
// An incremental reader of multipart/form-data bodies: parts are read one
// after the other straight from the request stream, so a file part of any
// size passes through a small buffer and is never held whole in memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ravik::transfers {

// The boundary of a "multipart/form-data; boundary=..." content type, or
// nothing when the type is another one or names no usable boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct PartHeader {
  std::string name;      // the form field's name
  std::string filename;  // the file part's own name ("" for plain fields)
  bool isFile = false;   // a filename was given (even an empty one)
};

class MultipartReader {
 public:
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr int kMaxParts = 1000;

  MultipartReader(std::string boundary, ReadFn source);

  // Skips what is left of the current part and returns the next part's
  // header; nothing after the closing delimiter. A body that ends before its
  // closing delimiter is an error.
  Result<std::optional<PartHeader>> nextPart();
  // Reads the current part's content; 0 at its end.
  Result<std::size_t> read(std::span<char> buf);
  // Reads a whole (small) field; fails when it is longer than max bytes.
  Result<std::string> readAll(std::size_t max);

 private:
  enum class State { preamble, inPart, afterDelimiter, done };
  Result<bool> fill();  // false at the end of the source
  void compact();

  std::string delim_;  // "\r\n--" + boundary
  ReadFn source_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::preamble;
  int parts_ = 0;
};

}  // namespace ravik::transfers
