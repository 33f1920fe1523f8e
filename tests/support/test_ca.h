#pragma once
// A throw-away certificate authority and a server certificate for HTTPS fakes on loopback.

#include <string>

#include "support/temp_dir.h"

namespace orvak::testing {

/// Generates (with OpenSSL, at construction) a CA and a server certificate valid for 127.0.0.1,
/// ::1 and localhost, written as ca.pem, cert.pem and key.pem into a private temporary directory.
/// Point SSL_CERT_FILE at caPath() to make the HTTP client trust the server. Throws
/// std::runtime_error when generation fails.
class TestCa {
public:
    TestCa();

    /// The CA certificate (PEM) to trust.
    const std::string& caPath() const noexcept { return caPath_; }
    /// The server certificate chain (PEM) signed by the CA.
    const std::string& certPath() const noexcept { return certPath_; }
    /// The server's private key (PEM).
    const std::string& keyPath() const noexcept { return keyPath_; }
    /// The directory holding the three files and the CA under its subject-hash name, so that it
    /// also serves as an SSL_CERT_DIR.
    const std::string& directory() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    std::string caPath_;
    std::string certPath_;
    std::string keyPath_;
};

}  // namespace orvak::testing
