/*
 * Builds a two-level certificate chain in memory and then writes it out as PEM files. Each
 * certificate goes through the same order: create it with its names and public key, add
 * extensions, sign. The CA has to be complete first, because the server certificate takes its
 * issuer name and key identifier from it and is signed with its key. OpenSSL objects are held by
 * owning pointers, and a failed step becomes an exception, so a partly built chain is released on
 * the way out.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace orvak::testing {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

// ERR_get_error takes the oldest entry off OpenSSL's error queue, and the text is cut to fit the
// buffer.
[[noreturn]] void throwOpenSslError(const std::string& what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error("test CA: " + what + ": " + reason);
}

void check(bool succeeded, const char* what) {
    if (!succeeded) throwOpenSslError(what);
}

Key generateKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "generating a key");
    return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". `issuer` matters to
// extensions that read the issuing certificate; for a self-signed one it is `cert` itself.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, value);
    // X509_add_ext stores a copy, so `extension` still frees its own object. Position -1 appends.
    check(X509_add_ext(cert, extension.get(), -1) == 1, value);
}

// A certificate for `key` named `commonName`, valid from an hour ago for a week; self-signed when
// `issuer` is null. Extensions are added by the caller before signing.
Cert newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "allocating a certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "setting the version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "drawing a serial number");
    // Clears the top bit of the most significant byte, as BN_bin2bn reads big-endian: 0xFF becomes
    // 0x7F. The number then fits in 16 bytes of DER without a leading zero byte.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr),
                                                       &BN_free);
    check(number != nullptr &&
              BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "setting the serial number");
    // Starting an hour back keeps the certificate valid for a peer whose clock is slightly behind.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "setting notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr,
          "setting notAfter");
    // This points into the certificate, so the entry added below changes the subject directly and
    // there is nothing to free.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                     0) == 1,
          "naming the certificate");
    // The subject must be filled in by now, because a self-signed certificate copies it as its
    // issuer.
    check(X509_set_issuer_name(cert.get(),
                               issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
          "naming the issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
    return cert;
}

// `write` returns 1 on success, like the PEM_write_bio functions; the file is closed when `bio`
// goes out of scope, also on a throw.
void writePem(const std::string& path, const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "opening a PEM file");
    check(write(bio.get()) == 1, "writing a PEM file");
}

}  // namespace

// The directory is declared before the paths in the class, so it exists when these initializers
// ask it for file names.
TestCa::TestCa()
    : caPath_(dir_.file("ca.pem")),
      certPath_(dir_.file("cert.pem")),
      keyPath_(dir_.file("key.pem")) {
    const Key caKey = generateKey();
    const Cert ca = newCertificate(caKey.get(), "orvak test CA", nullptr);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the public key, which newCertificate has already set.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so they must all be in place first. X509_sign returns
    // the signature's length, hence the test for a positive value.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the CA certificate");

    const Key serverKey = generateKey();
    const Cert server = newCertificate(serverKey.get(), "127.0.0.1", ca.get());
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // TLS clients match the host they dialled against these entries, so a URL with another host
    // name would fail verification.
    addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // Copies the CA's subject key identifier and fails if there is none, so the CA must have
    // received its own above.
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // The CA's key signs here; `serverKey` contributes just its public half.
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

    writePem(caPath_, [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    // The name OpenSSL looks up in a certificate directory (SSL_CERT_DIR).
    writePem(dir_.file(fmt::format("{:08x}.0", X509_subject_name_hash(ca.get()))),
             [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    writePem(certPath_, [&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    // No cipher and no passphrase are passed, so the key is written unencrypted and a server can
    // load it without a prompt.
    writePem(keyPath_, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
    });
}

}  // namespace orvak::testing
