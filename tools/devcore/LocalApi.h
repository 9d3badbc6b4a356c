// LocalApi.h - the development core's HTTP face on 127.0.0.1: the plug-in's routes as
// the client's other parts call them, and the core's own endpoints under "/devcore/",
// all behind basic authentication.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "DevCore.h"

namespace httplib {
class Server;
}

namespace Varn::DevCore {

class LocalApi {
 public:
  /// `consoleDir` holds the browser console's files ("" for none), `viewerDir` the API
  /// reference viewer's (swagger-ui-dist), served under the console's "swagger-ui/".
  LocalApi(DevCore& core, std::string user, std::string password, std::string consoleDir, std::string viewerDir = {});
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
  std::string consoleDir_;
  std::string viewerDir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

/// A random password of 32 hexadecimal digits from the system's generator.
std::string RandomSecret();

}  // namespace Varn::DevCore
