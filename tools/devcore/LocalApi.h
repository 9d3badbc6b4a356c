// LocalApi.h - the development core's HTTP face on 127.0.0.1: the plug-in's routes as
// the client's other parts call them, and the core's own endpoints under "/devcore/",
// all behind basic authentication.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "DevCore.h"
#include "DocumentBrowser.h"

namespace httplib {
class Server;
}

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
           const DocumentBrowser* documents = nullptr);
  ~LocalApi();

  /// Binds 127.0.0.1:`port` (0 picks a free one) and serves on a thread of its own.
  bool Start(int port, std::string* error);
  void Stop();
  int Port() const { return port_; }

 private:
  bool Authorized(const std::string& header) const;

  DevCore& core_;
  std::string user_;
  std::string password_;
  ConsoleFiles console_;
  const DocumentBrowser* documents_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

/// A random password of 32 hexadecimal digits from the system's generator.
std::string RandomSecret();

}  // namespace Varn::DevCore
