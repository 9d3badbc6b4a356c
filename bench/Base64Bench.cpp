// Base64Bench.cpp - base64 coding against OpenSSL's block coder.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "BenchData.h"
#include "binding/Base64.h"

namespace Varn::Bench {
namespace {

// Times base64 encoding and decoding of the same deterministic bytes, once through this library
// and once through OpenSSL's EVP block functions. Each function prepares its input before the
// timed loop, so the loop holds only the coding and the allocation of its output. Throughput
// counts the bytes read, which are raw bytes for encoding and base64 text for decoding. The
// initialiser of kRegistered registers the pairs at two sizes before main runs.
void EncodeOurs(benchmark::State& state, size_t size) {
  std::string bytes = MakeBytes(size);
  for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(bytes));
  state.SetBytesProcessed(state.iterations() * size);
}

void EncodeOpenSsl(benchmark::State& state, size_t size) {
  std::string bytes = MakeBytes(size);
  for (auto _ : state) {
    // The extra byte takes the NUL that EVP_EncodeBlock appends: 65536 bytes give 21846 groups,
    // 87384 characters and a buffer of 87385.
    std::string out((size + 2) / 3 * 4 + 1, '\0');  // the same allocation as ours
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(size));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void DecodeOurs(benchmark::State& state, size_t size) {
  std::string text = Base64Encode(MakeBytes(size));
  for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}

void DecodeOpenSsl(benchmark::State& state, size_t size) {
  std::string text = Base64Encode(MakeBytes(size));
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, so 87384
    // characters fill 65538 bytes although they encode 65536.
    std::string out(text.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

const bool kRegistered = [] {
  for (auto [name, size] : {std::pair<const char*, size_t>{"64KB", 64 << 10}, {"1MB", 1 << 20}}) {
    std::string data = name;
    benchmark::RegisterBenchmark(("Base64Encode/" + data + "/ours").c_str(), EncodeOurs, size);
    benchmark::RegisterBenchmark(("Base64Encode/" + data + "/openssl").c_str(), EncodeOpenSsl, size);
    benchmark::RegisterBenchmark(("Base64Decode/" + data + "/ours").c_str(), DecodeOurs, size);
    benchmark::RegisterBenchmark(("Base64Decode/" + data + "/openssl").c_str(), DecodeOpenSsl, size);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
