/*
 * Builds the test server's keys and certificates in memory with OpenSSL and returns them as PEM
 * text. make_test_pki makes a CA, a server certificate signed with that CA's key, and a second CA
 * of the same name; make_cert fills in and signs each one, and to_pem turns the results into
 * strings. The OpenSSL objects are freed on return, so just the strings outlive the call.
 */
#include "tests/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace packsync::test {

namespace {

struct free_key {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct free_cert {
  void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, free_key>;
using cert_ptr = std::unique_ptr<X509, free_cert>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificates: ") + what);
}

key_ptr make_key() {
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The context names both certificates because some values are worked out from them: "hash" from
// the public key of `cert`, "keyid:always" from the issuer's key identifier. The public key must
// therefore be set first.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so `ext` is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (and named after `issuer`, or self-signed).
cert_ptr make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                   long serial) {
  cert_ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // an hour back, so a clock a little behind does not make it "not yet valid"
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name and key identifier must be in
  // place before they are read below.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Comes last, as the signature covers every field set above; 0 means failure.
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && write(bio.get()), "PEM");
  char* data = nullptr;
  // `data` points into the BIO's buffer, so the bytes are copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* c) {
  return to_pem([c](BIO* b) { return PEM_write_bio_X509(b, c) == 1; });
}

}  // namespace

test_pki make_test_pki() {
  const key_ptr ca_key = make_key();
  const cert_ptr ca = make_cert("packsync test CA", ca_key.get(), nullptr, ca_key.get(), true, 1);
  const key_ptr server_key = make_key();
  const cert_ptr server = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false, 2);
  // Same name and serial as the first CA but another key: the server's certificate seems to name
  // it as issuer, yet its signature does not verify against it.
  const key_ptr other_key = make_key();
  const cert_ptr other = make_cert("packsync test CA", other_key.get(), nullptr, other_key.get(), true, 1);

  test_pki pki;
  pki.ca_pem = cert_pem(ca.get());
  pki.server_cert_pem = cert_pem(server.get());
  // No cipher is given, so the key is written unencrypted.
  pki.server_key_pem = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  pki.other_ca_pem = cert_pem(other.get());
  return pki;
}

}  // namespace packsync::test
