/*
 * Loads a PEM signing key, its certificate and any chain into a Signer, makes detached DER CMS
 * signatures with it, and checks such signatures. Signer::load checks the certificate's validity
 * window before it reads the key, so an expired certificate fails before any passphrase is asked.
 * It then confirms that the key matches the certificate and gathers the chain. sign_detached
 * builds the signature in stages: start, add the signer, then final. verify_signature checks the
 * content first and trust second, and reports the furthest stage reached as a SignatureCheck
 * status, which to_dict turns into JSON.
 */
#include "seal/signature.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <stdexcept>

#include "seal/ossl.hpp"

namespace quarn::seal {

// Owns the OpenSSL objects through the ossl wrappers; the header only forward-declares it, so
// OpenSSL types stay out of the header.
struct Signer::Impl {
  ossl::Key key;
  ossl::Cert cert;
  // Extra certificates placed in every signature: those after the first in the certificate file,
  // then those of the chain file.
  ossl::Certs chain;
};

namespace {

// Carries the passphrase source through OpenSSL's void* callback argument and records whether
// OpenSSL asked at all, which read_key uses to pick its message.
struct PassRequest {
  const std::function<std::string()>* source;
  bool asked = false;
};

// OpenSSL asks for the passphrase only when the key is encrypted.
int pass_callback(char* buf, int size, int, void* u) {
  auto* req = static_cast<PassRequest*>(u);
  req->asked = true;
  // Returning -1 tells OpenSSL that no passphrase is available, here when no source was given or
  // the std::function is empty.
  if (req->source == nullptr || !*req->source) return -1;
  std::string pass = (*req->source)();
  // A passphrase that does not fit OpenSSL's buffer is refused rather than cut short.
  if (pass.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pass.data(), pass.size());
  // Wipes the local copy once OpenSSL's buffer holds it.
  OPENSSL_cleanse(pass.data(), pass.size());
  return static_cast<int>(pass.size());
}

ossl::Key read_key(const std::string& path, const std::function<std::string()>& passphrase) {
  ossl::Bio in = ossl::file(path);
  PassRequest req{&passphrase};
  ossl::Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, pass_callback, &req));
  // A failed read after the callback ran points at the passphrase; a failure without it means the
  // file is not a readable PEM key.
  if (!key)
    ossl::fail(req.asked ? "Cannot unlock the signing key " + path + " (wrong passphrase?)"
                         : "Cannot read a PEM private key from " + path);
  return key;
}

std::string time_text(const ASN1_TIME* t) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(out.get(), t);
  return ossl::contents(out.get());
}

SignerFacts facts_of(const X509* cert) {
  return {ossl::subject(cert), ossl::issuer(cert), ossl::fingerprint(cert), time_text(X509_get0_notAfter(cert))};
}

// X509_cmp_current_time is negative for a time before now and positive for one after, so the first
// test catches an end of validity already past and the second a start still ahead.
void check_validity(const X509* cert, const std::string& path) {
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
    throw std::runtime_error("The signing certificate " + path + " expired on " +
                             time_text(X509_get0_notAfter(cert)));
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
    throw std::runtime_error("The signing certificate " + path + " is not valid before " +
                             time_text(X509_get0_notBefore(cert)));
}

// The certificate of the first signer, from those the signature carries.
ossl::Cert signer_cert(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  // CMS_get1_certs returns a new stack that certs owns and releases on return.
  ossl::Certs certs(CMS_get1_certs(cms));
  // No signer infos, no embedded certificates or an empty signer list give a null Cert, which
  // leaves SignatureCheck::signer empty.
  if (!infos || !certs || sk_CMS_SignerInfo_num(infos) == 0) return nullptr;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    X509* c = sk_X509_value(certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(si, c) == 0) {
      // Takes a reference of its own for the returned Cert, since the stack it comes from is
      // released on return.
      X509_up_ref(c);
      return ossl::Cert(c);
    }
  }
  return nullptr;
}

// The detached content is fed as a memory BIO. Clearing the error queue first makes ossl::errors()
// afterwards report only this call, and CMS_BINARY keeps line endings untranslated, so the bytes
// compared are those that were signed.
bool cms_verify(CMS_ContentInfo* cms, X509_STORE* store, std::string_view content, unsigned flags) {
  ossl::Bio data = ossl::memory(content);
  ERR_clear_error();
  return CMS_verify(cms, nullptr, store, data.get(), nullptr, flags | CMS_BINARY) == 1;
}

}  // namespace

// _facts is read from the certificate through _impl; this works because _impl is declared before
// _facts and so is initialised first.
Signer::Signer(std::unique_ptr<Impl> impl) : _impl(std::move(impl)), _facts(facts_of(_impl->cert.get())) {}
Signer::~Signer() = default;

std::shared_ptr<const Signer> Signer::load(const std::string& key_file, const std::string& cert_file,
                                           const std::optional<std::string>& chain_file,
                                           const std::function<std::string()>& passphrase) {
  auto impl = std::make_unique<Impl>();
  ossl::Certs certs = ossl::read_certs(cert_file);
  // The first certificate is the signer's; it is duplicated because certs is freed when load
  // returns.
  impl->cert.reset(X509_dup(sk_X509_value(certs.get(), 0)));
  check_validity(impl->cert.get(), cert_file);
  impl->key = read_key(key_file, passphrase);
  // Only a return of 1 means that the key's public half matches the certificate.
  if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1)
    ossl::fail("The signing key " + key_file + " does not belong to the certificate " + cert_file);
  // An empty stack is made even without extra certificates, so sign_detached always has one to
  // pass.
  impl->chain.reset(sk_X509_new_null());
  // Certificates after the first in the certificate file count as chain too.
  for (int i = 1; i < sk_X509_num(certs.get()); ++i) sk_X509_push(impl->chain.get(), X509_dup(sk_X509_value(certs.get(), i)));
  if (chain_file) {
    ossl::Certs chain = ossl::read_certs(*chain_file);
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) sk_X509_push(impl->chain.get(), X509_dup(sk_X509_value(chain.get(), i)));
  }
  // Plain new is used because the constructor is private and out of reach of std::make_shared.
  return std::shared_ptr<const Signer>(new Signer(std::move(impl)));
}

std::string Signer::sign_detached(std::string_view content) const {
  // CMS_DETACHED leaves the content out of the signature and CMS_BINARY stops line-ending
  // conversion. CMS_PARTIAL makes CMS_sign return an unfinished structure, so the signer with
  // SHA-256 can be added before CMS_final reads the content and signs.
  constexpr unsigned FLAGS = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  ERR_clear_error();
  // No key is given here; the chain passed is embedded in the signature.
  ossl::Cms cms(CMS_sign(nullptr, nullptr, _impl->chain.get(), nullptr, FLAGS));
  if (!cms) ossl::fail("Cannot start the CMS signature");
  if (!CMS_add1_signer(cms.get(), _impl->cert.get(), _impl->key.get(), EVP_sha256(), FLAGS))
    ossl::fail("Cannot add the signer");
  ossl::Bio data = ossl::memory(content);
  if (CMS_final(cms.get(), data.get(), nullptr, FLAGS) != 1) ossl::fail("Cannot sign");
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) ossl::fail("Cannot encode the signature");
  return ossl::contents(out.get());
}

SignatureCheck verify_signature(std::string_view der, std::string_view content,
                                const std::optional<std::string>& ca_file) {
  ossl::Bio in = ossl::memory(der);
  ossl::Cms cms(d2i_CMS_bio(in.get(), nullptr));
  // Other CMS content types, such as enveloped data, are reported as unreadable too.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return {"unreadable", std::nullopt, "not a DER CMS signed-data file: " + ossl::errors()};
  SignatureCheck out{"untrusted", std::nullopt};
  // Signer facts are filled before any check, so even a mismatch or untrusted report names the
  // signer the signature claims.
  if (ossl::Cert c = signer_cert(cms.get())) out.signer = facts_of(c.get());
  // First the signature over the content alone, then (with a CA) the signer's chain, so that
  // a changed sidecar and an untrusted signer are told apart.
  if (!cms_verify(cms.get(), nullptr, content, CMS_NO_SIGNER_CERT_VERIFY)) {
    out.status = "mismatch";
    out.detail = "the signature is not over this sidecar: " + ossl::errors();
    return out;
  }
  // Without a CA file the status stays untrusted, with a detail that says why.
  if (!ca_file) {
    out.detail = "no --ca-file given; the signer is not checked against a trusted CA";
    return out;
  }
  ossl::Store store = ossl::trust_store(*ca_file);
  // Flags 0 now verify the signer's certificate chain against the store as well as the signature.
  if (!cms_verify(cms.get(), store.get(), content, 0)) {
    out.status = "invalid_chain";
    out.detail = "the signer is not trusted by " + *ca_file + ": " + ossl::errors();
    return out;
  }
  out.status = "valid";
  return out;
}

base::Json SignatureCheck::to_dict() const {
  // ok is derived from status, so it is true only for valid; the signer fields appear only when
  // the signer certificate was found, and detail only when it is non-empty.
  base::Json j{{"status", status}, {"ok", ok()}};
  if (signer) {
    j["signer_subject"] = signer->subject;
    j["signer_issuer"] = signer->issuer;
    j["signer_fingerprint_sha256"] = signer->fingerprint;
    j["signer_not_after"] = signer->not_after;
  }
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

}  // namespace quarn::seal
