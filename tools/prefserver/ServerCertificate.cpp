// ServerCertificate.cpp - key and certificate through OpenSSL's C API, written with
// temporary files and a rename so that an interrupted first start leaves no half pair.
#include "ServerCertificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace Varn::PrefServer {
namespace {

constexpr const char* kCertificateName = "prefserver-cert.pem";
constexpr const char* kKeyName = "prefserver-key.pem";
constexpr int kValidDays = 3650;

struct FreeKey { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct FreeCertificate { void operator()(X509* p) const { X509_free(p); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertificatePtr = std::unique_ptr<X509, FreeCertificate>;

// The last OpenSSL error, emptying its queue so that later calls start clean.
std::string OpenSslFailure(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Reads a PEM file with one of PEM_read_PrivateKey / PEM_read_X509; null when absent or
// unreadable.
template <typename T, typename Read>
T* ReadPem(const std::string& path, Read read) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  T* object = read(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ERR_clear_error();
  return object;
}

bool Reusable(const CertificateFiles& files) {
  KeyPtr key(ReadPem<EVP_PKEY>(files.key, PEM_read_PrivateKey));
  CertificatePtr certificate(ReadPem<X509>(files.certificate, PEM_read_X509));
  if (!key || !certificate) return false;
  bool matches = X509_check_private_key(certificate.get(), key.get()) == 1 &&
                 X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0;
  ERR_clear_error();
  return matches;
}

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

CertificatePtr MakeCertificate(EVP_PKEY* key, std::string* error) {
  CertificatePtr certificate(X509_new());
  if (!certificate) {
    *error = OpenSslFailure("cannot allocate a certificate");
    return nullptr;
  }
  X509* c = certificate.get();
  // A random serial, so that a client never sees two different certificates with the
  // same issuer and serial after a run directory is wiped.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    *error = OpenSslFailure("cannot draw a serial number");
    return nullptr;
  }
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c)) != nullptr;
  BN_free(number);
  // Day offsets keep the end date right where time_t is 32 bits wide.
  ok = ok && X509_set_version(c, 2) == 1 &&
       X509_time_adj_ex(X509_getm_notBefore(c), -1, 0, nullptr) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(c), kValidDays, 0, nullptr) != nullptr &&
       X509_set_pubkey(c, key) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("prefserver"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(c, name) == 1;
  // The client trusts this very certificate, so it is its own authority; the names are
  // what a client checks against the URL it asked for.
  ok = ok && AddExtension(c, NID_basic_constraints, "critical,CA:TRUE") &&
       AddExtension(c, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       AddExtension(c, NID_ext_key_usage, "serverAuth") &&
       AddExtension(c, NID_subject_key_identifier, "hash") &&
       AddExtension(c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
       X509_sign(c, key, EVP_sha256()) > 0;
  if (!ok) {
    *error = OpenSslFailure("cannot build the certificate");
    return nullptr;
  }
  return certificate;
}

// Writes through a fresh temporary file of the given mode, then renames it over `path`.
bool WriteFile(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write,
               std::string* error) {
  std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, mode);  // open() applied the umask; the key must end up 0600 whatever it was
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  bool written = write(file);
  bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
  bool closed = std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    ::unlink(temporary.c_str());
    *error = written ? "cannot write " + temporary : OpenSslFailure("cannot encode the PEM file");
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool EnsureServerCertificate(const std::string& directory, CertificateFiles* files,
                             std::string* error) {
  files->certificate = directory + "/" + kCertificateName;
  files->key = directory + "/" + kKeyName;
  if (Reusable(*files)) return true;

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    *error = OpenSslFailure("cannot make a key");
    return false;
  }
  CertificatePtr certificate = MakeCertificate(key.get(), error);
  if (!certificate) return false;
  // The key goes first: a certificate on disk always has its key beside it.
  return WriteFile(files->key, 0600,
                   [&](FILE* f) {
                     return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr) == 1;
                   },
                   error) &&
         WriteFile(files->certificate, 0644,
                   [&](FILE* f) { return PEM_write_X509(f, certificate.get()) == 1; }, error);
}

}  // namespace Varn::PrefServer
