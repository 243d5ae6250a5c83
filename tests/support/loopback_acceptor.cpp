/*
 * Accepts loopback TCP connections on one thread and runs the caller's serve function on a thread
 * per connection. The constructor binds and listens, start launches the accept loop, and stop ends
 * that loop before it ends the connections. The loop and stop share the connection list under mu_,
 * and a finished flag per connection tells the loop which workers it can join without waiting on a
 * live one.
 */
#include "loopback_acceptor.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

namespace ravik::test {

using tcp = boost::asio::ip::tcp;

LoopbackAcceptor::LoopbackAcceptor(int port, Serve serve, bool noDelay) : serve_(std::move(serve)), noDelay_(noDelay) {
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Asked of the socket, because with port 0 the kernel chose the number.
  port_ = acceptor_.local_endpoint().port();
}

void LoopbackAcceptor::start() {
  if (!stopping_ && !acceptThread_.joinable()) acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    if (ec || stopping_) break;
    if (noDelay_) sock->set_option(tcp::no_delay(true), ec);
    std::lock_guard g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!*it->finished) {
        ++it;
        continue;
      }
      // Setting the flag is the worker's last statement, so this join hardly blocks.
      it->worker.join();
      it = conns_.erase(it);
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back(Conn{sock, std::thread([this, sock, finished] {
                            serve_(sock);
                            // Closed only once joined (stop may still be
                            // shutting it down from its own thread).
                            ::shutdown(sock->native_handle(), SHUT_RDWR);
                            *finished = true;
                          }),
                          finished});
  }
}

void LoopbackAcceptor::stop() {
  std::lock_guard stopping(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  // Shutting the listening socket down wakes the blocked accept; the
  // acceptor object itself is closed only once its thread is gone.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined before the list is taken below: once the loop is gone, no connection can be added
  // behind the swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<Conn> conns;
  {
    std::lock_guard g(mu_);
    for (auto& c : conns_) ::shutdown(c.sock->native_handle(), SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c.worker.joinable()) c.worker.join();
}

}  // namespace ravik::test
