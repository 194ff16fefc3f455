/*
 * Runs the API over HTTP and, if asked, over TLS, with both listeners serving one store. Start
 * binds the ports first, because the handlers and the "kubernetes" Endpoints object need the real
 * numbers, and starts threads only once nothing can fail any more. Stop ends watches before it
 * joins the listeners and stops the collector last. The rest loads resource definitions from files
 * into the store and writes a kubeconfig that points at a server.
 */
#include "apiserver/server.h"

#include <csignal>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apiserver/handlers.h"
#include "com/http/limited_server.h"
#include "com/yaml.h"
#include "engines/test_ca.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// Built by hand for replies that never reach a handler, so that clients can still decode them as a
// Kubernetes Status.
std::string StatusJSON(int code, const std::string& reason, const std::string& message) {
  json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
             {"message", message}, {"reason", reason}, {"code", code}};
  return st.dump();
}

// The Status body of a refusal the library makes itself.
httplib::Server::HandlerResponse ErrorStatus(const httplib::Request&, httplib::Response& res) {
  // A body is already there when a handler wrote its own error; it must not be replaced by the
  // generic one.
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
}

}  // namespace

// The store comes first because the collector is built on a reference to it.
Server::Server(ServerOptions opts) : opts_(std::move(opts)) {
  store_ = std::make_unique<Store>(opts_.store);
  collector_ = std::make_unique<Collector>(*store_);
}

Server::~Server() { Stop(); }

// Meaningful only after Start, which fills in the port that was bound.
std::string Server::url() const { return "http://" + opts_.address + ":" + std::to_string(port_); }

// The TLS port is set by Start only when TLS options were given.
std::string Server::tls_url() const { return "https://" + opts_.address + ":" + std::to_string(tls_port_); }

// Each error return comes before the first thread is started, so a failed Start leaves nothing to
// join, and Stop may return early while running_ is false.
Result<void> Server::Start() {
  if (running_) return Err("server already started");
  // A client that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  http_ = std::make_unique<com::http::LimitedServer>(
      com::http::ServerLimits{
          .max_connections = opts_.max_connections,
          .header_timeout = opts_.header_timeout,
          .body_timeout = opts_.body_timeout,
          .busy_reply = com::http::BusyReply(
              429, "application/json",
              StatusJSON(429, "TooManyRequests", "too many open connections, please try again later")),
      },
      TakeConnectionCloseRequest);
  // The handlers bound bodies themselves, chunked ones too (handlers.h).
  http_->set_payload_max_length(std::numeric_limits<size_t>::max());
  // Small replies must not wait for the delayed acknowledgement of the last one.
  http_->set_tcp_nodelay(true);
  // One connection may carry up to 1000 requests and is closed after two idle seconds.
  http_->set_keep_alive_max_count(1000);
  http_->set_keep_alive_timeout(2);
  http_->set_error_handler(httplib::Server::HandlerWithResponse(ErrorStatus));
  // Port 0 lets the system pick a free port. A fixed port yields itself or -1, so the single check
  // below covers both ways.
  int port = opts_.port == 0 ? http_->bind_to_any_port(opts_.address) : (http_->bind_to_port(opts_.address, opts_.port) ? opts_.port : -1);
  if (port <= 0) return Err("cannot bind " + opts_.address + ":" + std::to_string(opts_.port));
  port_ = port;
  if (opts_.tls) {
    // The callback captures its own copy of the certificate and key and so does not depend on
    // opts_.
    const TLSServing tls = *opts_.tls;
    https_ = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
      return engines::UseServingCertificate(ctx, tls.certificate_pem, tls.private_key_pem);
    });
    // The server is invalid when the setup callback reports failure, which is how a bad
    // certificate or key shows up here.
    if (!https_->is_valid()) return Err("cannot set up TLS with the given certificate and key");
    // Few clients: the preflight dials it once per address.
    https_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    https_->set_payload_max_length(std::numeric_limits<size_t>::max());
    https_->set_tcp_nodelay(true);
    https_->set_keep_alive_timeout(2);
    https_->set_error_handler(httplib::Server::HandlerWithResponse(ErrorStatus));
    tls_port_ = https_->bind_to_any_port(opts_.address);
    if (tls_port_ <= 0) return Err("cannot bind " + opts_.address + " for TLS");
  }
  HandlerOptions ho;
  // Needs the bound port, so this cannot move above the bind; with port 0 in the options the
  // address would be useless to clients.
  ho.server_address = opts_.address + ":" + std::to_string(port_);
  ho.bookmark_interval = opts_.bookmark_interval;
  ho.max_watch = opts_.max_watch;
  ho.max_body_bytes = opts_.max_body_bytes;
  RegisterHandlers(*http_, *store_, ho);
  if (https_) RegisterHandlers(*https_, *store_, ho);

  // The Endpoints "kubernetes" in "default" point at this server.
  json ep = {{"apiVersion", "v1"},
             {"kind", "Endpoints"},
             {"metadata", {{"name", "kubernetes"}, {"namespace", "default"}}},
             {"subsets",
              {{{"addresses", {{{"ip", opts_.address}}}},
                {"ports", {{{"name", "https"}, {"port", https_ ? tls_port_ : port_}, {"protocol", "TCP"}}}}}}}};
  WriteOptions wo;
  wo.field_manager = "kube-apiserver";
  auto created = store_->Create(GroupVersionResource{"", "v1", "endpoints"}, "default", ep, wo);
  // An object that is already there is fine: the store outlives Stop, so a later Start finds the
  // one created before.
  if (!created && !IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "create endpoints"));

  collector_->Start();
  // listen_after_bind blocks until stop is called, hence a thread for each listener.
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  if (https_) tls_listener_ = std::thread([this] { https_->listen_after_bind(); });
  // httplib ignores stop() until its accept loop runs; wait for it so that a
  // Stop right after Start cannot be lost. The loop starts at once.
  for (int i = 0; i < 5000 && !(http_->is_running() && (!https_ || https_->is_running())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  running_ = true;
  return {};
}

// Does nothing unless running, so an explicit call followed by the destructor is fine.
void Server::Stop() {
  if (!running_) return;
  running_ = false;
  // Must come before the joins: a listener returns only when its workers are done, and an open
  // watch would keep one busy.
  store_->CloseWatchers();
  http_->stop();
  if (https_) https_->stop();
  if (listener_.joinable()) listener_.join();
  if (tls_listener_.joinable()) tls_listener_.join();
  // By now both listeners have been joined, so no request is still being served while the
  // collector stops.
  collector_->Stop();
}

// Stops at the first error; definitions created up to then stay in the store.
Result<void> Server::LoadCRDs(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  // The overloads with an error code return false for a missing path instead of throwing, so it
  // falls through to the message below.
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      const auto ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes files load in the same order on each run.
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
    // JSON files take this path too, since JSON is in practice also YAML.
    auto docs = com::ParseYamlDocuments(ss.str());
    if (!docs) return Err(Wrap(docs.error(), file.string()));
    for (auto& doc : *docs) {
      // Other kinds are skipped without an error, so a mixed manifest can be loaded. The object
      // check goes first because value() throws on anything else.
      if (!doc.is_object() || doc.value("kind", "") != "CustomResourceDefinition") continue;
      WriteOptions wo;
      wo.field_manager = "kube-memserver";
      auto created = store_->Create(GroupVersionResource{"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "",
                                    std::move(doc), wo);
      // Unlike in Start, a definition that already exists is an error here, so loading the same
      // file twice fails.
      if (!created) return Err(Wrap(created.error(), file.string()));
    }
  }
  return {};
}

// Cluster, user and context refer to each other by name, so the names have to change together. The
// user is empty because no credentials are sent.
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
  // Output is buffered, so a failure such as a full disk may appear only when close flushes it.
  if (!out) return Err("cannot write " + path);
  return {};
}

}  // namespace mv::testing::apiserver
