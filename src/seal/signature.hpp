#pragma once
// The package's signed seal: a detached CMS signature (DER, SHA-256, signer certificate and
// any chain included) of the sidecar file. The sidecar's hash binds the ZIP, so one small
// signature covers the whole package. `openssl cms -verify -binary -inform DER -in X.p7s
// -content X.sha256 -CAfile ca.pem` accepts what sign_detached makes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace quarn::seal {

struct SignerFacts {
  std::string subject;      // RFC 2253 form
  std::string issuer;
  std::string fingerprint;  // SHA-256 of the certificate, colon-separated upper-case hex
  std::string not_after;    // the certificate's end of validity, as OpenSSL prints it
};

// A signing key with its certificate and chain, loaded and checked once before a run.
class Signer {
 public:
  // Reads the PEM key, certificate and optional chain. `passphrase` is asked only when the
  // key is encrypted. Throws std::runtime_error when a file cannot be read, the passphrase
  // is wrong, the key does not belong to the certificate, or the certificate is not valid
  // now (expired or not yet valid).
  static std::shared_ptr<const Signer> load(const std::string& key_file, const std::string& cert_file,
                                            const std::optional<std::string>& chain_file,
                                            const std::function<std::string()>& passphrase);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const SignerFacts& facts() const { return _facts; }
  // The DER signature of `content`.
  std::string sign_detached(std::string_view content) const;

 private:
  struct Impl;
  explicit Signer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
  SignerFacts _facts;
};

// What verifying a signature found. `status`: "valid" (signature matches and the signer
// chains to the given CA), "untrusted" (signature matches; no CA was given), "invalid_chain"
// (signature matches but the signer does not chain to the CA, is expired, or is not for
// signing), "mismatch" (the signature is not over this content: a changed sidecar or the
// signature of another file), "unreadable" (no CMS signature).
struct SignatureCheck {
  std::string status;
  std::optional<SignerFacts> signer;
  std::string detail = "";

  bool ok() const { return status == "valid"; }
  base::Json to_dict() const;
};

SignatureCheck verify_signature(std::string_view der, std::string_view content,
                                const std::optional<std::string>& ca_file);

}  // namespace quarn::seal
