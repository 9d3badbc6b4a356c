// PreferenceStore.h - where the stand-in preference server keeps its documents: a small
// interface, so that another database can take SQLite's place, and the SQLite store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DocumentDecoding.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Varn::PrefServer {

/// One stored document in the server's form, texts kept byte for byte as received.
struct PreferenceRecord {
  std::string type;
  std::string version;
  std::string data;
  std::string hash;

  bool operator==(const PreferenceRecord&) const = default;
};

/// One stored document as a listing hands it out: its key, its record, when it was
/// stored, and what its data decodes to.
struct StoredDocument {
  std::string account;
  std::string platform;
  PreferenceRecord record;
  /// Milliseconds since the Unix epoch of the Put that stored this version; 0 for a
  /// document stored before the store kept times.
  int64_t storedAtMs = 0;
  /// The decoded size and the hash check of record.data, worked out when it was stored.
  Tools::DocumentFacts facts;
};

/// Which documents a listing covers, and which page of them. A filter that is absent
/// matches every value; a present one matches its text exactly, byte for byte.
struct DocumentQuery {
  std::optional<std::string> account;
  std::optional<std::string> platform;
  std::optional<std::string> type;
  uint64_t offset = 0;  ///< matching documents skipped, in key order
  uint32_t limit = 0;   ///< the most documents visited
};

/// Documents keyed by (account, platform, type). Implementations are safe to call from
/// several threads at once; failures are returned, never thrown.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  /// The document of (account, platform, type). Nothing stored: an empty optional and
  /// *error left empty; a storage failure: an empty optional and *error set.
  virtual std::optional<PreferenceRecord> Get(std::string_view account, std::string_view platform,
                                              std::string_view type, std::string* error) = 0;
  /// Stores or replaces the document of (account, platform, record.type); false with
  /// *error set when the storage refuses.
  virtual bool Put(std::string_view account, std::string_view platform,
                   const PreferenceRecord& record, std::string* error) = 0;
  /// Removes the document of (account, platform, type). True when one was removed; false
  /// with *error left empty when none was stored, false with *error set when the storage
  /// failed.
  virtual bool Delete(std::string_view account, std::string_view platform, std::string_view type,
                      std::string* error) = 0;
  /// Hands `visit` the documents that match `query`, in the order of their keys (account,
  /// platform, type, each compared byte by byte): at most query.limit of them, after
  /// skipping query.offset; *total is how many match in all, counted in the same snapshot.
  /// True when the page was read whole. A storage failure returns false with *error set,
  /// possibly after `visit` has seen part of the page, which the caller then throws away.
  /// `visit` runs on the calling thread while the store holds a read snapshot: it must
  /// not wait on anything outside.
  virtual bool List(const DocumentQuery& query, const std::function<void(StoredDocument&&)>& visit,
                    uint64_t* total, std::string* error) = 0;
  /// Where the documents live, for people: a file path, an address.
  virtual std::string Location() const = 0;
};

/// The store in one SQLite file in WAL mode with synchronous=NORMAL: reads never wait
/// on a write, and a save that was acknowledged survives a crash of the server's process
/// (not necessarily a power loss or a crash of the machine). Each call takes a connection
/// of its own from a pool, with its statements prepared once and every text bound as a
/// parameter; there are never more connections than calls that ran at once. Each save
/// records its time; a file from before the store kept times gains the column on open.
/// Each save also measures its data (Tools::MeasureStoredData: the decoded size and the
/// hash check) and keeps the facts in a table beside the documents, so that a listing
/// decodes nothing. Open measures the documents that have no facts yet (a file from
/// before the facts, or a document another program replaced); a listing measures a
/// document whose facts are missing or older than its last save.
class SqlitePreferenceStore final : public PreferenceStore {
 public:
  /// Opens or creates the file and its table; null with *error set on failure.
  static std::unique_ptr<SqlitePreferenceStore> Open(const std::string& path, std::string* error);
  ~SqlitePreferenceStore() override;
  SqlitePreferenceStore(const SqlitePreferenceStore&) = delete;
  SqlitePreferenceStore& operator=(const SqlitePreferenceStore&) = delete;

  std::optional<PreferenceRecord> Get(std::string_view account, std::string_view platform,
                                      std::string_view type, std::string* error) override;
  bool Put(std::string_view account, std::string_view platform, const PreferenceRecord& record,
           std::string* error) override;
  bool Delete(std::string_view account, std::string_view platform, std::string_view type,
              std::string* error) override;
  bool List(const DocumentQuery& query, const std::function<void(StoredDocument&&)>& visit, uint64_t* total,
            std::string* error) override;
  std::string Location() const override { return path_; }

 private:
  /// One connection with its prepared statements.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* erase = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* page = nullptr;
    sqlite3_stmt* begin = nullptr;  // a read snapshot around the count and the page
    sqlite3_stmt* end = nullptr;
    sqlite3_stmt* putFacts = nullptr;
    sqlite3_stmt* eraseFacts = nullptr;
    sqlite3_stmt* beginWrite = nullptr;  // a save and its facts commit together
    sqlite3_stmt* rollback = nullptr;
    ~Connection();
  };
  /// Hands a connection back to the pool when the call ends.
  struct Lease;

  explicit SqlitePreferenceStore(std::string path) : path_(std::move(path)) {}
  /// Opens a connection; null with *error set on failure.
  std::unique_ptr<Connection> Connect(std::string* error) const;
  /// An idle connection, or a new one; null with *error set when none can be opened.
  std::unique_ptr<Connection> Take(std::string* error);
  void Give(std::unique_ptr<Connection> connection);
  /// Measures every document that has no facts of its current version; false with
  /// *error set when the file cannot be read or written.
  bool FillFacts(Connection& connection, std::string* error);

  std::string path_;
  std::mutex mutex_;  // guards idle_ only
  std::vector<std::unique_ptr<Connection>> idle_;
  // SQLite lets one writer in at a time and makes the others sleep and retry (up to
  // 100 ms a try): saves queue here instead, and take their turn the moment it comes.
  std::mutex writeMutex_;
};

}  // namespace Varn::PrefServer
