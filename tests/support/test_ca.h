// A throw-away certificate authority for TLS tests: a CA certificate and a
// server certificate it signed, for the DNS names and IP addresses given, as
// PEM files. Tests that use it link OpenSSL::Crypto.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace testca {

inline bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

inline X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

inline bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes `dir`/`prefix`ca.pem (the CA), `prefix`server.pem and
// `prefix`server-key.pem (a server certificate for `alt_names`, in
// subjectAltName form: "DNS:localhost,IP:127.0.0.1").
inline bool WriteCa(const std::string& dir, const std::string& prefix, const std::string& alt_names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  bool ok = AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") && X509_sign(ca, ca_key, EVP_sha256()) > 0;
  X509* cert = NewCert(key, "server", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  ok = ok && AddExtension(cert, ca, NID_subject_alt_name, alt_names) && X509_sign(cert, ca_key, EVP_sha256()) > 0;
  ok = ok && WritePem(dir + "/" + prefix + "ca.pem", ca, nullptr) &&
       WritePem(dir + "/" + prefix + "server.pem", cert, nullptr) &&
       WritePem(dir + "/" + prefix + "server-key.pem", nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return ok;
}

}  // namespace testca
