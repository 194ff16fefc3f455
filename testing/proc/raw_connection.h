// A raw TCP connection to a loopback port, for tests of the limits that an
// HTTP client would not let them break (trickled headers, hung requests,
// connections past a cap). Closed with the object.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mv::testing::proc {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // The whole of `data`; false when the peer is gone.
  bool Send(std::string_view data);
  // Everything the peer sends until it closes or `limit` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the peer sends until `marker` has arrived, it closes, or `limit`
  // passes; reads no further than the packet that brought the marker.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the peer has closed the connection (within `limit`).
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Whether a read has seen the peer close.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace mv::testing::proc
