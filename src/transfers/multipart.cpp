/*
 * Cuts a form body into parts while it arrives, using one buffer whose unread bytes start at pos_.
 * A caller alternates nextPart() with read() or readAll(), and fill() asks the source for more
 * only when the buffered bytes cannot settle the next step. The state runs from preamble to
 * afterDelimiter to inPart, back to afterDelimiter at the end of the part, and ends at done. The
 * delimiter is searched together with its leading line break, so that break is not handed out as
 * content.
 */
#include "transfers/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "common/strings.hpp"

namespace ravik::transfers {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

Error malformed(std::string_view why) { return Error(fmt::format("multipart: {}", why), ErrorKind::invalid); }

// Value of a parameter of a header ("name", "filename"), quoted or bare.
std::optional<std::string> headerParam(std::string_view value, std::string_view key) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    // Names found in the header are lowered before the comparison, so key has to be passed in
    // lower case.
    std::string k = toLowerASCII(trimView(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash escapes only a quote or a backslash; elsewhere it is
        // kept (Windows paths sent as file names).
        if (value[j] == '\\' && j + 1 < value.size() && (value[j + 1] == '"' || value[j + 1] == '\\')) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
    } else {
      std::size_t end = value.find(';', j);
      v = trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      j = end == std::string_view::npos ? value.size() : end;
    }
    if (k == key) return v;
    // The search goes on from behind the value, so a semicolon inside quotes does not split it: in
    // filename="a;b"; name=x the next parameter is name.
    i = value.find(';', j);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  auto semi = contentType.find(';');
  if (toLowerASCII(trimView(contentType.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto b = headerParam(contentType, "boundary");
  // 70 characters is the longest boundary the MIME standard allows.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(std::string boundary, ReadFn source)
    : delim_("\r\n--" + boundary), source_(std::move(source)) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

// Erasing moves the unread bytes to the front, so it waits until the consumed part reaches kChunk
// or half the buffer. With 100 bytes buffered, pos_ 49 leaves them in place and pos_ 50 erases.
void MultipartReader::compact() {
  if (pos_ > 0 && (pos_ >= kChunk || pos_ * 2 >= buf_.size())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// Growing or compacting the buffer invalidates views into it, which is why callers take avail anew
// after each call. A failed read restores the old length and leaves eof_ unset; a read of 0 bytes
// sets it, and the source is not asked again.
Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  compact();
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_(std::span<char>(buf_.data() + old, kChunk));
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Result<std::size_t> MultipartReader::read(std::span<char> out) {
  if (state_ != State::inPart || out.empty()) return 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    std::size_t hit = avail.find(delim_);
    // The delimiter is consumed here, so later reads return 0 until nextPart() has entered another
    // part.
    if (hit == 0) {
      pos_ += delim_.size();
      state_ = State::afterDelimiter;
      return 0;
    }
    // Bytes that cannot be the start of a delimiter are content.
    std::size_t safe = hit != std::string_view::npos
                           ? hit
                           : (avail.size() >= delim_.size() ? avail.size() - (delim_.size() - 1) : 0);
    // Without a match, the last delim_.size() - 1 bytes are held back, since a delimiter may be
    // split between two fills. With the 5-byte delimiter "\r\n--X" and 12 bytes available, 8 are
    // handed out and 4 wait.
    if (safe > 0) {
      std::size_t n = std::min(safe, out.size());
      std::memcpy(out.data(), avail.data(), n);
      pos_ += n;
      return n;
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(malformed("unexpected end of body"));
  }
}

Result<std::string> MultipartReader::readAll(std::size_t max) {
  std::string out;
  char tmp[4096];
  for (;;) {
    auto n = read(std::span<char>(tmp, sizeof tmp));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so out never exceeds max; a field of exactly max bytes passes.
    if (out.size() + *n > max) return fail(malformed("form field too large"));
    out.append(tmp, *n);
  }
}

Result<std::optional<PartHeader>> MultipartReader::nextPart() {
  if (state_ == State::done) return std::optional<PartHeader>{};
  // Unread content is drained through read(), which also consumes the delimiter behind it and
  // moves the state on.
  if (state_ == State::inPart) {
    char sink[16 * 1024];
    for (;;) {
      auto n = read(std::span<char>(sink, sizeof sink));
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::preamble) {
    for (;;) {
      std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
      std::size_t hit = avail.find(delim_);
      if (hit != std::string_view::npos) {
        pos_ += hit + delim_.size();
        break;
      }
      // Text before the first delimiter is dropped, except for a tail that could be the beginning
      // of one.
      if (avail.size() >= delim_.size()) pos_ += avail.size() - (delim_.size() - 1);
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(malformed("no opening boundary"));
    }
    state_ = State::afterDelimiter;
  }
  // After a delimiter: "--" closes the body, otherwise optional blanks and a
  // line break lead to the part's header.
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    if (avail.size() >= 2 && avail.substr(0, 2) == "--") {
      state_ = State::done;
      return std::optional<PartHeader>{};
    }
    std::size_t eol = avail.find("\r\n");
    if (eol != std::string_view::npos) {
      // With blanks alone, the first other character is the line break itself: "  \r\n" gives 2
      // and 2 and passes, while " x\r\n" gives 1 and 2 and fails.
      if (avail.find_first_not_of(" \t") < eol) return fail(malformed("bad delimiter line"));
      pos_ += eol + 2;
      break;
    }
    // Bounds how much is buffered while waiting for the line break.
    if (avail.size() > 256) return fail(malformed("bad delimiter line"));
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(malformed("unexpected end of body"));
  }
  if (++parts_ > kMaxParts) return fail(malformed("too many parts"));
  // The header block ends with an empty line.
  std::size_t end;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // A block without any header line has no "\r\n\r\n" of its own, so it is recognised
    // separately; it then fails for want of a Content-Disposition.
    if (avail.starts_with("\r\n")) {
      end = 0;
      break;
    }
    end = avail.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // Keeps the last header's line break in the block, leaving the empty line to be skipped
      // below. For "A: b\r\n\r\n" the match is at 4, end becomes 6 and pos_ advances by 8.
      end += 2;
      break;
    }
    if (avail.size() > kMaxHeaderBytes) return fail(malformed("part header too large"));
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(malformed("unexpected end of body"));
  }
  // The view stays valid because nothing refills the buffer before the block has been split.
  std::string_view block(buf_.data() + pos_, end);
  pos_ += end + 2;
  PartHeader h;
  bool disposition = false;
  for (auto line : split(block, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return fail(malformed("bad part header"));
    if (toLowerASCII(trimView(std::string_view(line).substr(0, colon))) != "content-disposition") continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    if (auto n = headerParam(value, "name")) h.name = *n;
    if (auto f = headerParam(value, "filename")) {
      h.filename = *f;
      h.isFile = true;
    }
    disposition = true;
  }
  if (!disposition) return fail(malformed("part without Content-Disposition"));
  state_ = State::inPart;
  return std::optional<PartHeader>{std::move(h)};
}

}  // namespace ravik::transfers
