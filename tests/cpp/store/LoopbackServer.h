// A TCP server on a free loopback port, for tests that need a peer which
// misbehaves in one exact way.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <thread>
#include <utility>

#include "cloudmgr/common/FileUtil.h"

namespace storetest {

// Each connection it accepts goes to `serve` (with the connection's number,
// from 0) on the server's one thread, until the server is destroyed.
class LoopbackServer {
 public:
  using Serve = std::function<void(int client, int connection)>;

  explicit LoopbackServer(Serve serve)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), length) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&addr),
                      &length) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (int connection = 0;; ++connection) {
        cloudmgr::UniqueFd client(
            ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) return;
        serve(client.get(), connection);
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  int port() const { return port_; }

 private:
  cloudmgr::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace storetest
