// DocumentBrowser.h - the stand-in server's documents as the development core shows them
// under /devcore/documents: a paged listing with filters, one document decoded with its
// hash checked, and deletion of one, all through the server's PreferenceStore.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PreferenceStore.h"

namespace Varn::DevCore {

/// The documents a listing page holds when the request names no limit, and the most it
/// may name: each listed document is decoded to be measured.
inline constexpr uint32_t kDefaultDocumentPage = 50;
inline constexpr uint32_t kMaxDocumentPage = 200;
/// The prefix of every target the browser answers.
inline constexpr std::string_view kDocumentsPath = "/devcore/documents";

/// An HTTP answer: its status and JSON body ("" for 204).
struct DocumentAnswer {
  int status = 200;
  std::string json;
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
/// another method, 500 when the store fails. Safe to call from several threads.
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
};

}  // namespace Varn::DevCore
