// PreferenceStore.cpp - the SQLite store of the stand-in preference server.
#include "PreferenceStore.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace Varn::PrefServer {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS preferences ("
    " account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL,"
    " version TEXT NOT NULL, data TEXT NOT NULL, hash TEXT NOT NULL,"
    " stored_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (account, platform, type))";
// Files made before saves recorded their time lack the column; its rows read as 0.
constexpr const char* kHasStoredAt = "SELECT stored_at FROM preferences LIMIT 0";
constexpr const char* kAddStoredAt = "ALTER TABLE preferences ADD COLUMN stored_at INTEGER NOT NULL DEFAULT 0";
constexpr const char* kSelect =
    "SELECT version, data, hash FROM preferences WHERE account = ? AND platform = ? AND type = ?";
constexpr const char* kUpsert =
    "INSERT INTO preferences (account, platform, type, version, data, hash, stored_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (account, platform, type) DO UPDATE SET"
    " version = excluded.version, data = excluded.data, hash = excluded.hash, stored_at = excluded.stored_at";
constexpr const char* kDelete = "DELETE FROM preferences WHERE account = ? AND platform = ? AND type = ?";
// An absent filter is bound as NULL and matches every row. One statement serves every
// combination of filters; it walks the key's index, which a development run's few
// hundred documents make cheap.
constexpr const char* kCount =
    "SELECT COUNT(*) FROM preferences"
    " WHERE (?1 IS NULL OR account = ?1) AND (?2 IS NULL OR platform = ?2) AND (?3 IS NULL OR type = ?3)";
constexpr const char* kPage =
    "SELECT account, platform, type, version, data, hash, stored_at FROM preferences"
    " WHERE (?1 IS NULL OR account = ?1) AND (?2 IS NULL OR platform = ?2) AND (?3 IS NULL OR type = ?3)"
    " ORDER BY account, platform, type LIMIT ?4 OFFSET ?5";

std::string Failure(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// SQLITE_TRANSIENT: the texts are views whose storage may not outlive the call.
bool Bind(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// An absent filter is NULL, which the statements read as "any".
bool BindFilter(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (!text) return sqlite3_bind_null(statement, index) == SQLITE_OK;
  return Bind(statement, index, *text);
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ends the read snapshot that a listing began, however the listing ended: a connection
// left inside a transaction would refuse the next BEGIN.
struct EndOnExit {
  sqlite3* db;
  sqlite3_stmt* end;
  ~EndOnExit() {
    if (sqlite3_step(end) != SQLITE_DONE && !sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_reset(end);
  }
};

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
  sqlite3_finalize(erase);
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_finalize(begin);
  sqlite3_finalize(end);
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
  // Open's first connection adds the column before any other connection exists.
  sqlite3_stmt* probe = nullptr;
  bool hasStoredAt = sqlite3_prepare_v2(connection->db, kHasStoredAt, -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!hasStoredAt && sqlite3_exec(connection->db, kAddStoredAt, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Failure(connection->db, "cannot add the stored_at column");
    return nullptr;
  }
  const std::pair<const char*, sqlite3_stmt**> statements[] = {
      {kSelect, &connection->select}, {kUpsert, &connection->upsert}, {kDelete, &connection->erase},
      {kCount, &connection->count},   {kPage, &connection->page},     {"BEGIN", &connection->begin},
      {"COMMIT", &connection->end},
  };
  bool prepared = true;
  for (const auto& [sql, statement] : statements)
    prepared = prepared && sqlite3_prepare_v2(connection->db, sql, -1, statement, nullptr) == SQLITE_OK;
  if (!prepared) {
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
      !Bind(upsert, 4, record.version) || !Bind(upsert, 5, record.data) || !Bind(upsert, 6, record.hash) ||
      sqlite3_bind_int64(upsert, 7, NowMs()) != SQLITE_OK) {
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

bool SqlitePreferenceStore::Delete(std::string_view account, std::string_view platform, std::string_view type,
                                   std::string* error) {
  error->clear();
  if (!Fits(account) || !Fits(platform) || !Fits(type)) {
    *error = "key too long";
    return false;
  }
  Lease lease{*this, Take(error)};
  if (!lease.connection) return false;
  sqlite3* db = lease.connection->db;
  sqlite3_stmt* erase = lease.connection->erase;
  ResetOnExit reset{erase};
  if (!Bind(erase, 1, account) || !Bind(erase, 2, platform) || !Bind(erase, 3, type)) {
    *error = Failure(db, "cannot bind the key");
    return false;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  if (sqlite3_step(erase) != SQLITE_DONE) {
    *error = Failure(db, "cannot delete the document");
    return false;
  }
  return sqlite3_changes(db) > 0;
}

bool SqlitePreferenceStore::List(const DocumentQuery& query, const std::function<void(StoredDocument&&)>& visit,
                                 uint64_t* total, std::string* error) {
  error->clear();
  *total = 0;
  if ((query.account && !Fits(*query.account)) || (query.platform && !Fits(*query.platform)) ||
      (query.type && !Fits(*query.type))) {
    *error = "filter too long";
    return false;
  }
  // SQLite's integers are signed 64-bit; no table holds that many rows anyway.
  if (query.offset > static_cast<uint64_t>(INT64_MAX)) {
    *error = "offset too large";
    return false;
  }
  Lease lease{*this, Take(error)};
  if (!lease.connection) return false;
  Connection& c = *lease.connection;
  // The count and the page come from one snapshot: a save between them cannot make the
  // total disagree with the rows.
  ResetOnExit resetBegin{c.begin};
  if (sqlite3_step(c.begin) != SQLITE_DONE) {
    *error = Failure(c.db, "cannot begin reading");
    return false;
  }
  EndOnExit end{c.db, c.end};
  // Declared after `end`: the statements are reset before the snapshot ends.
  ResetOnExit resetCount{c.count};
  ResetOnExit resetPage{c.page};
  bool bound = true;
  for (sqlite3_stmt* statement : {c.count, c.page}) {
    bound = bound && BindFilter(statement, 1, query.account) && BindFilter(statement, 2, query.platform) &&
            BindFilter(statement, 3, query.type);
  }
  if (!bound || sqlite3_bind_int64(c.page, 4, query.limit) != SQLITE_OK ||
      sqlite3_bind_int64(c.page, 5, static_cast<int64_t>(query.offset)) != SQLITE_OK) {
    *error = Failure(c.db, "cannot bind the query");
    return false;
  }
  if (sqlite3_step(c.count) != SQLITE_ROW) {
    *error = Failure(c.db, "cannot count the documents");
    return false;
  }
  *total = static_cast<uint64_t>(sqlite3_column_int64(c.count, 0));
  for (;;) {
    int rc = sqlite3_step(c.page);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      *error = Failure(c.db, "cannot read the documents");
      return false;
    }
    StoredDocument document;
    document.account = ColumnText(c.page, 0);
    document.platform = ColumnText(c.page, 1);
    document.record = {ColumnText(c.page, 2), ColumnText(c.page, 3), ColumnText(c.page, 4), ColumnText(c.page, 5)};
    document.storedAtMs = sqlite3_column_int64(c.page, 6);
    visit(std::move(document));
  }
}

}  // namespace Varn::PrefServer
