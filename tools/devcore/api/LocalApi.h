// LocalApi.h - the development core's HTTP face on 127.0.0.1: the plug-in's routes as
// the client's other parts call them, and the core's own endpoints under "/devcore/",
// all behind basic authentication.
#pragma once

#include <memory>
#include <string>

#include "HttpServer.h"
#include "core/DevCore.h"
#include "documents/DocumentBrowser.h"
#include "endpoints/CoreEndpoints.h"

namespace Varn::DevCore {

/// Where the browser console's files are; "" for each that is not served.
struct ConsoleFiles {
  std::string pages;     ///< the console's own pages
  std::string viewer;    ///< the API reference viewer (swagger-ui-dist), under "swagger-ui/"
  std::string charts;    ///< the chart library (uPlot's dist), under "uplot/"
};

class LocalApi {
 public:
  /// `documents` answers /devcore/documents; null leaves those targets to the plug-in's
  /// routes. Both must outlive the object.
  LocalApi(DevCore& core, std::string user, std::string password, ConsoleFiles console,
           const DocumentBrowser* documents = nullptr, Tools::Http::Limits limits = {});
  ~LocalApi();

  /// Binds 127.0.0.1:`port` (0 picks a free one) and serves on threads of its own.
  bool Start(int port, std::string* error);
  void Stop();
  int Port() const { return port_; }
  /// The server's counts of connections closed by each limit; zeros when not running.
  Tools::Http::Counters Counters() const;

 private:
  bool Authorized(const std::string* header) const;
  Tools::Http::HeadVerdict OnHead(const Tools::Http::Request& head) const;
  Tools::Http::Response OnRequest(Tools::Http::Request& request);
  /// The answer of a core endpoint whose path and method the request has; nullopt leaves
  /// the request to the routes after the core's.
  std::optional<Tools::Http::Response> CoreAnswer(const CoreEndpoint& endpoint, const std::string& path,
                                                  Tools::Http::Request& request);
  Tools::Http::Response StreamEvents(const Tools::Http::Request& request);
  Tools::Http::Response DocumentResponse(const Tools::Http::Request& request, const std::string& path) const;
  std::optional<Tools::Http::Response> ConsoleFile(const std::string& path) const;

  DevCore& core_;
  std::string user_;
  std::string password_;
  std::string authorization_;  // the header's value as clients encode these credentials
  ConsoleFiles console_;
  const DocumentBrowser* documents_;
  Tools::Http::Limits limits_;
  std::unique_ptr<Tools::Http::Server> server_;
  int port_ = 0;
};

}  // namespace Varn::DevCore
