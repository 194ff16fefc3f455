/*
 * Exchanges raw bytes with a loopback port over a blocking IPv4 socket. The constructor tries one
 * connect and records the outcome, and Send writes. The reading methods all run through ReadUntil,
 * which sets closed_; once that is set, later reads return empty at once.
 */
#include "proc/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::testing::proc {

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view data) {
  // Without MSG_NOSIGNAL, writing to a gone peer could raise SIGPIPE, which by default ends the
  // test process.
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds limit) { return ReadUntil({}, limit); }

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < until &&
         (marker.empty() || out.find(marker) == std::string::npos)) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits let the loop recheck the deadline while the peer is silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as closed.
    if (n <= 0) {
      closed_ = true;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds limit) {
  ReadUntilClosed(limit);
  return closed_;
}

}  // namespace mv::testing::proc
