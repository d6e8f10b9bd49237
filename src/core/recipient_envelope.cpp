/*
 * Wraps OpenSSL's CMS functions to seal a secret for a list of recipient certificates and to open
 * it again with one private key. load_recipient_certificate loads and vets each certificate once
 * and keeps the X509 in a shared_ptr, so a RecipientCertificate can be copied. seal_for_recipients
 * builds an AES-256-CBC EnvelopedData, adds every certificate as a recipient, then finalises it
 * and writes it as DER. open_envelope parses that DER and decrypts it with a PEM key. OpenSSL
 * objects live in unique_ptrs whose deleters call the matching free function, and failures become
 * exceptions carrying OpenSSL's last queued reason.
 */
#include "core/recipient_envelope.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace quarn::core {

namespace {

// The deleter is bound at compile time to an OpenSSL free function, so each pointer type needs no
// deleter object of its own.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

// OpenSSL's reason for the last failure, or "" (the error queue is emptied).
std::string openssl_reason() {
  std::string text;
  // ERR_get_error pops the oldest entry first, so the loop drains the queue and leaves text as the
  // newest entry. Draining keeps a stale entry from being reported for a later, unrelated failure.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    // ERR_error_string_n truncates to the buffer and null-terminates.
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;  // the last one is the closest to the call
  }
  return text;
}

BioPtr open_file(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path.string(), openssl_reason()));
  return bio;
}

CertPtr read_certificate(const std::filesystem::path& path) {
  BioPtr bio = open_file(path);
  // Only the first PEM certificate in the file is read.
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::invalid_argument(fmt::format("'{}' holds no PEM certificate", path.string()));
  return cert;
}

// What keeps `cert` from taking a key for its holder, or "".
std::string certificate_problem(X509* cert) {
  // X509_cmp_current_time returns -1 for a time not later than now, 1 for a later one and 0 on
  // error. An unparseable date therefore fails either check.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return "it is not valid yet";
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return "it has expired";
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "its public key cannot be read";
  const bool rsa = EVP_PKEY_is_a(key, "RSA"), ec = EVP_PKEY_is_a(key, "EC");
  if (!rsa && !ec) return "its key is neither RSA nor EC";
  // The bit count is the modulus length, e.g. a 2048-bit key passes and a 1024-bit one fails; EC
  // keys have no size limit here.
  if (rsa && EVP_PKEY_get_bits(key) < 2048) return "its RSA key has fewer than 2048 bits";
  const std::uint32_t usage = X509_get_key_usage(cert);
  // UINT32_MAX means the certificate has no key usage extension, and then any use is accepted.
  if (usage != UINT32_MAX) {
    if (rsa && (usage & KU_KEY_ENCIPHERMENT) == 0) return "its key usage does not allow key encipherment";
    if (ec && (usage & KU_KEY_AGREEMENT) == 0) return "its key usage does not allow key agreement";
  }
  return "";
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) throw std::runtime_error("X509_digest failed");
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex digits, high nibble first; e.g. 0x3c gives "3c", so SHA-256's
  // 32 bytes give 64 characters.
  for (unsigned i = 0; i < len; ++i) out += {HEX[md[i] >> 4], HEX[md[i] & 15]};
  return out;
}

std::string subject_line(X509* cert) {
  BioPtr mem(BIO_new(BIO_s_mem()));
  // The RFC 2253 flags print the subject on one line, in the reversed attribute order that RFC
  // writes.
  X509_NAME_print_ex(mem.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // A memory BIO's bytes are not null-terminated, so the returned length bounds the copy.
  const long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

RecipientCertificate load_recipient_certificate(const std::filesystem::path& pem) {
  CertPtr cert = read_certificate(pem);
  if (const std::string problem = certificate_problem(cert.get()); !problem.empty())
    throw std::invalid_argument(fmt::format("Recipient certificate '{}' cannot be used: {}", pem.string(), problem));
  // The X509 moves into a shared_ptr only after every check, so CertPtr frees a rejected
  // certificate.
  RecipientCertificate out{pem.string(), subject_line(cert.get()), fingerprint(cert.get()), nullptr};
  out.cert = std::shared_ptr<X509>(cert.release(), X509_free);
  return out;
}

std::string seal_for_recipients(std::string_view secret, const std::vector<RecipientCertificate>& recipients) {
  if (recipients.empty()) throw std::invalid_argument("An envelope needs at least one recipient");
  // CMS_PARTIAL returns an unfinished structure, so recipients can be added one by one before
  // CMS_final supplies the content. CMS_BINARY keeps the secret's bytes free of text line-ending
  // translation.
  constexpr unsigned FLAGS = CMS_BINARY | CMS_PARTIAL;
  CmsPtr cms(CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), FLAGS));
  if (!cms) throw std::runtime_error("CMS_encrypt failed: " + openssl_reason());
  for (const RecipientCertificate& r : recipients) {
    // CMS_KEY_PARAM leaves the recipient's key context open to parameter changes, which the RSA
    // branch uses to switch the padding to OAEP.
    CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), r.cert.get(), CMS_KEY_PARAM);
    if (ri == nullptr) throw std::runtime_error(fmt::format("Cannot add recipient '{}': {}", r.path, openssl_reason()));
    if (EVP_PKEY_is_a(X509_get0_pubkey(r.cert.get()), "RSA")) {
      EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
      if (pctx == nullptr || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) <= 0)
        throw std::runtime_error("Cannot choose RSA-OAEP: " + openssl_reason());
    }
  }
  BioPtr in(BIO_new_mem_buf(secret.data(), static_cast<int>(secret.size())));
  if (!in || CMS_final(cms.get(), in.get(), nullptr, FLAGS) != 1)
    throw std::runtime_error("Cannot seal the envelope: " + openssl_reason());
  BioPtr out(BIO_new(BIO_s_mem()));
  // Writes DER, the form that open_envelope's d2i_CMS_bio parses.
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
    throw std::runtime_error("Cannot write the envelope: " + openssl_reason());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string open_envelope(std::string_view envelope, const std::filesystem::path& key_pem,
                          const std::optional<std::filesystem::path>& cert_pem) {
  BioPtr in(BIO_new_mem_buf(envelope.data(), static_cast<int>(envelope.size())));
  CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
  // Only EnvelopedData is accepted, and this check runs before the key file is read.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
    throw std::runtime_error("The key file is no CMS EnvelopedData");
  BioPtr key_bio = open_file(key_pem);
  // The null callbacks let OpenSSL ask on the terminal for an encrypted key's pass phrase.
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error(fmt::format("'{}' holds no readable PEM private key", key_pem.string()));
  CertPtr cert;
  // With a certificate given, CMS_decrypt tries only the recipient entry that matches it.
  if (cert_pem) cert = read_certificate(*cert_pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  // Without a certificate every entry is tried, and a key that opens none is reported as
  // such (the countermeasure that would hand back a random key instead concerns servers
  // answering many requests, not this one reading its own file).
  const unsigned flags = CMS_BINARY | (cert ? 0u : static_cast<unsigned>(CMS_DEBUG_DECRYPT));
  if (CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), flags) != 1) {
    // Called only to empty the error queue; its text is discarded.
    openssl_reason();  // OpenSSL's own words here ("cms lib") say nothing more
    throw WrongKey(fmt::format("The private key '{}' does not open this package's envelope", key_pem.string()));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  std::string secret(data, static_cast<std::size_t>(n));
  // Wipes the BIO's buffer after the copy, so the plain secret is left only in the returned string
  // before BioPtr frees the BIO.
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return secret;
}

}  // namespace quarn::core
