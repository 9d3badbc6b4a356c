// ServerCertificate.h - the self-signed certificate of the stand-in preference server,
// made once in its run directory and reused by later starts.
#pragma once

#include <string>

namespace Varn::PrefServer {

struct CertificateFiles {
  std::string certificate;  // PEM, public: what a client trusts
  std::string key;          // PEM private key, mode 0600
};

/// Reuses the pair in `directory` when both files load, belong together and the
/// certificate has not expired; otherwise makes a new P-256 key and a certificate for
/// IP 127.0.0.1 and DNS localhost. False with *error set when neither works.
bool EnsureServerCertificate(const std::string& directory, CertificateFiles* files,
                             std::string* error);

}  // namespace Varn::PrefServer
