/*
 * Feeds the bytes of one HTTP reply to a Beast parser and keeps its status, headers and body.
 * put() takes input until a message is complete and swaps in a new parser when that message was
 * only an interim one, so the accessors end up describing the final reply. putEof() then decides
 * what a closed connection means for the state put() left. Impl::fresh() chooses whether a body
 * over the limit fails the parse or is cut by KeptBody.
 */
#include "common/http_reply_parser.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_range.hpp>

namespace ravik {

namespace bhttp = boost::beast::http;

namespace {
// The longest header block taken, as the transport for other requests does.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;

// A body kept in a string up to a size; what comes past it is counted as cut.
struct KeptBody {
  struct value_type {
    std::string data;
    std::size_t keep = static_cast<std::size_t>(-1);
    bool cut = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      // The declared length only sizes the buffer, and never past keep: 5000 declared with a keep
      // of 1000 reserves 1000.
      if (length) v_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, v_.keep)));
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        // With keep 10, 8 bytes held and 5 arriving, k is 2 and cut is set; a body of exactly 10
        // bytes leaves cut false.
        const std::size_t k = std::min(b.size(), v_.keep - v_.data.size());
        v_.data.append(static_cast<const char*>(b.data()), k);
        if (k < b.size()) v_.cut = true;
        // Dropped bytes count as used too, so the parser still runs to the end of the body.
        used += b.size();
      }
      return used;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

}  // namespace

struct HttpReplyParser::Impl {
  bool head;
  std::size_t maxBody;
  bool cutOver;
  std::optional<bhttp::response_parser<KeptBody>> p;

  Impl(bool headRequest, std::size_t max, bool cut) : head(headRequest), maxBody(max), cutOver(cut) { fresh(); }

  void fresh() {
    // A parser serves a single message, and emplace() drops its settings with it, so all of them
    // are applied again here.
    p.emplace();
    p->eager(true);
    p->header_limit(kHeaderLimit);
    if (cutOver) {
      // Without this, Beast's default body limit would fail a long reply before KeptBody could
      // drop the tail.
      p->body_limit(boost::none);
      p->get().body().keep = maxBody;
    } else {
      p->body_limit(static_cast<std::uint64_t>(maxBody));
    }
    // A HEAD reply may declare a length for a body that is not sent; the parser would wait for it.
    if (head) p->skip(true);
  }
  // An interim reply (100 Continue, 102, 103) is followed by the real one.
  bool interim() const { return p->is_header_done() && p->get().result_int() / 100 == 1 && p->get().result_int() != 101; }
};

namespace {

Error parseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Error("响应体过大", ErrorKind::tooLarge);
  return Error("invalid HTTP reply: " + ec.message());
}

}  // namespace

HttpReplyParser::HttpReplyParser(bool headRequest, std::size_t maxBody, bool cutOver)
    : impl_(std::make_unique<Impl>(headRequest, maxBody, cutOver)) {}
HttpReplyParser::~HttpReplyParser() = default;

Result<std::size_t> HttpReplyParser::put(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size() && !impl_->p->is_done()) {
    boost::system::error_code ec;
    std::size_t n = impl_->p->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    // Not a failure: the unused tail stays with the caller, who gives it again with more bytes.
    if (ec == bhttp::error::need_more) break;
    if (ec) return fail(parseError(ec));
    // The loop goes on with the new parser, so a 100 and the 200 behind it may arrive in one
    // piece.
    if (impl_->p->is_done() && impl_->interim()) impl_->fresh();
    if (n == 0) break;
  }
  return used;
}

Status HttpReplyParser::putEof() {
  if (impl_->p->is_done()) return {};
  // Nothing received and a header broken off get different messages.
  if (!impl_->p->is_header_done()) return fail(Error(impl_->p->got_some() ? "connection closed within the reply's header" : "Empty reply from server"));
  boost::system::error_code ec;
  impl_->p->put_eof(ec);
  // A body with a declared length or chunked coding that stops early ends up here.
  if (ec || !impl_->p->is_done()) return fail(Error("transfer closed before the reply was complete"));
  return {};
}

bool HttpReplyParser::done() const { return impl_->p->is_done(); }
bool HttpReplyParser::headerDone() const { return impl_->p->is_header_done(); }
bool HttpReplyParser::bodyCut() const { return impl_->p->get().body().cut; }
int HttpReplyParser::status() const { return impl_->p->is_header_done() ? static_cast<int>(impl_->p->get().result_int()) : 0; }
// A body that ran to the end of the connection leaves nothing to reuse, hence need_eof().
bool HttpReplyParser::keepAlive() const { return impl_->p->is_done() && impl_->p->keep_alive() && !impl_->p->need_eof(); }

// Copies the fields; a header sent twice gives two entries.
Headers HttpReplyParser::takeHeaders() {
  Headers out;
  for (const auto& f : impl_->p->get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Moves the text out, so a second call does not give the body again.
std::string HttpReplyParser::takeBody() { return std::move(impl_->p->get().body().data); }

}  // namespace ravik
