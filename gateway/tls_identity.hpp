// SPDX-License-Identifier: Apache-2.0
// The gateway's TLS certificate and key. Hosts pin the certificate by the SHA-256 of its DER
// bytes, so the pair must survive restarts: without -cert/-key the gateway makes a
// self-signed pair once and keeps it in its state folder.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace tolvex::gateway {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  // 64 lower-case hex digits, SHA-256 of the leaf's DER
};

// A new self-signed ECDSA P-256 certificate (10 years) for the given common name.
Result<TlsIdentity> GenerateSelfSigned(const std::string& common_name = "tolvex-gateway");
// Reads a PEM certificate (the first one is the leaf) and its PEM private key; fails when
// either is unreadable or the key does not belong to the certificate.
Result<TlsIdentity> LoadTlsIdentity(const std::string& certPath, const std::string& keyPath);
// stateDir/gateway-cert.pem and gateway-key.pem: loaded when present, else generated and
// written (folder 0700, key 0600). `created` tells which happened.
Result<TlsIdentity> LoadOrCreateTlsIdentity(const std::string& stateDir, bool* created = nullptr);
// The DNS names the first certificate in certPem is for (subject alternative names, and
// the common name when it looks like a host name); empty when it cannot be read.
std::vector<std::string> CertificateNames(const std::string& certPem);
// The fingerprint of the first certificate in certPem.
Result<std::string> PemFingerprint(const std::string& certPem);

}  // namespace tolvex::gateway
