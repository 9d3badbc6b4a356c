// main.cpp - prefserver: the stand-in preference server on its own, in the foreground.
//
//   prefserver --run-dir DIR [--port N] [--token T] [--limit NAME=VALUE]...
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PreferenceServer.h"
#include "TextCodecs.h"

namespace {

// Returns 2 so that main can end with `return Usage()`; failures after parsing return 1 instead.
int Usage() {
  std::fprintf(stderr,
               "usage: prefserver --run-dir DIR [--port N] [--token T] [--limit NAME=VALUE]...\n"
               "limits, with their defaults (durations in milliseconds):\n%s",
               Varn::Tools::Http::DescribeLimits(Varn::Tools::Http::Limits{}).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Varn::PrefServer::PreferenceServerOptions options;
  bool tokenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (std::strcmp(flag, "--run-dir") == 0) {
      options.runDirectory = value;
    } else if (std::strcmp(flag, "--port") == 0) {
      char* end = nullptr;
      long port = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || port < 0 || port > 65535) return Usage();
      options.port = static_cast<int>(port);
    } else if (std::strcmp(flag, "--token") == 0) {
      options.token = value;
      tokenGiven = true;
    } else if (std::strcmp(flag, "--limit") == 0) {
      std::string error;
      if (!Varn::Tools::Http::SetLimitAssignment(options.limits, value, &error)) {
        std::fprintf(stderr, "prefserver: %s\n", error.c_str());
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (options.runDirectory.empty()) return Usage();
  // A token for the session when none is given; the server does not start without one.
  if (!tokenGiven) {
    std::optional<std::string> token = Varn::Tools::RandomSecret();
    if (!token) {
      std::fprintf(stderr, "prefserver: cannot draw a token\n");
      return 1;
    }
    options.token = *token;
  }

  // The signals are taken from every thread (the serving threads inherit this mask) and
  // collected here with sigwait, so that stopping runs on the main thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Each connection takes a file descriptor.
  Varn::Tools::Http::RaiseOpenFileLimit();
  options.onRequest = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  Varn::PrefServer::PreferenceServer server;
  std::string error;
  if (!server.Start(options, &error)) {
    std::fprintf(stderr, "prefserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("preference server  %s\n", server.BaseUrl().c_str());
  std::printf("certificate        %s\n", server.CertificatePath().c_str());
  std::printf("database           %s\n", server.DatabasePath().c_str());
  if (tokenGiven) {
    std::printf("bearer token       as given with --token\n");
  } else {
    std::printf("bearer token       %s\n", options.token.c_str());
  }
  std::printf("try: curl --cacert %s -H 'AUTHORIZATION: Bearer TOKEN' %s/playerPref/v1/getPreference/42/P1/abc/\n",
              server.CertificatePath().c_str(), server.BaseUrl().c_str());

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("%s: stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  return 0;
}
