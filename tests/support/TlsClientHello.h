// TlsClientHello.h - the first flight of a TLS client, for tests that send it and stop:
// one whole ClientHello, made once in memory and replayed on any number of sockets, so
// that the client side of a test holds no TLS state of its own.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace Varn::Testing {

/// A ClientHello as OpenSSL's default client sends it; empty when it cannot be made.
inline std::string TlsClientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return {};
  SSL* ssl = SSL_new(context);
  std::string hello;
  if (ssl) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);  // owned by ssl from here
    // Stops for the server's answer, which never comes: the hello is what went out.
    SSL_connect(ssl);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    if (size > 0) hello.assign(data, static_cast<size_t>(size));
    SSL_free(ssl);
  }
  SSL_CTX_free(context);
  return hello;
}

}  // namespace Varn::Testing
