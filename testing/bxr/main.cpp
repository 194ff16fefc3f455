// bxr-fake-gateway: the fake BXR gateway as a process, for local runs. Serves
// HTTPS on 127.0.0.1 until SIGINT or SIGTERM; writes its CA certificate and
// the install values that name it where asked.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

#include "bxr/fake_gateway.h"

namespace {

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler; the loop in main notices it and ends the process normally.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A path that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  namespace bxr = mv::testing::bxr;
  CLI::App app{"Fake BXR gateway over HTTPS"};
  bxr::GatewayOptions opts;
  std::string ca_file;
  std::string values_file;
  // Starts from the default in GatewayOptions, so leaving the flag out keeps that lifetime. The
  // option is parsed as a plain number and turned back into a duration below.
  int64_t token_seconds = opts.tokens.lifetime.count();
  bool smtp = false;
  app.add_option("--port", opts.port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--user", opts.user, "the account's login name");
  app.add_option("--password", opts.password, "the account's password");
  app.add_option("--token-lifetime", token_seconds, "seconds from a login to its token's exp");
  app.add_option("--ca-file", ca_file, "write the CA certificate (PEM) to this file");
  app.add_option("--values-file", values_file, "write the install values (values.yml) to this file");
  app.add_flag("--smtp", smtp, "the gateway has mail-server settings");
  // Returns from main on a bad flag or --help, before anything has been started.
  CLI11_PARSE(app, argc, argv);
  opts.tokens.lifetime = std::chrono::seconds(token_seconds);

  auto gw = bxr::FakeGateway::Start(opts);
  if (!gw) {
    std::fprintf(stderr, "bxr-fake-gateway: %s\n", gw.error().Message().c_str());
    return 1;
  }
  (*gw)->SetSMTPConfigured(smtp);
  // An empty path means the file was not asked for. Both files are written before the listening
  // line is printed, so whoever waits for that line finds them complete.
  if ((!ca_file.empty() && !WriteFile(ca_file, (*gw)->CACertificatePEM())) ||
      (!values_file.empty() && !WriteFile(values_file, (*gw)->InstallValuesYAML()))) {
    std::fprintf(stderr, "bxr-fake-gateway: cannot write the CA or the values file\n");
    return 1;
  }
  std::printf("bxr-fake-gateway listening on %s\n", (*gw)->URL().c_str());
  // Output to a pipe or a file is buffered in full; without the flush a waiting script would not
  // see the line while the process runs.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    struct timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
