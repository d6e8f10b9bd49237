#pragma once
// A package's password sealed for its recipients: a CMS EnvelopedData (DER) whose content,
// the password, is encrypted with AES-256-CBC under a key wrapped for each recipient's
// certificate (RSA-OAEP for RSA keys, ECDH for EC keys), so that
// `openssl cms -decrypt -inform DER -in X.key.p7m -recip cert.pem -inkey key.pem` prints it.
// Certificates are checked before anything is sealed for them.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace quarn::core {

// The private key given does not open the envelope.
class WrongKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecipientCertificate {
  std::string path;
  std::string subject;             // one line, RFC 2253
  std::string sha256_fingerprint;  // 64 lower-case hex digits of the DER certificate
  std::shared_ptr<x509_st> cert;
};

// Loads a PEM certificate for a recipient and checks it: within its validity period, an RSA
// (2048 bits or more) or EC public key, and, where it says how its key may be used, allowed to
// take a key (key encipherment for RSA, key agreement for EC). Throws std::invalid_argument
// naming the file and what is wrong.
RecipientCertificate load_recipient_certificate(const std::filesystem::path& pem);

// The envelope holding `secret` for every one of `recipients` (at least one).
std::string seal_for_recipients(std::string_view secret, const std::vector<RecipientCertificate>& recipients);

// The secret in `envelope` (DER), opened with the PEM private key `key_pem` (asking for its
// pass phrase on the terminal when it is encrypted) and, when given, the recipient's
// certificate `cert_pem`, which picks that recipient's entry. Throws WrongKey when the key opens
// no entry, std::runtime_error when a file cannot be read or is no envelope.
std::string open_envelope(std::string_view envelope, const std::filesystem::path& key_pem,
                          const std::optional<std::filesystem::path>& cert_pem);

}  // namespace quarn::core
