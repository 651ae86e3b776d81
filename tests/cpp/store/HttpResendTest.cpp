// The object store's client sends a body again when a kept connection turns
// out closed by the server as the next request goes (a server that
// restarted): libcurl then retries on a new connection, which needs the
// body rewound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "LoopbackServer.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/remote/Http.h"

namespace {

// An HTTP server on a loopback port that answers every request with 200,
// except the second request on its first connection: it reads it and closes
// the connection without an answer.
class ClosingServer {
 public:
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/object";
  }
  int bodies() const { return bodies_; }

 private:
  void Serve(int client, int connection) {
    std::string in;
    for (int request = 0;; ++request) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(client, in)) break;
      }
      if (end == std::string::npos) break;
      const auto at = in.find("Content-Length: ");
      const std::size_t body =
          at == std::string::npos || at > end
              ? 0
              : std::stoul(in.substr(at + 16, in.find("\r\n", at) - at - 16));
      while (in.size() < end + 4 + body) {
        if (!Read(client, in)) return;
      }
      // The whole request is read first, so that the client always sees
      // a connection closed with no answer, never a send that failed.
      if (connection == 0 && request == 1) break;  // closed, no answer
      in.erase(0, end + 4 + body);
      ++bodies_;
      static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::write(client, kOk, sizeof kOk - 1) !=
          static_cast<ssize_t>(sizeof kOk - 1)) {
        break;
      }
    }
  }
  static bool Read(int fd, std::string &in) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::atomic<int> bodies_{0};
  storetest::LoopbackServer server_{
      [this](int client, int connection) { Serve(client, connection); }};
};

TEST(HttpResendTest, ABodyIsSentAgainOnANewConnection) {
  ClosingServer server;
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string data(256 * 1024, 'b');
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  std::fflush(file);
  cloudmgr::remote::Http http({"", 10});
  for (int i = 0; i < 2; ++i) {
    cloudmgr::remote::HttpRequest request;
    request.method = "PUT";
    request.url = server.Url();
    request.fd = ::fileno(file);
    request.length = static_cast<std::int64_t>(data.size());
    const auto r = http.Send(request, {});
    EXPECT_EQ(r.end, cloudmgr::remote::HttpResponse::kAnswered)
        << "request " << i << ": " << r.error;
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(server.bodies(), 2);
  std::fclose(file);
}

}  // namespace
