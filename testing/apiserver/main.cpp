// kube-memserver: the in-memory Kubernetes API server as a process, for the
// local cluster of `make run`. Serves until SIGINT or SIGTERM.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apiserver/server.h"
#include "fakemain/stop_signal.h"

// Exits with 2 for a refused address and with 1 when starting, loading CRDs or writing the
// kubeconfig fails. Once Start has succeeded, each way out calls Stop first.
int main(int argc, char** argv) {
  CLI::App app{"In-memory Kubernetes API server"};
  std::string address = "127.0.0.1";
  int port = 0;
  std::string kubeconfig;
  std::vector<std::string> crds;
  app.add_option("--address", address, "loopback address to listen on");
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_option("--kubeconfig", kubeconfig, "write a kubeconfig for this server to this file");
  app.add_option("--crds", crds, "CustomResourceDefinition files or directories to load at start");
  CLI11_PARSE(app, argc, argv);

  if (address != "127.0.0.1" && address != "localhost" && address != "::1") {
    std::fprintf(stderr, "kube-memserver serves loopback addresses only, not %s\n", address.c_str());
    return 2;
  }
  mv::testing::apiserver::ServerOptions opts;
  opts.address = address == "localhost" ? "127.0.0.1" : address;
  opts.port = port;
  opts.bookmark_interval = std::chrono::seconds(10);
  mv::testing::apiserver::Server server(opts);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "kube-memserver: %s\n", r.error().Message().c_str());
    return 1;
  }
  // CRDs load before the kubeconfig is written and the listening line printed, so a script that
  // waits for either finds the custom resources already loaded.
  for (const auto& path : crds) {
    if (auto r = server.LoadCRDs(path); !r) {
      std::fprintf(stderr, "kube-memserver: load CRDs: %s\n", r.error().Message().c_str());
      server.Stop();
      return 1;
    }
  }
  if (!kubeconfig.empty()) {
    if (auto r = mv::testing::apiserver::WriteKubeconfig(kubeconfig, server.url()); !r) {
      std::fprintf(stderr, "kube-memserver: %s\n", r.error().Message().c_str());
      server.Stop();
      return 1;
    }
  }
  std::printf("kube-memserver listening on %s\n", server.url().c_str());
  // Stdout is usually block-buffered when it goes to a pipe or file. Without the flush, a reader
  // could wait for this line until the process ends.
  std::fflush(stdout);
  mv::testing::fakemain::WaitForStopSignal();
  server.Stop();
  return 0;
}
