// SPDX-License-Identifier: Apache-2.0
#include "tls_identity.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "state_file.hpp"
#include "util/crypto.hpp"

namespace tolvex::gateway {

namespace {

// Adapts an OpenSSL free function to unique_ptr's deleter, so each handle below is released on
// every early return.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Only the oldest code on OpenSSL's per-thread error queue is reported. The rest is cleared so it
// cannot leak into a later message; with no queued code the text stays "unknown error".
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, buf);
}

// The memory BIO keeps owning its buffer, so its content is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// i2d_X509 runs twice: first with null to learn the DER length, then to fill a string of that
// size. The second call advances p, hence the separate pointer.
Result<std::string> x509Fingerprint(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return sslError("certificate encoding");
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return Sha256Hex(der);
}

// PEM_read_bio_X509 reads only the first certificate in the text, so for a chain this is the leaf
// and the rest is ignored.
Result<X509Ptr> parseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("certificate");
  return cert;
}

// A PEM file: a regular file of at most 1 MiB (a chain of certificates fits well).
Result<std::string> readFile(const std::string& path) {
  // followLinks is true because the operator's -cert and -key may be symbolic links. A missing
  // file comes back as nothing and is turned into an ENOENT error, since these files are required.
  auto r = ReadBoundedFile(path, 1u << 20, true);
  if (!r.ok()) return r.error();
  if (!r->has_value()) return ErrnoError("open " + path, ENOENT);
  return std::move(**r);
}

}  // namespace

Result<std::string> PemFingerprint(const std::string& certPem) {
  auto cert = parseCert(certPem);
  if (!cert.ok()) return cert.error();
  return x509Fingerprint(cert->get());
}

std::vector<std::string> CertificateNames(const std::string& certPem) {
  std::vector<std::string> out;
  auto cert = parseCert(certPem);
  // A certificate that does not parse yields an empty list rather than an error.
  if (!cert.ok()) return out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      // Only DNS entries are kept; IP addresses and other alternative-name kinds are skipped.
      if (g->type != GEN_DNS) continue;
      const auto* d = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), static_cast<size_t>(ASN1_STRING_length(d)));
    }
    GENERAL_NAMES_free(sans);
  }
  char cn[256] = {};
  // Returns the text length, or -1 when the subject has no common name; then common stays empty
  // and fails the dot test below.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, cn, sizeof cn);
  std::string common = n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string();
  // A common name is a host name only when it has a dot ("tolvex-gateway" is not one).
  if (common.find('.') != std::string::npos && common.find(' ') == std::string::npos) out.push_back(common);
  return out;
}

Result<TlsIdentity> GenerateSelfSigned(const std::string& common_name) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key generation");
  X509Ptr cert(X509_new());
  if (!cert) return sslError("certificate");
  // Version numbers count from 0, so 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  auto serial = SecureRandomBytes(16);
  if (!serial.ok()) return serial.error();
  (*serial)[0] = static_cast<char>((*serial)[0] & 0x7F);  // positive
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past so peers with slightly slow clocks accept it. It ends 10 ×
  // 365 days ahead, with leap days not counted.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("certificate signing");

  TlsIdentity id;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written without a passphrase (null cipher); LoadOrCreateTlsIdentity stores it with
  // mode 0600.
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return sslError("PEM encoding");
  }
  id.certPem = bioText(cert_bio.get());
  id.keyPem = bioText(key_bio.get());
  auto fp = x509Fingerprint(cert.get());
  if (!fp.ok()) return fp.error();
  id.fingerprint = *fp;
  return id;
}

// The PEM text is returned as read, so certPem may hold a whole chain while the fingerprint covers
// only the leaf.
Result<TlsIdentity> LoadTlsIdentity(const std::string& certPath, const std::string& keyPath) {
  auto certPem = readFile(certPath);
  if (!certPem.ok()) return certPem.error();
  auto keyPem = readFile(keyPath);
  if (!keyPem.ok()) return keyPem.error();
  auto cert = parseCert(*certPem);
  if (!cert.ok()) return Wrap(cert.error(), certPath + ": %w");
  BioPtr bio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Wrap(sslError("private key"), keyPath + ": %w");
  // Returns 1 only when the key matches the certificate's public key. The queued OpenSSL error is
  // dropped because the message here replaces it.
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return Errorf("{} does not belong to the certificate in {}", keyPath, certPath);
  }
  auto fp = x509Fingerprint(cert->get());
  if (!fp.ok()) return fp.error();
  return TlsIdentity{*certPem, *keyPem, *fp};
}

Result<TlsIdentity> LoadOrCreateTlsIdentity(const std::string& stateDir, bool* created) {
  namespace fs = std::filesystem;
  std::string certPath = (fs::path(stateDir) / "gateway-cert.pem").string();
  std::string keyPath = (fs::path(stateDir) / "gateway-key.pem").string();
  if (created) *created = false;
  if (Error e = PrepareStateDir(stateDir); !e.ok()) return e;
  std::error_code ec;
  // Both files must exist to be loaded. If only one is there, or the existence check fails, a new
  // pair is generated and written over it.
  if (fs::exists(certPath, ec) && fs::exists(keyPath, ec)) return LoadTlsIdentity(certPath, keyPath);

  auto id = GenerateSelfSigned();
  if (!id.ok()) return id.error();
  // A crash between these two writes leaves a single file, which the check above treats as absent,
  // so a fresh pair is made on the next start. The certificate holds no secret and is readable by
  // all (0644).
  if (auto err = WriteFileAtomically(keyPath, id->keyPem, 0600); !err.ok()) return err;
  if (auto err = WriteFileAtomically(certPath, id->certPem, 0644); !err.ok()) return err;
  if (created) *created = true;
  return id;
}

}  // namespace tolvex::gateway
