// main.cpp - the development core: the plug-in loaded as the client loads it, its REST
// API on 127.0.0.1 behind basic authentication, resources seeded from a settings file,
// and (unless told otherwise) the stand-in preference server.
//
//   devcore [--core-version X.Y.Z] [--port N] [--run-dir DIR] [--settings FILE]
//           [--plugin FILE] [--server-port N | --server-url URL --ca-file FILE --server-token T]
//           [--console-dir DIR] [--swagger-ui-dir DIR] [--uplot-dir DIR] [--trace-waits]
//           [--limit NAME=VALUE]... [--server-limit NAME=VALUE]...
//   devcore --core-endpoints     the core's own endpoints, a method and an example path a line
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "PreferenceServer.h"
#include "TextCodecs.h"
#include "api/LocalApi.h"
#include "core/DevCore.h"
#include "core/SettingsFile.h"
#include "documents/DocumentBrowser.h"
#include "endpoints/CoreEndpoints.h"

namespace {

using namespace Varn::DevCore;

// What the command line settles. Parse fills it, and main then completes `core` (certificate file,
// export name, readiness path) before DevCore is built from it, so `core` is not final when Parse
// returns. The initial values are those of a run without options.
struct Arguments {
  Options core;
  int port = 0;
  std::string settings = VARN_DEFAULT_SETTINGS;
  ConsoleFiles console;
  // Cleared by --server-url alone; --server-port leaves it set.
  bool embeddedServer = true;
  int serverPort = 0;
  std::string serverUrl;
  std::string serverToken;
  Varn::Tools::Http::Limits apiLimits;     // the local API's
  Varn::Tools::Http::Limits serverLimits;  // the embedded stand-in server's
  bool listEndpoints = false;
};

// Defaults go in first so that options can replace them, and a repeated option overrides its
// earlier use, while limit assignments add up in one Limits object. False means an unknown option,
// a version that does not parse or a refused limit; main then prints the usage and exits with 2.
bool Parse(int argc, char** argv, Arguments& a) {
  a.core.pluginPath = VARN_PLUGIN_PATH;
  a.core.runDir = "run";
#ifdef VARN_CONSOLE_DIR
  a.console.pages = VARN_CONSOLE_DIR;
#endif
#ifdef VARN_SWAGGER_UI_DIR
  a.console.viewer = VARN_SWAGGER_UI_DIR;
#endif
#ifdef VARN_UPLOT_DIR
  a.console.charts = VARN_UPLOT_DIR;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Moves `i` past the value, so the loop does not take it for an option. An option that ends
    // the command line gets "", which makes a final --port mean 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--core-version") {
      // All three numbers must convert: "1.2" yields two and is refused, while "1.2.3-beta" yields
      // three and passes, since nothing looks at the text after the third.
      if (std::sscanf(value().c_str(), "%u.%u.%u", &a.core.major, &a.core.minor, &a.core.patch) != 3) return false;
    } else if (option == "--port") {
      a.port = std::atoi(value().c_str());
    } else if (option == "--run-dir") {
      a.core.runDir = value();
    } else if (option == "--settings") {
      a.settings = value();
    } else if (option == "--plugin") {
      a.core.pluginPath = value();
    } else if (option == "--server-port") {
      a.serverPort = std::atoi(value().c_str());
    } else if (option == "--server-url") {
      a.serverUrl = value();
      // Holds wherever the option stands on the line. The port and limits of the embedded server
      // are then parsed but not used.
      a.embeddedServer = false;
    } else if (option == "--ca-file") {
      a.core.caFile = value();
    } else if (option == "--server-token") {
      a.serverToken = value();
    } else if (option == "--console-dir") {
      a.console.pages = value();
    } else if (option == "--swagger-ui-dir") {
      a.console.viewer = value();
    } else if (option == "--uplot-dir") {
      a.console.charts = value();
    } else if (option == "--core-endpoints") {
      a.listEndpoints = true;
    } else if (option == "--trace-waits") {
      a.core.traceWaits = true;
    } else if (option == "--limit" || option == "--server-limit") {
      std::string error;
      // The reason goes out here because the caller only sees false and prints the general usage
      // after it.
      if (!Varn::Tools::Http::SetLimitAssignment(option == "--limit" ? a.apiLimits : a.serverLimits, value(), &error)) {
        std::fprintf(stderr, "devcore: %s\n", error.c_str());
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

/// Writes `text` to `path` readable by the owner only.
bool WritePrivate(const std::string& path, const std::string& text) {
  // The mode given to open applies only when the file is created; O_TRUNC drops what an existing
  // one held.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // also when the file existed with wider rights
  // A short write counts as failure and is not retried. The result is kept in `ok` so that the
  // descriptor is closed either way.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The figures in use are differences of running totals: 5000 bytes allocated and 4200 freed print
// as 800, and 30 allocations with 28 frees as 2 blocks.
void PrintStatistics(const char* when, const Varn::Client::MemoryStatistics& s) {
  std::printf("memory %s: %" PRIu64 " bytes in %" PRIu64 " blocks in use, peak %" PRIu64 " bytes, %" PRIu64
              " allocations, %" PRIu64 " frees\n",
              when, s.bytesAllocated - s.bytesFreed, s.allocations - s.frees, s.peakBytesInUse, s.allocations, s.frees);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: devcore [--core-version X.Y.Z] [--port N] [--run-dir DIR] [--settings FILE] [--plugin FILE]\n"
                 "               [--server-port N | --server-url URL --ca-file FILE --server-token T]\n"
                 "               [--console-dir DIR] [--swagger-ui-dir DIR] [--uplot-dir DIR] [--trace-waits]\n"
                 "               [--limit NAME=VALUE]... [--server-limit NAME=VALUE]...\n"
                 "       devcore --core-endpoints\n"
                 "limits of the local API (--limit) and of the embedded server (--server-limit), with\n"
                 "their defaults (durations in milliseconds):\n%s",
                 Varn::Tools::Http::DescribeLimits(Varn::Tools::Http::Limits{}).c_str());
    return 2;
  }
  if (arguments.listEndpoints) {
    // For the tests that try every endpoint: "METHOD EXAMPLE-PATH TABLE-PATH openapi|-".
    for (const CoreEndpoint& e : CoreEndpoints()) {
      for (std::string_view rest = e.methods; !rest.empty();) {
        std::string_view method = rest.substr(0, rest.find(' '));
        rest = method.size() < rest.size() ? rest.substr(method.size() + 1) : std::string_view();
        std::printf("%.*s %.*s %.*s %s\n", static_cast<int>(method.size()), method.data(),
                    static_cast<int>(e.example.size()), e.example.data(), static_cast<int>(e.path.size()),
                    e.path.data(), e.openApi.empty() ? "-" : "openapi");
      }
    }
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Each connection the servers hold takes a file descriptor.
  Varn::Tools::Http::RaiseOpenFileLimit();
  ::mkdir(arguments.core.runDir.c_str(), 0700);

  // Signals are taken by sigwait below; every thread started from here on blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Varn::PrefServer::PreferenceServer server;
  std::string serverUrl = arguments.serverUrl;
  // A secret the generator cannot give is a refusal to start: there is none weaker to use.
  std::optional<std::string> serverToken = arguments.serverToken;
  if (arguments.serverToken.empty()) serverToken = Varn::Tools::RandomSecret();
  if (!serverToken) {
    std::fprintf(stderr, "devcore: cannot draw a token for the stand-in server\n");
    return 1;
  }
  // The core opens the server's store itself, so that /devcore/documents reads the same
  // documents through the same interface.
  std::shared_ptr<Varn::PrefServer::PreferenceStore> store;
  if (arguments.embeddedServer) {
    std::string error;
    std::string database = arguments.core.runDir + "/" + Varn::PrefServer::kDatabaseFileName;
    store = Varn::PrefServer::SqlitePreferenceStore::Open(database, &error);
    if (!store) {
      std::fprintf(stderr, "devcore: the stand-in preference server's store does not open: %s\n", error.c_str());
      return 1;
    }
    Varn::PrefServer::PreferenceServerOptions options;
    options.runDirectory = arguments.core.runDir;
    options.store = store;
    options.port = arguments.serverPort;
    options.token = *serverToken;
    options.limits = arguments.serverLimits;
    options.onRequest = [](const std::string& line) { std::printf("[server] %s\n", line.c_str()); };
    if (!server.Start(options, &error)) {
      std::fprintf(stderr, "devcore: the stand-in preference server does not start: %s\n", error.c_str());
      return 1;
    }
    serverUrl = server.BaseUrl();
    arguments.core.caFile = server.CertificatePath();
  }

  std::string settingsError;
  std::optional<Settings> settings =
      LoadSettings(arguments.settings, {{"server", serverUrl}, {"token", *serverToken}}, &settingsError);
  if (!settings) {
    std::fprintf(stderr, "devcore: %s\n", settingsError.c_str());
    return 1;
  }

  arguments.core.exportName = settings->exportName;
  arguments.core.readinessPath = settings->readinessPath;
  DevCore core(arguments.core);
  for (const auto& [path, json] : settings->resources) core.SeedResource(path, json);
  const std::string user = "devcore";
  const std::optional<std::string> password = Varn::Tools::RandomSecret();
  if (!password) {
    std::fprintf(stderr, "devcore: cannot draw a password for the local API\n");
    return 1;
  }
  DocumentBrowser documents(store);
  LocalApi api(core, user, *password, arguments.console, &documents, arguments.apiLimits);
  std::string error;
  if (!api.Start(arguments.port, &error)) {
    std::fprintf(stderr, "devcore: %s\n", error.c_str());
    return 1;
  }
  std::string urlFile = arguments.core.runDir + "/local-api.url";
  std::string address = "http://127.0.0.1:" + std::to_string(api.Port());
  std::string url = "http://" + user + ":" + *password + "@127.0.0.1:" + std::to_string(api.Port()) + "\n";
  if (!WritePrivate(urlFile, url)) {
    std::fprintf(stderr, "devcore: cannot write %s\n", urlFile.c_str());
    return 1;
  }

  std::printf("local API        %s/pex-player-preferences/v1/  (user \"%s\", password in %s)\n", address.c_str(),
              user.c_str(), urlFile.c_str());
  if (!settings->readinessPath.empty())
    std::printf("try              curl \"$(cat %s)%s\"\n", urlFile.c_str(), settings->readinessPath.c_str());
  if (!arguments.console.pages.empty()) {
    std::printf("console          %s/devcore/console/  (in a browser: the same user and password)\n", address.c_str());
  }
  std::printf("%s\n", CoreEndpointList("core endpoints   " + address, std::string(17, ' ')).c_str());
  if (arguments.embeddedServer) {
    std::printf("preference server %s (certificate %s, database %s)\n", serverUrl.c_str(),
                server.CertificatePath().c_str(), server.DatabasePath().c_str());
  } else {
    std::printf("preference server %s\n", serverUrl.c_str());
  }
  std::printf("log file         %s/devcore.log\n", arguments.core.runDir.c_str());
  std::printf("plug-in          %s\n", arguments.core.pluginPath.c_str());

  core.onLogLine = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  if (!core.Start(&error)) {
    std::fprintf(stderr, "devcore: cannot load the plug-in: %s\n", error.c_str());
    return 1;
  }
  PrintStatistics("after initialize", core.Statistics());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::printf("devcore: %s received, shutting down\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  core.Stop();
  api.Stop();
  server.Stop();
  PrintStatistics("after shutdown", core.Statistics());
  return 0;
}
