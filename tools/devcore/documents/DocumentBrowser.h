// DocumentBrowser.h - the stand-in server's documents as the development core shows them
// under /devcore/documents: a paged listing with filters, one document decoded with its
// hash checked, and deletion of one, all through the server's PreferenceStore.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PreferenceStore.h"

namespace Varn::DevCore {

/// The documents a listing page holds when the request names no limit, and the most it
/// may name.
inline constexpr uint32_t kDefaultDocumentPage = 50;
inline constexpr uint32_t kMaxDocumentPage = 200;
/// The prefix of every target the browser answers.
inline constexpr std::string_view kDocumentsPath = "/devcore/documents";

/// The most decoded text that the reads in progress may hold together: three documents
/// of the 32 MiB limit. A read that would pass it answers 503 at once.
inline constexpr uint64_t kDocumentReadBudget = uint64_t{96} << 20;
/// The size of the pieces in which a read's data goes out.
inline constexpr size_t kDocumentPiece = 64 * 1024;

/// A read document's data on its way out: the decoded text, held once, written as the
/// content of a JSON string (or as base64 when it is not UTF-8) a piece at a time, then
/// the answer's closing characters. Its share of kDocumentReadBudget goes back when it
/// is destroyed. Not safe to share between threads.
class DocumentData {
 public:
  DocumentData(std::string text, bool base64, std::shared_ptr<std::atomic<uint64_t>> budget, uint64_t reserved);
  ~DocumentData();
  DocumentData(const DocumentData&) = delete;
  DocumentData& operator=(const DocumentData&) = delete;

  /// Bytes it writes in all.
  uint64_t Size() const { return size_; }
  /// Replaces *piece with the next at most about kDocumentPiece bytes; false when all
  /// has been written.
  bool Next(std::string* piece);

 private:
  std::string text_;
  bool base64_;
  size_t done_ = 0;  // bytes of text_ written
  bool closed_ = false;
  uint64_t size_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> budget_;
  uint64_t reserved_;
};

/// An HTTP answer: its status and JSON body ("" for 204).
struct DocumentAnswer {
  int status = 200;
  /// The body; for a document read, the part before its data, which `data` writes.
  std::string json;
  std::shared_ptr<DocumentData> data;  ///< null but for a document read

  /// The whole body, `data` written out: for tests and small answers.
  std::string Whole();
};

/// Answers the requests of /devcore/documents:
///   GET    /devcore/documents?account=&platform=&type=&limit=&offset=
///          {"total","offset","limit","more","documents":[summary...]}
///   GET    /devcore/documents/{account}/{platform}/{type}
///          the summary with "decodedHash" and "data" (or "dataBase64" for bytes that
///          are not UTF-8); 404 when nothing is stored, 422 with the summary under
///          "document" when the stored data does not decode
///   DELETE /devcore/documents/{account}/{platform}/{type}   204, or 404
/// A summary is {"account","platform","type","path","version","hash","hashVerified",
/// "storedBytes","decodedBytes","storedAt"} with "decodeError" when the data does not
/// decode. Failures are {"message"}: 400 for a malformed target or parameter, 405 for
/// another method, 500 when the store fails, 503 when reads in progress hold
/// kDocumentReadBudget. Safe to call from several threads.
///
/// A listing reads the facts the store kept when each document was saved and decodes
/// nothing. A read holds the stored form and the decoded text while it decodes, then the
/// text alone (once, however long its JSON form) until the answer has gone out.
class DocumentBrowser {
 public:
  /// `store` null: the core embeds no server, and every request answers 404 saying so.
  explicit DocumentBrowser(std::shared_ptr<PrefServer::PreferenceStore> store) : store_(std::move(store)) {}

  /// The answer to `method` on `target`, the request target as it came (path and query,
  /// percent-encoding intact), or nullopt when the path is neither kDocumentsPath nor
  /// below it. Path segments are split before they are decoded, so "%2F" stays inside
  /// its segment; in the query "+" is a space, as browsers' forms send it.
  std::optional<DocumentAnswer> Handle(std::string_view method, std::string_view target) const;

 private:
  DocumentAnswer List(std::string_view query) const;
  DocumentAnswer Read(const std::string& account, const std::string& platform, const std::string& type) const;
  DocumentAnswer Delete(const std::string& account, const std::string& platform, const std::string& type) const;

  std::shared_ptr<PrefServer::PreferenceStore> store_;
  /// Decoded bytes the reads in progress hold; shared with their answers' data.
  std::shared_ptr<std::atomic<uint64_t>> reading_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace Varn::DevCore
