// BareServer.cpp - bare_server: the ceiling of the HTTP layer on this machine, the peer of
// the end-to-end figures. The same HTTP server as the development core's local API, with
// its default limits and worker pool, answering every request with "true" from a bare
// handler: no authentication, no plug-in, no routing.
//
//   bare_server --port-file FILE
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HttpServer.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port-file") != 0) {
    std::fprintf(stderr, "usage: bare_server --port-file FILE\n");
    return 2;
  }
  namespace Http = Varn::Tools::Http;
  // Taken by sigwait below; every thread started from here on blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  Http::RaiseOpenFileLimit();
  Http::Handlers handlers;
  handlers.onHead = [](const Http::Request&) { return Http::HeadVerdict{std::nullopt, Http::kMaxBodyReadToRefuse}; };
  handlers.onRequest = [](Http::Request&) { return Http::Response{200, "application/json", "true"}; };
  Http::Server server(Http::Limits{}, std::move(handlers));
  std::string error;
  if (!server.Start("127.0.0.1", 0, nullptr, &error)) {
    std::fprintf(stderr, "bare_server: %s\n", error.c_str());
    return 1;
  }
  // Written aside and renamed, so that a reader never sees half a number.
  std::string aside = std::string(argv[2]) + ".tmp";
  FILE* file = std::fopen(aside.c_str(), "w");
  if (!file || std::fprintf(file, "%d\n", server.Port()) < 0 || std::fclose(file) != 0) return 1;
  if (std::rename(aside.c_str(), argv[2]) != 0) return 1;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
