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

std::unique_ptr<SqlitePreferenceStore> SqlitePreferenceStore::Open(const std::string& path,
                                                                   std::string* error) {
  std::unique_ptr<SqlitePreferenceStore> store(new SqlitePreferenceStore(path));
  // Our own mutex serialises the connection, so SQLite's is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = Failure(store->db_, ("cannot open " + path).c_str());
    return nullptr;
  }
  // Another process on the same file (a second server, a sqlite3 shell) waits briefly
  // instead of failing at once.
  sqlite3_busy_timeout(store->db_, 2000);
  if (sqlite3_exec(store->db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Failure(store->db_, "cannot create the preferences table");
    return nullptr;
  }
  if (sqlite3_prepare_v2(store->db_, kSelect, -1, &store->select_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(store->db_, kUpsert, -1, &store->upsert_, nullptr) != SQLITE_OK) {
    *error = Failure(store->db_, "cannot prepare the statements");
    return nullptr;
  }
  return store;
}

SqlitePreferenceStore::~SqlitePreferenceStore() {
  sqlite3_finalize(select_);
  sqlite3_finalize(upsert_);
  sqlite3_close(db_);
}

std::optional<PreferenceRecord> SqlitePreferenceStore::Get(std::string_view account,
                                                           std::string_view platform,
                                                           std::string_view type,
                                                           std::string* error) {
  error->clear();
  if (!Fits(account) || !Fits(platform) || !Fits(type)) {
    *error = "key too long";
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ResetOnExit reset{select_};
  if (!Bind(select_, 1, account) || !Bind(select_, 2, platform) || !Bind(select_, 3, type)) {
    *error = Failure(db_, "cannot bind the key");
    return std::nullopt;
  }
  int rc = sqlite3_step(select_);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    *error = Failure(db_, "cannot read the document");
    return std::nullopt;
  }
  return PreferenceRecord{std::string(type), ColumnText(select_, 0), ColumnText(select_, 1),
                          ColumnText(select_, 2)};
}

bool SqlitePreferenceStore::Put(std::string_view account, std::string_view platform,
                                const PreferenceRecord& record, std::string* error) {
  error->clear();
  if (!Fits(account) || !Fits(platform) || !Fits(record.type) || !Fits(record.version) ||
      !Fits(record.data) || !Fits(record.hash)) {
    *error = "document too large";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ResetOnExit reset{upsert_};
  if (!Bind(upsert_, 1, account) || !Bind(upsert_, 2, platform) || !Bind(upsert_, 3, record.type) ||
      !Bind(upsert_, 4, record.version) || !Bind(upsert_, 5, record.data) ||
      !Bind(upsert_, 6, record.hash)) {
    *error = Failure(db_, "cannot bind the document");
    return false;
  }
  if (sqlite3_step(upsert_) != SQLITE_DONE) {
    *error = Failure(db_, "cannot store the document");
    return false;
  }
  return true;
}

}  // namespace Varn::PrefServer
