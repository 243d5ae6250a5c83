#pragma once
// The connection side shared by the loopback test servers: a listening socket
// on 127.0.0.1, one thread accepting, one thread per connection (finished
// ones are joined as new connections come), and a stop that wakes and waits
// for all of them.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ravik::test {

class LoopbackAcceptor {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one connection until it ends; runs on the connection's thread.
  // The socket is shut down and closed afterwards.
  using Serve = std::function<void(const std::shared_ptr<Socket>&)>;

  // Listens on 127.0.0.1:port (0: any free port); throws when it cannot.
  // Connections wait in the backlog until start().
  LoopbackAcceptor(int port, Serve serve, bool noDelay = false);
  void start();
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }
  // True once stop has begun; long-running handlers check it.
  bool stopping() const { return stopping_; }
  // Stops accepting, shuts every open connection down and joins every thread;
  // returns only once they have all ended, also when another thread's stop
  // is already under way.
  void stop();

 private:
  struct Conn {
    std::shared_ptr<Socket> sock;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void acceptLoop();

  Serve serve_;
  bool noDelay_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;  // held for the whole of stop
  bool stopped_ = false;
  std::mutex mu_;  // conns_
  std::list<Conn> conns_;
  std::thread acceptThread_;
};

}  // namespace ravik::test
