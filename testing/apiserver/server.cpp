#include "apiserver/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apiserver/handlers.h"
#include "com/yaml.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// A worker per connection, started on demand: a watch holds its connection
// for minutes, so a fixed pool would let a few watches starve every other
// client. Idle workers are reused; all are joined at shutdown.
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

// The stream of one request on a connection: reads end at the request's
// deadline (headers, then body), so a client that sends a byte now and then
// cannot hold a worker; writes have their own per-call timeout.
class DeadlineStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  DeadlineStream(int sock, const ServerOptions& opts)
      : sock_(sock), body_timeout_(opts.body_timeout), deadline_(Clock::now() + opts.header_timeout) {}

  // httplib::Stream
  bool is_readable() const override { return pos_ < buf_.size() || Wait(POLLIN, Remaining()); }
  bool is_writable() const override { return Wait(POLLOUT, kWriteTimeout); }
  // Buffered: the library's parser reads lines a few bytes at a time.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      if (!Wait(POLLIN, Remaining())) return -1;
      buf_.resize(kBufferSize);
      const ssize_t n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      if (n <= 0) {
        buf_.clear();
        pos_ = 0;
        return n;
      }
      buf_.resize(static_cast<size_t>(n));
      pos_ = 0;
    }
    const size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    NoteHeaderEnd(ptr, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr std::chrono::milliseconds kWriteTimeout{std::chrono::seconds(5)};
  static constexpr size_t kBufferSize = 16 * 1024;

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
  // The blank line after the headers moves the deadline to the body's.
  void NoteHeaderEnd(const char* data, size_t n) {
    if (in_body_) return;
    for (size_t i = 0; i < n; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(data[i]);
      if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au) {
        in_body_ = true;
        deadline_ = Clock::now() + body_timeout_;
        return;
      }
    }
  }
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  const int sock_;
  const std::chrono::milliseconds body_timeout_;
  Clock::time_point deadline_;
  uint64_t tail_ = 0;  // the last bytes read, to find the end of the headers
  bool in_body_ = false;
  std::string buf_;  // received, not yet read
  size_t pos_ = 0;
};

std::string StatusJSON(int code, const std::string& reason, const std::string& message) {
  json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
             {"message", message}, {"reason", reason}, {"code", code}};
  return st.dump();
}

}  // namespace

// The HTTP server with per-request read deadlines and a cap on open
// connections: it runs each connection's requests itself (the library's loop
// has neither), one request at a time through the library's parser.
class LimitedHTTPServer final : public httplib::Server {
 public:
  explicit LimitedHTTPServer(const ServerOptions& opts) : opts_(opts) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ret = false;
    if (open_.fetch_add(1) >= opts_.max_connections) {
      RefuseBusy(sock);
    } else {
      for (size_t left = keep_alive_max_count_; left > 0 && AwaitRequest(sock); --left) {
        DeadlineStream strm(sock, opts_);
        bool closed = false;
        ret = process_request(strm, left == 1, closed, nullptr);
        if (!ret || closed || TakeConnectionCloseRequest()) break;
      }
    }
    open_.fetch_sub(1);
    LingeringClose(sock);
    return ret;
  }

  // Closes after the client has read the last reply: unread input at close
  // would reset the connection and could destroy that reply in flight.
  static void LingeringClose(socket_t sock) {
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

  // Waits for the next request's first byte while the connection is kept
  // alive and the server runs.
  bool AwaitRequest(socket_t sock) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
      pollfd p{sock, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r > 0) return (p.revents & POLLIN) != 0;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  static void RefuseBusy(socket_t sock) {
    const std::string body = StatusJSON(429, "TooManyRequests", "too many open connections, please try again later");
    const std::string reply = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  const ServerOptions& opts_;
  std::atomic<size_t> open_{0};
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {
  store_ = std::make_unique<Store>(opts_.store);
  collector_ = std::make_unique<Collector>(*store_);
}

Server::~Server() { Stop(); }

std::string Server::url() const { return "http://" + opts_.address + ":" + std::to_string(port_); }

Result<void> Server::Start() {
  if (running_) return Err("server already started");
  // A client that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  http_ = std::make_unique<LimitedHTTPServer>(opts_);
  // Room beyond the cap for the workers that answer "too many" and close.
  const size_t max_threads = opts_.max_connections + 64;
  http_->new_task_queue = [max_threads] { return new GrowingPool(max_threads); };
  // The handlers bound bodies themselves, chunked ones too (handlers.h).
  http_->set_payload_max_length(std::numeric_limits<size_t>::max());
  // Small replies must not wait for the delayed acknowledgement of the last one.
  http_->set_tcp_nodelay(true);
  http_->set_keep_alive_max_count(1000);
  http_->set_keep_alive_timeout(2);
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string reason = "BadRequest";
    std::string message = "the request could not be served";
    switch (res.status) {
      case 404:
        reason = "NotFound";
        break;
      case 413:
        reason = "RequestEntityTooLarge";
        message = "the request body is too large";
        break;
      case 414:
        reason = "RequestURITooLong";
        message = "the request URI is too long";
        break;
    }
    res.set_content(StatusJSON(res.status, reason, message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  int port = opts_.port == 0 ? http_->bind_to_any_port(opts_.address) : (http_->bind_to_port(opts_.address, opts_.port) ? opts_.port : -1);
  if (port <= 0) return Err("cannot bind " + opts_.address + ":" + std::to_string(opts_.port));
  port_ = port;
  HandlerOptions ho;
  ho.server_address = opts_.address + ":" + std::to_string(port_);
  ho.bookmark_interval = opts_.bookmark_interval;
  ho.max_watch = opts_.max_watch;
  ho.max_body_bytes = opts_.max_body_bytes;
  RegisterHandlers(*http_, *store_, ho);

  // The Endpoints "kubernetes" in "default" point at this server.
  json ep = {{"apiVersion", "v1"},
             {"kind", "Endpoints"},
             {"metadata", {{"name", "kubernetes"}, {"namespace", "default"}}},
             {"subsets",
              {{{"addresses", {{{"ip", opts_.address}}}},
                {"ports", {{{"name", "https"}, {"port", port_}, {"protocol", "TCP"}}}}}}}};
  WriteOptions wo;
  wo.field_manager = "kube-apiserver";
  auto created = store_->Create(GroupVersionResource{"", "v1", "endpoints"}, "default", ep, wo);
  if (!created && !IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "create endpoints"));

  collector_->Start();
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // httplib ignores stop() until its accept loop runs; wait for it so that a
  // Stop right after Start cannot be lost. The loop starts at once.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running_ = true;
  return {};
}

void Server::Stop() {
  if (!running_) return;
  running_ = false;
  store_->CloseWatchers();
  http_->stop();
  if (listener_.joinable()) listener_.join();
  collector_->Stop();
}

Result<void> Server::LoadCRDs(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      const auto ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
  } else {
    return Err("no such file or directory: " + path);
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) return Err("cannot read " + file.string());
    std::stringstream ss;
    ss << in.rdbuf();
    auto docs = com::ParseYamlDocuments(ss.str());
    if (!docs) return Err(Wrap(docs.error(), file.string()));
    for (auto& doc : *docs) {
      if (!doc.is_object() || doc.value("kind", "") != "CustomResourceDefinition") continue;
      WriteOptions wo;
      wo.field_manager = "kube-memserver";
      auto created = store_->Create(GroupVersionResource{"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "",
                                    std::move(doc), wo);
      if (!created) return Err(Wrap(created.error(), file.string()));
    }
  }
  return {};
}

std::string KubeconfigFor(const std::string& server_url) {
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- name: kube-memserver\n"
         "  cluster:\n"
         "    server: " + server_url + "\n"
         "contexts:\n"
         "- name: kube-memserver\n"
         "  context:\n"
         "    cluster: kube-memserver\n"
         "    user: kube-memserver\n"
         "    namespace: default\n"
         "current-context: kube-memserver\n"
         "users:\n"
         "- name: kube-memserver\n"
         "  user: {}\n";
}

Result<void> WriteKubeconfig(const std::string& path, const std::string& server_url) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return Err("cannot write " + path);
  out << KubeconfigFor(server_url);
  out.close();
  if (!out) return Err("cannot write " + path);
  return {};
}

}  // namespace mv::testing::apiserver
