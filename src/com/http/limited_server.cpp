#include "com/http/limited_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "com/http/url.h"

namespace mv::com::http {

namespace {

// A worker per connection, started on demand: a slow client, or a watch
// that holds its connection for minutes, would let a fixed pool starve every
// other client. Idle workers are reused; all are joined at shutdown.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override = default;

  // httplib::TaskQueue
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The stream of one connection, request after request: reads end at the
// current request's deadline (headers, then body), so a client that sends a
// byte now and then cannot hold a worker; writes have their own per-call
// timeout. Bytes a client sent early for its next request stay buffered.
class ConnectionStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  ConnectionStream(int sock, const ServerLimits& limits)
      : sock_(sock), limits_(limits), buf_(std::make_unique<char[]>(kBufferSize)) {}

  // The next request starts: its header deadline runs from now.
  void BeginRequest() {
    deadline_ = Clock::now() + limits_.header_timeout;
    tail_ = 0;
    in_body_ = false;
    first_write_ = true;
  }
  bool HasBuffered() const { return pos_ < len_; }
  // Sends a reply head still held back (a reply without a body).
  bool Flush() {
    if (head_.empty()) return true;
    const bool sent = SendAll(head_.data(), head_.size());
    head_.clear();
    return sent;
  }

  // httplib::Stream
  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN, Remaining()); }
  // Writes wait for room themselves (Send), within the same time limit.
  bool is_writable() const override { return true; }
  // Buffered: the library's parser reads lines a few bytes at a time.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      const ssize_t n = Receive();
      if (n <= 0) return n;
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.get() + pos_, n);
    pos_ += n;
    NoteHeaderEnd(ptr, n);
    return static_cast<ssize_t>(n);
  }
  // A reply's head with a body to follow waits for the body's first bytes,
  // so that a small reply leaves in one segment rather than two.
  ssize_t write(const char* ptr, size_t size) override {
    if (std::exchange(first_write_, false) && HeadWithBody(std::string_view(ptr, size))) {
      head_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!head_.empty()) {
      const size_t n = std::min(size, kCoalesceBytes);
      head_.append(ptr, n);
      if (!Flush()) return -1;
      return static_cast<ssize_t>(n);
    }
    return Send(ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!peer_.known) peer_ = Address(true);
    ip = peer_.ip;
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_.known) local_ = Address(false);
    ip = local_.ip;
    port = local_.port;
  }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr std::chrono::milliseconds kWriteTimeout{std::chrono::seconds(5)};
  static constexpr size_t kBufferSize = 16 * 1024;
  static constexpr size_t kCoalesceBytes = 64 * 1024;

  struct Endpoint {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  std::chrono::milliseconds Remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }
  bool Wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  // Waits only when nothing has arrived yet: most reads find their bytes there.
  ssize_t Receive() {
    while (true) {
      const ssize_t n = ::recv(sock_, buf_.get(), kBufferSize, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!Wait(POLLIN, Remaining())) return -1;
    }
  }
  ssize_t Send(const char* ptr, size_t size) {
    while (true) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!Wait(POLLOUT, kWriteTimeout)) return -1;
    }
  }
  bool SendAll(const char* ptr, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = Send(ptr + sent, size - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // A status line and headers whose Content-Length announces a body.
  static bool HeadWithBody(std::string_view data) {
    if (!data.starts_with("HTTP/1.") || !data.ends_with("\r\n\r\n")) return false;
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const size_t at = data.find(kLength);
    if (at == std::string_view::npos) return false;
    const size_t digits = at + kLength.size();
    return digits < data.size() && data[digits] >= '1' && data[digits] <= '9';
  }
  // The blank line after the headers moves the deadline to the body's.
  void NoteHeaderEnd(const char* data, size_t n) {
    if (in_body_) return;
    for (size_t i = 0; i < n; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(data[i]);
      if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au) {
        in_body_ = true;
        deadline_ = Clock::now() + limits_.body_timeout;
        return;
      }
    }
  }
  Endpoint Address(bool peer) const {
    Endpoint out;
    out.known = true;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return out;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      out.ip = host;
      out.port = std::atoi(serv);
    }
    return out;
  }

  const int sock_;
  const ServerLimits& limits_;
  Clock::time_point deadline_;
  uint64_t tail_ = 0;  // the last bytes read, to find the end of the headers
  bool in_body_ = false;
  bool first_write_ = false;  // the next write is a reply's first
  std::unique_ptr<char[]> buf_;  // received; [pos_, len_) not yet read
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string head_;  // a reply head held for its body
  mutable Endpoint peer_;  // looked up once per connection
  mutable Endpoint local_;
};

}  // namespace

std::string BusyReply(int status, std::string_view content_type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\nContent-Type: " +
         std::string(content_type) + "\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

LimitedServer::LimitedServer(ServerLimits limits, std::function<bool()> close_requested)
    : limits_(std::move(limits)), close_requested_(std::move(close_requested)) {
  // Room beyond the cap for the workers that answer "busy" and close.
  const size_t max_threads = limits_.max_connections + 64;
  new_task_queue = [max_threads] { return new GrowingPool(max_threads); };
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  if (open_.fetch_add(1) >= limits_.max_connections) {
    (void)::send(sock, limits_.busy_reply.data(), limits_.busy_reply.size(), MSG_NOSIGNAL);
  } else {
    ConnectionStream strm(sock, limits_);
    for (size_t left = keep_alive_max_count_; left > 0 && (strm.HasBuffered() || AwaitRequest(sock)); --left) {
      strm.BeginRequest();
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!strm.Flush()) ret = false;
      if (!ret || closed || (close_requested_ && close_requested_())) break;
    }
  }
  open_.fetch_sub(1);
  LingeringClose(sock);
  return ret;
}

void LimitedServer::LingeringClose(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  char buf[16384];
  size_t drained = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (drained < (1u << 20) && std::chrono::steady_clock::now() < until) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

bool LimitedServer::AwaitRequest(socket_t sock) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r > 0) return (p.revents & POLLIN) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace mv::com::http
