// PreferenceServer.h - the stand-in preference server: HTTPS on 127.0.0.1 with a
// certificate of its own, the fetch and save URL forms of the service, documents in a
// PreferenceStore. The development core embeds it; prefserver runs it alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "HttpServer.h"
#include "PreferenceStore.h"

namespace Varn::PrefServer {

/// The SQLite file of a run directory, when the options bring no store of their own.
inline constexpr const char* kDatabaseFileName = "preferences.sqlite3";

struct PreferenceServerOptions {
  /// Holds the certificate, its key and (without a store below) the database. Created
  /// with mode 0700 when missing.
  std::string runDirectory;
  /// Port on 127.0.0.1; 0 picks a free one.
  int port = 0;
  /// Every request must carry the header "AUTHORIZATION: Bearer <token>"; not empty.
  std::string token;
  /// Where documents live; null means the SQLite file kDatabaseFileName in the run
  /// directory. Shared so that a caller can keep looking at it.
  std::shared_ptr<PreferenceStore> store;
  /// Called once per answered request with "METHOD target -> status", from the serving
  /// threads; optional. Headers (and so the token) are never part of the line.
  std::function<void(const std::string& line)> onRequest;
  /// What a client may take of the server (connections, deadlines, head size).
  Tools::Http::Limits limits;
};

/// One server. Start and Stop from one thread; the accessors may be read from any thread
/// while it runs. The destructor stops it.
class PreferenceServer {
 public:
  PreferenceServer();
  ~PreferenceServer();
  PreferenceServer(const PreferenceServer&) = delete;
  PreferenceServer& operator=(const PreferenceServer&) = delete;

  /// Makes the run directory, the certificate and key on first use (reused afterwards),
  /// opens the store, listens and serves on threads of its own. On failure returns false
  /// with *error set and leaves nothing running.
  bool Start(const PreferenceServerOptions& options, std::string* error);
  /// The port served, 0 when not running.
  int Port() const;
  /// "https://127.0.0.1:PORT", without a trailing "/"; empty when not running.
  std::string BaseUrl() const;
  /// The PEM certificate a client should trust, exactly and only (also after Stop).
  std::string CertificatePath() const;
  /// The store's location: the SQLite file unless the options brought another store.
  std::string DatabasePath() const;
  /// The server's counts of connections closed by each limit; zeros when not running.
  Tools::Http::Counters Counters() const;
  /// Stops listening, finishes requests in flight and closes the store. Safe to call
  /// when not running; Start may be called again afterwards.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Varn::PrefServer
