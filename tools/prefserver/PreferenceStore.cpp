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
// The facts of a document's data, measured when it was saved. A row belongs to the save
// whose time it carries: a document replaced by another program (or by a build from
// before the facts) no longer matches its row and is measured again.
constexpr const char* kCreateFacts =
    "CREATE TABLE IF NOT EXISTS document_facts ("
    " account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL, stored_at INTEGER NOT NULL,"
    " decode_error INTEGER NOT NULL, decoded_bytes INTEGER NOT NULL, hash_verified INTEGER NOT NULL,"
    " PRIMARY KEY (account, platform, type))";
constexpr const char* kPutFacts =
    "INSERT OR REPLACE INTO document_facts"
    " (account, platform, type, stored_at, decode_error, decoded_bytes, hash_verified) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteFacts = "DELETE FROM document_facts WHERE account = ? AND platform = ? AND type = ?";
constexpr const char* kUnmeasured =
    "SELECT p.account, p.platform, p.type, p.data, p.hash, p.stored_at FROM preferences p"
    " LEFT JOIN document_facts f ON f.account = p.account AND f.platform = p.platform AND f.type = p.type"
    " AND f.stored_at = p.stored_at WHERE f.account IS NULL";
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
    "SELECT p.account, p.platform, p.type, p.version, p.data, p.hash, p.stored_at,"
    " f.decode_error, f.decoded_bytes, f.hash_verified FROM preferences p"
    " LEFT JOIN document_facts f ON f.account = p.account AND f.platform = p.platform AND f.type = p.type"
    " AND f.stored_at = p.stored_at"
    " WHERE (?1 IS NULL OR p.account = ?1) AND (?2 IS NULL OR p.platform = ?2) AND (?3 IS NULL OR p.type = ?3)"
    " ORDER BY p.account, p.platform, p.type LIMIT ?4 OFFSET ?5";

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

// Facts bound from the 5th parameter on, after the key and the time.
bool BindFacts(sqlite3_stmt* statement, const Tools::DocumentFacts& facts) {
  return sqlite3_bind_int(statement, 5, static_cast<int>(facts.error)) == SQLITE_OK &&
         sqlite3_bind_int64(statement, 6, static_cast<int64_t>(facts.decodedBytes)) == SQLITE_OK &&
         sqlite3_bind_int(statement, 7, facts.hashVerified ? 1 : 0) == SQLITE_OK;
}

// The facts in columns `first` to first + 2 of a row; nullopt when the row has none (or
// a reason this build does not know).
std::optional<Tools::DocumentFacts> ColumnFacts(sqlite3_stmt* statement, int first) {
  if (sqlite3_column_type(statement, first) == SQLITE_NULL) return std::nullopt;
  int error = sqlite3_column_int(statement, first);
  if (error < 0 || error > Tools::kLastDecodeError) return std::nullopt;
  return Tools::DocumentFacts{static_cast<Tools::DecodeError>(error),
                              static_cast<uint64_t>(sqlite3_column_int64(statement, first + 1)),
                              sqlite3_column_int(statement, first + 2) != 0};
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
  sqlite3_finalize(putFacts);
  sqlite3_finalize(eraseFacts);
  sqlite3_finalize(beginWrite);
  sqlite3_finalize(rollback);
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
  if (sqlite3_exec(connection->db, kCreateFacts, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Failure(connection->db, "cannot create the document_facts table");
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
      {"COMMIT", &connection->end},     {kPutFacts, &connection->putFacts},
      {kDeleteFacts, &connection->eraseFacts}, {"BEGIN IMMEDIATE", &connection->beginWrite},
      {"ROLLBACK", &connection->rollback},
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
  if (!store->FillFacts(*first, error)) return nullptr;
  store->Give(std::move(first));
  return store;
}

bool SqlitePreferenceStore::FillFacts(Connection& c, std::string* error) {
  // The keys and data first, then the facts: the facts table is not written while a
  // statement is still walking a join over it. One document's data is held at a time.
  struct Unmeasured {
    std::string account, platform, type;
    int64_t storedAt;
  };
  std::vector<Unmeasured> pending;
  sqlite3_stmt* unmeasured = nullptr;
  if (sqlite3_prepare_v2(c.db, kUnmeasured, -1, &unmeasured, nullptr) != SQLITE_OK) {
    *error = Failure(c.db, "cannot look for documents to measure");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(unmeasured)) == SQLITE_ROW) {
    pending.push_back({ColumnText(unmeasured, 0), ColumnText(unmeasured, 1), ColumnText(unmeasured, 2),
                       sqlite3_column_int64(unmeasured, 5)});
  }
  sqlite3_finalize(unmeasured);
  if (rc != SQLITE_DONE) {
    *error = Failure(c.db, "cannot look for documents to measure");
    return false;
  }
  for (const Unmeasured& document : pending) {
    ResetOnExit reset{c.select};
    if (!Bind(c.select, 1, document.account) || !Bind(c.select, 2, document.platform) ||
        !Bind(c.select, 3, document.type) || sqlite3_step(c.select) != SQLITE_ROW) {
      continue;  // gone meanwhile
    }
    Tools::DocumentFacts facts = Tools::MeasureStoredData(ColumnText(c.select, 1), ColumnText(c.select, 2));
    ResetOnExit resetFacts{c.putFacts};
    if (!Bind(c.putFacts, 1, document.account) || !Bind(c.putFacts, 2, document.platform) ||
        !Bind(c.putFacts, 3, document.type) || sqlite3_bind_int64(c.putFacts, 4, document.storedAt) != SQLITE_OK ||
        !BindFacts(c.putFacts, facts) || sqlite3_step(c.putFacts) != SQLITE_DONE) {
      *error = Failure(c.db, "cannot store the facts of a document");
      return false;
    }
  }
  return true;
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
  // Measured before the turn to write: other saves need not wait for an inflate.
  Tools::DocumentFacts facts = Tools::MeasureStoredData(record.data, record.hash);
  Lease lease{*this, Take(error)};
  if (!lease.connection) return false;
  Connection& c = *lease.connection;
  const int64_t now = NowMs();
  ResetOnExit reset{c.upsert};
  ResetOnExit resetFacts{c.putFacts};
  if (!Bind(c.upsert, 1, account) || !Bind(c.upsert, 2, platform) || !Bind(c.upsert, 3, record.type) ||
      !Bind(c.upsert, 4, record.version) || !Bind(c.upsert, 5, record.data) || !Bind(c.upsert, 6, record.hash) ||
      sqlite3_bind_int64(c.upsert, 7, now) != SQLITE_OK || !Bind(c.putFacts, 1, account) ||
      !Bind(c.putFacts, 2, platform) || !Bind(c.putFacts, 3, record.type) ||
      sqlite3_bind_int64(c.putFacts, 4, now) != SQLITE_OK || !BindFacts(c.putFacts, facts)) {
    *error = Failure(c.db, "cannot bind the document");
    return false;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  ResetOnExit resetBegin{c.beginWrite};
  if (sqlite3_step(c.beginWrite) != SQLITE_DONE) {
    *error = Failure(c.db, "cannot begin the save");
    return false;
  }
  if (sqlite3_step(c.upsert) != SQLITE_DONE || sqlite3_step(c.putFacts) != SQLITE_DONE) {
    *error = Failure(c.db, "cannot store the document");
    sqlite3_step(c.rollback);
    sqlite3_reset(c.rollback);
    return false;
  }
  ResetOnExit resetEnd{c.end};
  if (sqlite3_step(c.end) != SQLITE_DONE) {
    *error = Failure(c.db, "cannot commit the document");
    sqlite3_step(c.rollback);
    sqlite3_reset(c.rollback);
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
  bool deleted = sqlite3_changes(db) > 0;
  // Facts left behind would belong to no save; a later save replaces them anyway.
  sqlite3_stmt* eraseFacts = lease.connection->eraseFacts;
  ResetOnExit resetFacts{eraseFacts};
  if (Bind(eraseFacts, 1, account) && Bind(eraseFacts, 2, platform) && Bind(eraseFacts, 3, type))
    sqlite3_step(eraseFacts);
  return deleted;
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
    std::optional<Tools::DocumentFacts> facts = ColumnFacts(c.page, 7);
    // Missing or stale facts (a document another program wrote) are measured now.
    document.facts = facts ? *facts : Tools::MeasureStoredData(document.record.data, document.record.hash);
    visit(std::move(document));
  }
}

}  // namespace Varn::PrefServer
