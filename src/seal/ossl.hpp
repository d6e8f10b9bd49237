#pragma once
// Owning handles for the OpenSSL objects the seal units use, and OpenSSL's error queue as
// text. Internal to seal/.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace quarn::seal::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using TsReq = std::unique_ptr<TS_REQ, Deleter<TS_REQ_free>>;
using TsResp = std::unique_ptr<TS_RESP, Deleter<TS_RESP_free>>;
using TsVerify = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX_free>>;

inline void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using Certs = std::unique_ptr<STACK_OF(X509), Deleter<free_certs>>;

// Drains OpenSSL's error queue into one line ("" when it is empty).
std::string errors();
// `what`, then ": " and the queued errors when there are any.
[[noreturn]] void fail(const std::string& what);

// A read-only memory BIO over `data` (which must outlive it).
Bio memory(std::string_view data);
// The whole file; throws std::runtime_error naming the path.
Bio file(const std::string& path);
// Everything written to a memory BIO.
std::string contents(BIO* bio);

// "CN=...,O=..." (RFC 2253 order) and the SHA-256 fingerprint as colon-separated upper-case hex.
std::string subject(const X509* cert);
std::string issuer(const X509* cert);
std::string fingerprint(const X509* cert);
// Every certificate of a PEM file, in order; throws when there is none.
Certs read_certs(const std::string& path);
// A store trusting every certificate of a PEM file.
Store trust_store(const std::string& ca_file);

}  // namespace quarn::seal::ossl
