// kube-memcluster: the local cluster of `make run` in one process: the
// in-memory API server with the engine doubles playing the cluster's
// controllers on its store, and optionally a chart repository. Serves until
// SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apiserver/server.h"
#include "com/duration.h"
#include "com/log/log.h"
#include "com/log/options.h"
#include "engines/chart_repository.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "engines/test_ca.h"

namespace {

// The only thing the signal handler touches: a handler may portably write a volatile sig_atomic_t,
// while printing or stopping servers from it is not allowed. The loop at the end of main polls the
// flag and does the real shutdown.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Cuts s at each sep and drops empty parts, so "1.9.0,,1.10.1," gives just the two versions. The
// last part has no separator after it: end is then set to the size, and start moves one past it,
// which ends the loop. An empty string gives an empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Parses the value of a delay flag into out. Empty text means the flag was not given: out keeps
// the value it came with, which is how the defaults of EnginesOptions survive. Text that does not
// parse, or a negative duration, is reported under the flag's name and leaves out unchanged; the
// caller then has to end the program.
bool Delay(const std::string& flag, const std::string& text, std::chrono::nanoseconds& out) {
  if (text.empty()) return true;
  auto d = mv::ParseDuration(text);
  if (!d || d->ns < 0) {
    std::fprintf(stderr, "kube-memcluster: --%s: not a duration: %s\n", flag.c_str(), text.c_str());
    return false;
  }
  out = std::chrono::nanoseconds(d->ns);
  return true;
}

// The ingress a cluster of the TZL platform comes with: the envoy Service of
// namespace ingress-envoy, a load balancer whose address the cluster's
// MVCluster reports. The address is one of the documentation's (TEST-NET-1):
// nothing answers there.
constexpr const char* kIngressNamespace = "ingress-envoy";
constexpr const char* kIngressAddress = "192.0.2.10";

// Writes the ingress straight into the store in three steps that build on each other: the
// namespace, the Service in it, then the Service's address. The first error ends it and goes to
// the caller, with the earlier objects left in place.
mv::Result<void> ServeIngress(mv::testing::apiserver::Store& store) {
  namespace engines = mv::testing::engines;
  using nlohmann::json;
  auto ns = store.Create(engines::kNamespaces, "",
                         {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kIngressNamespace}}}});
  // A namespace that is already there is as good as a new one. The Service below has no such
  // exception: if it exists already, the call fails.
  if (!ns && !IsAlreadyExists(ns.error())) return mv::Err(ns.error());
  auto port = [](const char* name, int port, int target) {
    return json{{"name", name}, {"port", port}, {"targetPort", target}, {"protocol", "TCP"}};
  };
  auto svc = store.Create(engines::kServices, kIngressNamespace,
                          {{"apiVersion", "v1"},
                           {"kind", "Service"},
                           {"metadata", {{"name", "envoy"}, {"labels", {{"app.kubernetes.io/name", "envoy"}}}}},
                           {"spec",
                            {{"type", "LoadBalancer"},
                             {"selector", {{"app.kubernetes.io/name", "envoy"}}},
                             {"ports", json::array({port("http", 80, 8080), port("https", 443, 8443)})}}}});
  if (!svc) return mv::Err(svc.error());
  // The address goes in by a second write, to the status subresource, the way a load balancer
  // controller reports it in a real cluster.
  mv::testing::apiserver::WriteOptions wo;
  wo.subresource = "status";
  auto lb = store.Mutate(
      engines::kServices, kIngressNamespace, "envoy",
      [](const json* cur) -> mv::Result<json> {
        // Changes a copy of the current object, so the spec and metadata just created are kept.
        // Indexing a json object with a missing key creates it, so status and loadBalancer need
        // not exist beforehand.
        json next = *cur;
        next["status"]["loadBalancer"]["ingress"] = json::array({{{"ip", kIngressAddress}}});
        return next;
      },
      wo);
  if (!lb) return mv::Err(lb.error());
  return {};
}

}  // namespace

// Checks all options before anything runs, then starts the server, the doubles and the chart
// repository in that order. The checks here return 2 for a bad option value; a failure while
// setting up returns 1, after stopping what already runs; a stop by signal returns 0.
int main(int argc, char** argv) {
  namespace engines = mv::testing::engines;
  namespace apiserver = mv::testing::apiserver;
  CLI::App app{"In-memory Kubernetes API server with the engine doubles"};
  std::string address = "127.0.0.1";
  int port = 0;
  std::string kubeconfig;
  std::vector<std::string> crds;
  // Kept as text, not as durations, so that an empty string can tell "not given" from an explicit
  // 0s.
  std::string install_delay, ready_delay, retry_delay, uninstall_delay, mysql_delete_delay, backup_delay,
      restore_instance_delay;
  std::string package_versions = "1.9.0,1.10.1";
  bool chart_repository = false;
  int chart_port = 0;
  std::vector<std::string> charts;
  mv::log::Options log_opts;
  app.add_option("--address", address, "loopback address to listen on");
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_option("--kubeconfig", kubeconfig, "write a kubeconfig for this server to this file");
  app.add_option("--crds", crds, "CustomResourceDefinition files or directories to load at start");
  app.add_option("--install-delay", install_delay, "package install: Reconciling to its outcome (default 1s)");
  app.add_option("--uninstall-delay", uninstall_delay, "package install: deletion to release (default 0s)");
  app.add_option("--retry-delay", retry_delay, "package install: failure to the next attempt (default 30s)");
  app.add_option("--ready-delay", ready_delay,
                 "every engine: new resource (or update) to ready, and a version probe to its end (default 1s)");
  app.add_option("--mysql-delete-delay", mysql_delete_delay, "MySQL: deletion held that long (default 0s)");
  app.add_option("--backup-delay", backup_delay,
                 "engine backups and restores: Running to the outcome, and an expired backup to its deletion (default 1s)");
  app.add_option("--restore-instance-delay", restore_instance_delay,
                 "MySQL restores: a new restore to the MySQL it makes (default 0s)");
  app.add_option("--package-versions", package_versions,
                 "versions every package repository offers of each engine package, comma-separated");
  app.add_flag("--chart-repository", chart_repository, "also serve a chart repository");
  bool bxr_kinds = false;
  app.add_flag("--bxr-kinds", bxr_kinds, "serve the BXR's kinds, as a provider cluster with the BXR installed");
  bool ingress = false;
  app.add_flag("--ingress", ingress,
               "serve the ingress a cluster of the TZL platform has: Service ingress-envoy/envoy, a load balancer at " +
                   std::string(kIngressAddress));
  bool no_bxr_clusters = false;
  app.add_flag("--no-bxr-clusters", no_bxr_clusters, "leave the BXR's database clusters as written (no status)");
  app.add_option("--chart-port", chart_port, "chart repository port (0: any free port)");
  app.add_option("--chart", charts, "a chart of the repository as name=version (repeatable)");
  std::vector<std::string> watch_delays;
  app.add_option("--watch-delay", watch_delays,
                 "hold the watch events of a resource back from the server's clients, as group/resource=duration "
                 "(the core group empty: /secrets=2s); reads and the doubles are not delayed (repeatable)");
  std::string tls_ca_file;
  app.add_option("--tls-ca-file", tls_ca_file,
                 "also serve HTTPS with a certificate of a test CA made at start, and write that CA (PEM) here");
  mv::log::BindFlags(app, log_opts);
  // The macro returns from main itself on a parse error and also on --help, so nothing that needs
  // cleaning up may be started above it.
  CLI11_PARSE(app, argc, argv);

  if (address != "127.0.0.1" && address != "localhost" && address != "::1") {
    std::fprintf(stderr, "kube-memcluster serves loopback addresses only, not %s\n", address.c_str());
    return 2;
  }
  auto logger = mv::log::NewLogger(log_opts);
  if (!logger) {
    std::fprintf(stderr, "kube-memcluster: %s\n", logger.error().Message().c_str());
    return 2;
  }
  mv::log::SetLogger(*logger);

  engines::EnginesOptions eopts;
  eopts.serve_bxr_kinds = bxr_kinds;
  eopts.run_bxr_clusters = !no_bxr_clusters;
  if (!Delay("install-delay", install_delay, eopts.delays.install) ||
      !Delay("uninstall-delay", uninstall_delay, eopts.delays.uninstall) ||
      !Delay("retry-delay", retry_delay, eopts.delays.retry) ||
      !Delay("ready-delay", ready_delay, eopts.delays.mysql_ready) ||
      !Delay("mysql-delete-delay", mysql_delete_delay, eopts.delays.mysql_delete) ||
      !Delay("backup-delay", backup_delay, eopts.delays.backup) ||
      !Delay("restore-instance-delay", restore_instance_delay, eopts.delays.restore_instance)) {
    return 2;
  }
  // One flag sets the ready delay of every engine and the probe's. This copy has to follow the
  // parsing above: with --ready-delay 5s all of them become 5s, and without the flag they all take
  // the default of mysql_ready.
  eopts.delays.postgres_ready = eopts.delays.mongodb_ready = eopts.delays.community_ready = eopts.delays.quolm_ready =
      eopts.delays.kafka_ready = eopts.delays.probe = eopts.delays.mysql_ready;
  eopts.delays.backup_expire = eopts.delays.restore = eopts.delays.backup;
  std::vector<engines::ChartVersion> chart_list;
  for (const auto& c : charts) {
    auto eq = c.find('=');
    // Refuses a missing "=", an empty name ("=1.0") and an empty version ("web="). The first "="
    // divides, so any later one belongs to the version.
    if (eq == std::string::npos || eq == 0 || eq + 1 == c.size()) {
      std::fprintf(stderr, "kube-memcluster: --chart wants name=version, not %s\n", c.c_str());
      return 2;
    }
    chart_list.push_back({c.substr(0, eq), c.substr(eq + 1)});
  }

  apiserver::ServerOptions sopts;
  // From here on the address is a literal IP, as the certificate below lists it among its IP
  // addresses. The chart repository listens on the same one.
  sopts.address = address == "localhost" ? "127.0.0.1" : address;
  sopts.port = port;
  sopts.bookmark_interval = std::chrono::seconds(10);
  std::string tls_ca_pem;
  if (!tls_ca_file.empty()) {
    auto ca = engines::TestCA::New("kube-memcluster CA");
    // If the CA could not be made, its error is carried over into cert, so that the one check
    // below covers both steps.
    auto cert = ca ? (*ca)->Issue({.common_name = "kube-apiserver", .dns_names = {"localhost"},
                                   .ip_addresses = {sopts.address}})
                   : mv::Result<engines::IssuedCertificate>(mv::Err(ca.error()));
    if (!cert) {
      std::fprintf(stderr, "kube-memcluster: TLS certificate: %s\n", cert.error().Message().c_str());
      return 1;
    }
    sopts.tls = apiserver::TLSServing{cert->certificate_pem, cert->private_key_pem};
    tls_ca_pem = cert->ca_pem;
  }
  struct WatchDelay {
    std::string group, resource;
    std::chrono::nanoseconds delay{0};
  };
  // Parsed into a list first because the store they apply to belongs to the server, which does not
  // exist yet. A bad value can thus return with nothing to stop.
  std::vector<WatchDelay> delays;
  for (const auto& w : watch_delays) {
    const auto slash = w.find('/');
    const auto eq = w.find('=');
    WatchDelay d;
    // The "=" must come after the slash with at least one character between them, while the group
    // may be empty. For "/secrets=2s" the slash is at 0 and the "=" at 8, which gives group "",
    // resource "secrets" (7 characters from position 1) and a delay of 2s.
    if (slash == std::string::npos || eq == std::string::npos || eq < slash || eq == slash + 1 ||
        !Delay("watch-delay", w.substr(eq + 1), d.delay)) {
      std::fprintf(stderr, "kube-memcluster: --watch-delay wants group/resource=duration, not %s\n", w.c_str());
      return 2;
    }
    d.group = w.substr(0, slash);
    d.resource = w.substr(slash + 1, eq - slash - 1);
    delays.push_back(std::move(d));
  }
  apiserver::Server server(sopts);
  // Set before Start, so that no client can open a watch that the delay does not cover yet.
  for (const auto& d : delays) server.store().SetWatchDelay(d.group, d.resource, d.delay);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "kube-memcluster: %s\n", r.error().Message().c_str());
    return 1;
  }
  // The doubles work on the server's own store, so they must not outlive it: each exit path below
  // stops them before the server.
  engines::Engines doubles(server.store(), eopts);
  doubles.SetRepositoryPackages("*", engines::OffersOfDefaultPackages(Split(package_versions, ',')));
  if (auto r = doubles.Start(mv::Context::Background()); !r) {
    std::fprintf(stderr, "kube-memcluster: engines: %s\n", r.error().Message().c_str());
    server.Stop();
    return 1;
  }
  for (const auto& path : crds) {
    if (auto r = server.LoadCRDs(path); !r) {
      std::fprintf(stderr, "kube-memcluster: load CRDs: %s\n", r.error().Message().c_str());
      doubles.Stop();
      server.Stop();
      return 1;
    }
  }
  if (ingress) {
    if (auto r = ServeIngress(server.store()); !r) {
      std::fprintf(stderr, "kube-memcluster: ingress: %s\n", r.error().Message().c_str());
      doubles.Stop();
      server.Stop();
      return 1;
    }
  }
  // Made even without --chart-repository, so that the exit paths can call Stop on it without
  // asking whether it was started.
  engines::ChartRepository repo({.address = sopts.address, .port = chart_port});
  if (chart_repository) {
    repo.SetCharts(chart_list);
    if (auto r = repo.Start(); !r) {
      std::fprintf(stderr, "kube-memcluster: chart repository: %s\n", r.error().Message().c_str());
      doubles.Stop();
      server.Stop();
      return 1;
    }
  }
  // Written only now because with --port 0 the port is not known until the server has started.
  if (!kubeconfig.empty()) {
    if (auto r = apiserver::WriteKubeconfig(kubeconfig, server.url()); !r) {
      std::fprintf(stderr, "kube-memcluster: %s\n", r.error().Message().c_str());
      repo.Stop();
      doubles.Stop();
      server.Stop();
      return 1;
    }
  }
  if (!tls_ca_file.empty()) {
    std::FILE* f = std::fopen(tls_ca_file.c_str(), "w");
    // The result of fclose counts too: the text is buffered, and a full disk may show only when it
    // is flushed.
    if (f == nullptr || std::fputs(tls_ca_pem.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "kube-memcluster: cannot write %s\n", tls_ca_file.c_str());
      repo.Stop();
      doubles.Stop();
      server.Stop();
      return 1;
    }
    std::printf("kube-memcluster serving TLS on %s\n", server.tls_url().c_str());
  }
  std::printf("kube-memcluster listening on %s\n", server.url().c_str());
  if (chart_repository) std::printf("chart repository at %s\n", repo.url().c_str());
  // Into a pipe or file, stdout is buffered in full; without the flush, a script waiting for these
  // lines would not see them while the process serves.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Sleeps 100 ms at a time, so a signal is noticed within about that time even if another thread
  // handles it and this sleep is not interrupted.
  while (!g_stop) {
    struct timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // The reverse of the starting order: the server, whose store the doubles use, goes last.
  repo.Stop();
  doubles.Stop();
  server.Stop();
  return 0;
}
