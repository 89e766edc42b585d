#pragma once

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace dbsage::testing {

// A TCP port on 127.0.0.1 whose connections the kernel completes and nobody
// reads from or writes to; connected() tells whether one arrived.
class LoopbackListener {
public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len)) {
      return;
    }
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty when the listener could not be set up.
  const std::string &port() const { return port_; }
  int fd() const { return fd_; }
  bool connected() const {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

private:
  int fd_ = -1;
  std::string port_;
};

} // namespace dbsage::testing
