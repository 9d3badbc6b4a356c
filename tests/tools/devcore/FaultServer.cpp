// FaultServer.cpp - fault_server: a preference server that misbehaves on request, for the
// fault tests of the development core. Plain HTTP on 127.0.0.1 (the service accepts an
// http endpoint when EnforceHttps is false); documents are kept in memory.
//
//   fault_server --port-file FILE
//
// PUT /fault/MODE sets how the answers that follow go wrong, until the next PUT:
//   normal       the fetch and save routes as the stand-in server answers them
//   slow         waits 7 s (beyond the service's 5 s) before the normal answer
//   garbage      200 with a body that is not JSON
//   huge         200 with a 16 MiB JSON document
//   hugegarbage  200 with 16 MiB that are not JSON
//   giant        200 with a 65 MiB JSON document, its length announced, sent slowly
//   close        announces 100000 bytes, sends 1000 of them and closes the connection
//   error        503 with a JSON message
//   bomb         200 with a document whose 80 KB of deflate inflate to 80 MiB
//   headers      200 with the request's header names (lower case) as the document's data
// A save is stored before its answer goes wrong, as with a server that fails late.
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <openssl/evp.h>
#include <signal.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The giant answer goes out a mebibyte per this, 6.5 s for the whole: slower than the
// service's 5 s timeout, as on a busy machine under a sanitizer, where a core that
// waited for the limit to be reached timed out before it.
constexpr auto kGiantPace = std::chrono::milliseconds(100);

struct Document {
  std::string type, version, data, hash;
};

std::mutex mutex;
std::string mode = "normal";
std::map<std::tuple<std::string, std::string, std::string>, Document> documents;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Segments of the raw target, each decoded on its own so that "%2F" stays inside it.
std::vector<std::string> Segments(const std::string& target) {
  std::vector<std::string> segments(1);
  std::string path = target.substr(0, target.find('?'));
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      segments.emplace_back();
    } else if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      segments.back() += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      segments.back() += path[i];
    }
  }
  return segments;
}

std::string DocumentJson(const Document& d) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"type", &d.type},
                                    {"version", &d.version}, {"data", &d.data}, {"hash", &d.hash}}) {
    w.Key(name);
    w.String(value->c_str(), static_cast<rapidjson::SizeType>(value->size()));
  }
  w.EndObject();
  return buffer.GetString();
}

std::optional<Document> ParseDocument(const std::string& body) {
  rapidjson::Document json;
  json.Parse(body.c_str(), body.size());
  if (json.HasParseError() || !json.IsObject()) return std::nullopt;
  Document d;
  for (const auto& [name, field] : {std::pair<const char*, std::string*>{"type", &d.type},
                                    {"version", &d.version}, {"data", &d.data}, {"hash", &d.hash}}) {
    auto member = json.FindMember(name);
    if (member == json.MemberEnd() || !member->value.IsString()) return std::nullopt;
    field->assign(member->value.GetString(), member->value.GetStringLength());
  }
  return d;
}

/// The answer of the fetch and save routes when nothing goes wrong.
void Normal(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> s = Segments(req.target);
  bool fetch = s.size() == 7 && s[0] == "playerPref" && s[2] == "getPreference" && s[6].empty();
  bool save = s.size() == 5 && s[0] == "playerPref" && s[2] == "savePreference";
  std::lock_guard lock(mutex);
  if (fetch && req.method == "GET") {
    auto found = documents.find({s[3], s[4], s[5]});
    if (found != documents.end()) return res.set_content(DocumentJson(found->second), "application/json");
    res.status = 404;
    return res.set_content(R"({"message":"nothing stored"})", "application/json");
  }
  if (save && req.method == "PUT") {
    std::optional<Document> d = ParseDocument(req.body);
    if (d) {
      documents[{s[3], s[4], d->type}] = *d;
      return res.set_content(DocumentJson(*d), "application/json");
    }
    res.status = 400;
    return res.set_content(R"({"message":"bad document"})", "application/json");
  }
  res.status = 404;
  res.set_content(R"({"message":"no such route"})", "application/json");
}

/// Base64 of 80 MiB of zeros, raw-deflated a mebibyte at a time (made once, at start).
const std::string& BombData() {
  static const std::string data = [] {
    const std::string zeros(1u << 20, '\0');
    std::string packed, chunk(1u << 16, '\0');
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    for (int i = 0; i <= 80; ++i) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      stream.avail_in = i == 80 ? 0 : static_cast<uInt>(zeros.size());
      do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        deflate(&stream, i == 80 ? Z_FINISH : Z_NO_FLUSH);
        packed.append(chunk.data(), chunk.size() - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    std::string encoded(4 * ((packed.size() + 2) / 3) + 1, '\0');
    encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(packed.data()),
                                   static_cast<int>(packed.size())));
    return encoded;
  }();
  return data;
}

void Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/fault/", 0) == 0) {
    std::lock_guard lock(mutex);
    mode = req.path.substr(7);
    return res.set_content("{}", "application/json");
  }
  std::string current;
  {
    std::lock_guard lock(mutex);
    current = mode;
  }
  Normal(req, res);  // stores a save whatever follows
  if (current == "slow") {
    std::this_thread::sleep_for(std::chrono::seconds(7));
  } else if (current == "garbage") {
    res.status = 200;
    res.set_content("<html><body>this is not JSON</body></html>", "text/html");
  } else if (current == "huge") {
    res.status = 200;
    res.set_content(R"({"type":"huge","version":"1","hash":"h","data":")" + std::string(16u << 20, 'A') + "\"}",
                    "application/json");
  } else if (current == "hugegarbage") {
    res.status = 200;
    res.set_content(std::string(16u << 20, '<'), "application/json");
  } else if (current == "giant") {
    res.status = 200;
    res.body.clear();
    // The length is announced, so the core may refuse the answer from its head, at any
    // speed; the chunked form, read up to the limit, is CurlTransportTest's.
    constexpr size_t kTotal = size_t{65} << 20;
    res.set_content_provider(kTotal, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      constexpr size_t kPiece = size_t{1} << 20;
      std::this_thread::sleep_for(kGiantPace);
      std::string piece(kPiece, 'A');
      if (offset == 0) piece.replace(0, 9, R"({"data":")");
      if (offset + kPiece >= kTotal) piece.replace(kPiece - 2, 2, R"("})");
      return sink.write(piece.data(), piece.size());
    });
  } else if (current == "close") {
    res.status = 200;
    res.body.clear();  // a body already set would be sent instead of the provider's
    res.set_content_provider(100000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset != 0) return false;  // the connection goes down mid-answer
      std::string part(1000, ' ');
      part[0] = '{';
      sink.write(part.data(), part.size());
      return true;
    });
  } else if (current == "error") {
    res.status = 503;
    res.set_content(R"({"message":"down for maintenance"})", "application/json");
  } else if (current == "bomb") {
    res.status = 200;
    res.set_content(R"({"type":"bomb","version":"1","hash":"h","data":")" + BombData() + "\"}", "application/json");
  } else if (current == "headers") {
    std::string names;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names += (names.empty() ? "" : ",") + lower;
    }
    res.status = 200;
    res.set_content(R"({"type":"headers","headers":")" + names + "\"}", "application/json");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port-file") != 0) {
    std::fprintf(stderr, "usage: fault_server --port-file FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the server
  httplib::Server server;
  server.Get(".*", Serve);
  server.Put(".*", Serve);
  server.set_payload_max_length(1u << 20);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  // The bomb is made before the port is published: made at its first request, it took
  // longer than the core's 5 s fetch timeout under qemu-i386 on a busy machine.
  (void)BombData();
  // Written aside and renamed, so that a reader never sees half a number.
  std::string text = std::to_string(port) + "\n";
  std::string aside = std::string(argv[2]) + ".tmp";
  FILE* file = std::fopen(aside.c_str(), "w");
  if (!file || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) return 1;
  if (std::rename(aside.c_str(), argv[2]) != 0) return 1;
  server.listen_after_bind();
  return 0;
}
