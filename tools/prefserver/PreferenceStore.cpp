// PreferenceStore.cpp - the SQLite store of the stand-in preference server.
#include "PreferenceStore.h"

#include <sqlite3.h>

namespace Varn::PrefServer {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS preferences ("
    " account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL,"
    " version TEXT NOT NULL, data TEXT NOT NULL, hash TEXT NOT NULL,"
    " PRIMARY KEY (account, platform, type))";
constexpr const char* kSelect =
    "SELECT version, data, hash FROM preferences WHERE account = ? AND platform = ? AND type = ?";
constexpr const char* kUpsert =
    "INSERT INTO preferences (account, platform, type, version, data, hash)"
    " VALUES (?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (account, platform, type) DO UPDATE SET"
    " version = excluded.version, data = excluded.data, hash = excluded.hash";

std::string Failure(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// SQLITE_TRANSIENT: the texts are views whose storage may not outlive the call.
bool Bind(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

// Leaves a prepared statement ready for its next use, whatever happened to this one.
struct ResetOnExit {
  sqlite3_stmt* statement;
  ~ResetOnExit() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// Bindings are ints in SQLite's API: refuse texts it cannot take rather than cut them.
bool Fits(std::string_view text) { return text.size() <= 0x7fffffffu; }

}  // namespace

struct SqlitePreferenceStore::Lease {
  SqlitePreferenceStore& store;
  std::unique_ptr<Connection> connection;
  ~Lease() {
    if (connection) store.Give(std::move(connection));
  }
};

SqlitePreferenceStore::Connection::~Connection() {
  sqlite3_finalize(select);
  sqlite3_finalize(upsert);
  sqlite3_close(db);
}

std::unique_ptr<SqlitePreferenceStore::Connection> SqlitePreferenceStore::Connect(std::string* error) const {
  auto connection = std::make_unique<Connection>();
  // Each connection is used by one call at a time, so SQLite's own mutex is not needed.
  int rc = sqlite3_open_v2(path_.c_str(), &connection->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = Failure(connection->db, ("cannot open " + path_).c_str());
    return nullptr;
  }
  // Writers take turns on the file's lock: a save waits for the one before it (and for
  // a sqlite3 shell on the same file) instead of failing at once.
  sqlite3_busy_timeout(connection->db, 5000);
  // WAL keeps readers off the writers' lock; NORMAL syncs at checkpoints, not at every
  // commit: a committed save is in the log file before the answer goes out, so only a
  // crash of the machine, not of this process, can lose it.
  if (sqlite3_exec(connection->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(connection->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Failure(connection->db, "cannot set the journal mode");
    return nullptr;
  }
  if (sqlite3_exec(connection->db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Failure(connection->db, "cannot create the preferences table");
    return nullptr;
  }
  if (sqlite3_prepare_v2(connection->db, kSelect, -1, &connection->select, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(connection->db, kUpsert, -1, &connection->upsert, nullptr) != SQLITE_OK) {
    *error = Failure(connection->db, "cannot prepare the statements");
    return nullptr;
  }
  return connection;
}

std::unique_ptr<SqlitePreferenceStore::Connection> SqlitePreferenceStore::Take(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return Connect(error);  // opened without the lock: other calls go on meanwhile
}

void SqlitePreferenceStore::Give(std::unique_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(connection));
}

std::unique_ptr<SqlitePreferenceStore> SqlitePreferenceStore::Open(const std::string& path,
                                                                   std::string* error) {
  std::unique_ptr<SqlitePreferenceStore> store(new SqlitePreferenceStore(path));
  // The first connection creates the file and its table, and tells at once whether the
  // file can be used at all.
  std::unique_ptr<Connection> first = store->Connect(error);
  if (!first) return nullptr;
  store->Give(std::move(first));
  return store;
}

SqlitePreferenceStore::~SqlitePreferenceStore() = default;

std::optional<PreferenceRecord> SqlitePreferenceStore::Get(std::string_view account,
                                                           std::string_view platform,
                                                           std::string_view type,
                                                           std::string* error) {
  error->clear();
  if (!Fits(account) || !Fits(platform) || !Fits(type)) {
    *error = "key too long";
    return std::nullopt;
  }
  Lease lease{*this, Take(error)};
  if (!lease.connection) return std::nullopt;
  sqlite3* db = lease.connection->db;
  sqlite3_stmt* select = lease.connection->select;
  ResetOnExit reset{select};
  if (!Bind(select, 1, account) || !Bind(select, 2, platform) || !Bind(select, 3, type)) {
    *error = Failure(db, "cannot bind the key");
    return std::nullopt;
  }
  int rc = sqlite3_step(select);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    *error = Failure(db, "cannot read the document");
    return std::nullopt;
  }
  return PreferenceRecord{std::string(type), ColumnText(select, 0), ColumnText(select, 1), ColumnText(select, 2)};
}

bool SqlitePreferenceStore::Put(std::string_view account, std::string_view platform,
                                const PreferenceRecord& record, std::string* error) {
  error->clear();
  if (!Fits(account) || !Fits(platform) || !Fits(record.type) || !Fits(record.version) ||
      !Fits(record.data) || !Fits(record.hash)) {
    *error = "document too large";
    return false;
  }
  Lease lease{*this, Take(error)};
  if (!lease.connection) return false;
  sqlite3* db = lease.connection->db;
  sqlite3_stmt* upsert = lease.connection->upsert;
  ResetOnExit reset{upsert};
  if (!Bind(upsert, 1, account) || !Bind(upsert, 2, platform) || !Bind(upsert, 3, record.type) ||
      !Bind(upsert, 4, record.version) || !Bind(upsert, 5, record.data) || !Bind(upsert, 6, record.hash)) {
    *error = Failure(db, "cannot bind the document");
    return false;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  if (sqlite3_step(upsert) != SQLITE_DONE) {
    *error = Failure(db, "cannot store the document");
    return false;
  }
  return true;
}

}  // namespace Varn::PrefServer
