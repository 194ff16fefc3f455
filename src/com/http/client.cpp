/*
 * Sends HTTP requests through libcurl, with pooled connections, TLS settings and cancellation by
 * context. Client::New checks and fills in the options; Do and Stream both end in Impl::Perform,
 * which borrows a handle pair from the idle pool, sets it up from scratch, drives it on the
 * calling thread and gives it back. During the transfer OnHeader and OnBody fill a Transfer local
 * to that call, and Perform turns the outcome into a Response or an error whose cause callers can
 * test for. The pool is guarded by a mutex, so concurrent requests work on separate handles.
 */
#include "com/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "com/http/pem.h"
#include "com/http/url.h"
#include "com/strconv.h"

namespace mv::com::http {

namespace {

constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};

// Replaces whatever roots the library loaded by default with none.
CURLcode UseEmptyTrustStore(CURL*, void* ssl_ctx, void*) {
  // The SSL_CTX takes ownership of the new store and frees the old one. With no roots in it, a
  // server chain has nothing to verify against.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), X509_STORE_new());
  return CURLE_OK;
}
// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr size_t kDefaultMaxBody = 64u << 20;
constexpr size_t kDefaultMaxIdle = 16;
// curl_multi_poll wakes at least this often; the end of a context wakes it
// at once through curl_multi_wakeup, so this only bounds a lost wake-up.
constexpr int kPollMillis = 1000;

void GlobalInit() {
  // libcurl's global setup must come before its handles are used, and call_once keeps concurrent
  // New calls from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_system_roots_mu;     // guards g_system_roots_for_test
std::string g_system_roots_for_test;  // readable PEM certificates; "": the machine's own roots

// One multi handle with one easy handle: the multi handle owns the
// connection cache, so keeping the pair keeps its connections open.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // The easy handle goes first, as libcurl asks, before the multi handle that holds its
    // connections.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// State of one request, reached by the curl callbacks through their user pointer. Only cancelled
// is atomic, because the context's callback may set it from another thread; too_large and stopped
// record why OnBody aborted.
struct Transfer {
  const ChunkFunc* on_chunk = nullptr;
  size_t max_body = 0;
  Response resp;
  bool too_large = false;
  bool stopped = false;
  std::atomic<bool> cancelled{false};
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The tail also loses CR and LF, because curl hands over header lines with their line ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl calls this once per header line and fails the transfer unless the full length is returned.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx reply): start the head afresh.
    t->resp.headers = Headers();
    t->resp.reason.clear();
    t->resp.status = 0;
    // For "HTTP/1.1 404 Not Found" the rest starts at "404"; the loop reads at most three digits
    // and what follows, trimmed, is the reason. A line without a space gives status 0.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    t->resp.status = code;
    t->resp.reason = std::string(Trim(rest.substr(i)));
    if (t->resp.reason.empty()) t->resp.reason = std::string(StatusText(code));
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the head has no colon and is skipped here.
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Only 2xx bodies are streamed. An error reply is collected into resp.body even for Stream, so
  // the caller can read its text.
  if (t->on_chunk != nullptr && t->resp.status >= 200 && t->resp.status < 300) {
    if (!(*t->on_chunk)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;  // aborts the transfer
    }
    return len;
  }
  // Tested before appending, so a body of exactly max_body bytes still passes and the buffer never
  // grows beyond the limit.
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

// Go's url.Error operation: "Get", "Post", ...
std::string Op(std::string_view method) {
  if (method.empty()) return "Get";
  // Keeps the first letter and lowers the rest: "DELETE" becomes "Delete".
  return std::string(1, method[0]) + ToLower(method.substr(1));
}

// No server answered: the peer is away (or on its way back), not refusing.
bool Unreachable(CURLcode rc) {
  // Perform gives these codes the cause kUnreachable; others, such as a failed certificate check,
  // stay plain errors.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Append(const std::string& s) {
    // A failed append returns null and leaves the old list valid, so list must not be overwritten
    // with it.
    if (curl_slist* next = curl_slist_append(list, s.c_str())) list = next;
  }
};

// Replies to this thread's requests; see RepliesOnThisThread.
thread_local uint64_t replies_here = 0;

}  // namespace

std::string Response::Status() const { return std::to_string(status) + " " + reason; }

// The options after New has normalized them, plus the pool of idle handles. Perform lends curl
// pointers into opts and ca_pem, so these must stay unchanged while requests run.
struct Client::Impl {
  ClientOptions opts;
  std::string ca_pem;  // the readable certificates of opts.tls.ca_bundle_pem
  // ca_pem begins with the roots of SetSystemRootsForTest, which stand for
  // the machine's: the machine's own directory is then not used.
  bool system_roots_in_bundle = false;

  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Handle>> idle;

  // Takes the most recently released pair, or makes a new one outside the lock. Returns null when
  // curl cannot create a handle.
  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> l(mu);
    // Beyond max_idle the pair is destroyed, which closes its connections.
    if (idle.size() < opts.max_idle) idle.push_back(std::move(h));
  }

  Result<Response> Perform(const Context& ctx, const Request& req, const ChunkFunc* on_chunk);
};

Result<std::unique_ptr<Client>> Client::New(ClientOptions opts) {
  GlobalInit();
  if (opts.connect_timeout.count() <= 0) opts.connect_timeout = kDefaultConnectTimeout;
  if (opts.max_body_bytes == 0) opts.max_body_bytes = kDefaultMaxBody;
  if (opts.max_idle == 0) opts.max_idle = kDefaultMaxIdle;
  if (opts.timeout.count() < 0) opts.timeout = std::chrono::milliseconds(0);
  // The two sides differ when exactly one of certificate and key is given.
  if (opts.tls.client_cert_pem.empty() != opts.tls.client_key_pem.empty()) {
    return Err("tls: a client certificate needs its private key and a key its certificate");
  }
  auto impl = std::make_unique<Impl>();
  if (!opts.tls.ca_bundle_pem.empty()) {
    PEMCertificates certs = CertificatesFromPEM(opts.tls.ca_bundle_pem);
    if (certs.count == 0) return Err("tls: no certificate found in the CA bundle");
    impl->ca_pem = std::move(certs.pem);
  }
  if (opts.tls.trust_system_roots) {
    std::lock_guard<std::mutex> l(g_system_roots_mu);
    if (!g_system_roots_for_test.empty()) {
      // Taken as a snapshot: a later SetSystemRootsForTest does not affect clients that already
      // exist.
      impl->ca_pem = g_system_roots_for_test + impl->ca_pem;
      impl->system_roots_in_bundle = true;
    }
  }
  impl->opts = std::move(opts);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void SetSystemRootsForTest(std::string_view pem) {
  std::lock_guard<std::mutex> l(g_system_roots_mu);
  g_system_roots_for_test = CertificatesFromPEM(pem).pem;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) const { return impl_->Perform(ctx, req, nullptr); }

Result<Response> Client::Stream(const Context& ctx, const Request& req, const ChunkFunc& on_chunk) const {
  return impl_->Perform(ctx, req, &on_chunk);
}

Result<Response> Client::Impl::Perform(const Context& ctx, const Request& req, const ChunkFunc* on_chunk) {
  const std::string prefix = Op(req.method) + " " + Quote(URLWithoutUserInfo(req.url));
  // A context that has already ended fails here, before a handle is taken or anything is sent.
  if (auto err = ctx.Err()) return Err(Wrap(*err, prefix));

  std::unique_ptr<Handle> h = Acquire();
  if (!h) return Err(prefix + ": cannot create a transfer handle");
  CURL* e = h->easy;
  // Clears the previous request's options, among them pointers to locals that no longer exist,
  // while open connections are kept.
  curl_easy_reset(e);

  Transfer t;
  t.on_chunk = on_chunk;
  t.max_body = opts.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // callers escape; no dot-segment rewriting
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  // The request's own timeout overrides the client's, even when it is zero; zero means no overall
  // limit to curl.
  const auto total = req.timeout.value_or(opts.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count() > 0 ? total.count() : 0));

  // POST, PUT and PATCH count as having a body even when it is empty, so a length of 0 is sent.
  const bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET" && !send_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl not to wait for a body, which a HEAD reply does not have even if it states a
    // length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (send_body) {
      // The explicit size allows zero bytes in the body. curl does not copy the data, so req must
      // outlive the transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  SList headers;
  for (const auto& [name, value] : req.headers.entries()) {
    // To curl "Name:" means remove the header, while "Name;" sends it with an empty value.
    headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.Append("Expect:");  // no 100-continue round trip
  // Otherwise curl would label the body application/x-www-form-urlencoded by itself.
  if (send_body && !req.headers.Has("Content-Type")) headers.Append("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  if (opts.tls.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!ca_pem.empty()) {
    // NOCOPY makes curl read ca_pem in place; it belongs to the Impl and so outlasts the transfer.
    curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // The blob replaces the system bundle file; the system's hashed
    // certificate directory still applies unless it is switched off.
    if (!opts.tls.trust_system_roots || system_roots_in_bundle) {
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
  } else if (!opts.tls.trust_system_roots) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseEmptyTrustStore);
  }
  switch (opts.tls.min_version) {
    case TLSOptions::Version::kDefault:
      break;
    case TLSOptions::Version::kTLS12:
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      break;
    case TLSOptions::Version::kTLS13:
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
      break;
  }
  if (!opts.tls.client_cert_pem.empty()) {
    curl_blob cert{opts.tls.client_cert_pem.data(), opts.tls.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{opts.tls.client_key_pem.data(), opts.tls.client_key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // On failure the pair is not released to the pool but destroyed on return.
  if (CURLMcode mc = curl_multi_add_handle(h->multi, e); mc != CURLM_OK) {
    return Err(prefix + ": " + curl_multi_strerror(mc));
  }
  CURLM* multi = h->multi;
  // May run on another thread, so it only sets the flag and calls curl_multi_wakeup, which libcurl
  // allows from other threads. It refers to t and multi, hence the Stop before either goes away.
  DoneCallback on_done = ctx.OnDone([&t, multi] {
    t.cancelled.store(true);
    curl_multi_wakeup(multi);
  });

  CURLMcode mc = CURLM_OK;
  int running = 1;
  while (!t.cancelled.load()) {
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) break;
  }
  on_done.Stop();  // waits for a callback in flight, which uses `multi`

  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  // Read before the handle is removed, because removal discards its pending message.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, e);
  // errbuf is a local, while the handle lives on in the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

  Result<Response> out = [&]() -> Result<Response> {
    // Completion is tested before cancellation, so a transfer that finished just as the context
    // ended still yields its real result.
    if (!finished) {
      if (t.cancelled.load()) {
        if (auto err = ctx.Err()) return Err(Wrap(*err, prefix));
        return Err(Wrap(kCanceled, prefix));
      }
      return Err(prefix + ": " + curl_multi_strerror(mc));
    }
    if (rc == CURLE_OK) return std::move(t.resp);
    // A chunk callback that returns false ends the stream on purpose, so this counts as success.
    if (rc == CURLE_WRITE_ERROR && t.stopped) return std::move(t.resp);
    if (rc == CURLE_WRITE_ERROR && t.too_large) {
      return Err(Error::WithCause(prefix + ": response body exceeds " + std::to_string(t.max_body) + " bytes",
                                  kBodyTooLarge));
    }
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Err(Error::WithCause(prefix + ": " + why, kTimeout));
    if (Unreachable(rc)) return Err(Error::WithCause(prefix + ": " + why, kUnreachable));
    return Err(prefix + ": " + why);
  }();
  // Counts a reply even when out is an error, such as a 200 whose body was too large; 1xx heads
  // are not counted.
  if (t.resp.status >= 200) ++replies_here;
  Release(std::move(h));
  return out;
}

// Perform runs on its caller's thread, so comparing the value before and after a call there shows
// whether a server answered.
uint64_t RepliesOnThisThread() { return replies_here; }

}  // namespace mv::com::http
