// PreferenceStore.h - where the stand-in preference server keeps its documents: a small
// interface, so that another database can take SQLite's place, and the SQLite store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  /// Where the documents live, for people: a file path, an address.
  virtual std::string Location() const = 0;
};

/// The store in one SQLite file. Statements are prepared once and take every text as a
/// bound parameter; one mutex serialises the connection.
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
  std::string Location() const override { return path_; }

 private:
  explicit SqlitePreferenceStore(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

}  // namespace Varn::PrefServer
