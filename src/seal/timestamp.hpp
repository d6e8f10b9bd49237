#pragma once
// RFC 3161 time-stamping: a request holding only the SHA-256 of one file (with a nonce and
// a request for the TSA's certificate), sent over HTTP or HTTPS with libcurl; the reply
// stored whole as the ".tsr" beside the package and checked later by `quarn verify` or
// `openssl ts -verify -in X.tsr -data FILE -CAfile tsa-ca.pem`.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace quarn::seal {

using Sha256 = std::array<unsigned char, 32>;

struct TimestampRequest {
  std::string der;
  std::string nonce_hex;
};

// A DER request for `digest` with a fresh random 64-bit nonce and certReq set.
TimestampRequest make_timestamp_request(const Sha256& digest);

// Sends the request and checks the reply: granted, for this imprint and this nonce. Returns
// the reply's DER. Throws std::runtime_error with a clear reason when the TSA cannot be
// reached, does not answer within `timeout`, answers with a failure status or a token for
// another hash. Only http:// and https:// URLs are accepted; HTTPS peers are verified.
std::string request_timestamp(const std::string& url, const Sha256& digest,
                              std::chrono::seconds timeout = std::chrono::seconds(30));

// What checking a stored reply found. `status`: "valid" (granted, the imprint is the
// file's SHA-256 and the TSA chains to the given CA), "untrusted" (the imprint matches; no
// TSA CA was given), "invalid_signature" (imprint matches but the token's signature or TSA
// certificate does not verify against the CA), "mismatch" (a token for another hash),
// "failed" (a reply with a failure status), "unreadable".
struct TimestampCheck {
  std::string status;
  std::string time = "";      // genTime, as YYYY-MM-DDTHH:MM:SSZ
  std::string tsa_name = "";  // the TSA's name in the token, or its certificate's subject
  std::string imprint_hex = "";
  std::string detail = "";

  bool ok() const { return status == "valid"; }
  base::Json to_dict() const;
};

// Checks reply `der` against the SHA-256 of the stamped file.
TimestampCheck verify_timestamp(std::string_view der, const Sha256& digest, const std::optional<std::string>& tsa_ca_file);

}  // namespace quarn::seal
