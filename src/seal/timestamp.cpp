/*
 * Builds RFC 3161 requests for a SHA-256 digest, sends them to a TSA with libcurl, and checks both
 * fresh and stored replies. build_request serves two callers: make_timestamp_request, which keeps
 * the nonce for its caller, and request_timestamp, which checks the reply against the request
 * object itself. post bounds each transfer by a reply size cap, a timeout and the interrupt flag.
 * verify_timestamp checks a stored reply in stages (parse, status, imprint, then the signature
 * against a CA only when one is given). It returns at the first failing stage with what it has
 * learned so far, and to_dict writes only the non-empty fields.
 */
#include "seal/timestamp.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "seal/ossl.hpp"

namespace quarn::seal {

namespace {

// A reply is a token of a few kilobytes; far more is no reply.
constexpr std::size_t MAX_REPLY_BYTES = std::size_t{1} << 20;

// Writes two lower-case hex digits per byte, so the bytes 0x0a 0xff give "0aff"; imprints are
// compared in this form.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

ossl::TsReq build_request(const Sha256& digest, std::string* nonce_hex) {
  ossl::TsReq req(TS_REQ_new());
  // The TS setters below copy what they are given, so these parts stay owned here and are freed on
  // return.
  std::unique_ptr<TS_MSG_IMPRINT, ossl::Deleter<TS_MSG_IMPRINT_free>> imprint(TS_MSG_IMPRINT_new());
  std::unique_ptr<X509_ALGOR, ossl::Deleter<X509_ALGOR_free>> algo(X509_ALGOR_new());
  std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>> bn(BN_new());
  if (!req || !imprint || !algo || !bn) ossl::fail("Cannot allocate a timestamp request");
  // Sets the algorithm to SHA-256 with explicit NULL parameters.
  X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  // Draws 64 random bits with neither the top nor the bottom bit forced, so the nonce may be
  // shorter than 64 bits.
  if (BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) ossl::fail("Cannot draw a nonce");
  std::unique_ptr<ASN1_INTEGER, ossl::Deleter<ASN1_INTEGER_free>> nonce(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  // set_msg takes a non-const pointer, hence the const_cast, and 32 is the length of a Sha256.
  // certReq asks the TSA to put its certificate in the token, so a stored reply can later be
  // checked with only a CA file.
  if (!nonce || TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest.data()), 32) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(req.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1)
    ossl::fail("Cannot build the timestamp request");
  // BN_bn2hex writes upper-case hex, which is lower-cased here; a failed conversion leaves the
  // nonce empty.
  if (nonce_hex) {
    char* text = BN_bn2hex(bn.get());
    *nonce_hex = base::ascii_lower(text ? text : "");
    OPENSSL_free(text);
  }
  return req;
}

// With p null, i2d_TS_REQ allocates the buffer itself; the bytes are copied into the string and
// the buffer is freed.
std::string der_of(TS_REQ* req) {
  unsigned char* p = nullptr;
  const int n = i2d_TS_REQ(req, &p);
  if (n <= 0) ossl::fail("Cannot encode the timestamp request");
  std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
  OPENSSL_free(p);
  return out;
}

// Returns a null TsResp when the bytes are not a DER reply.
ossl::TsResp parse_reply(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return ossl::TsResp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
}

// The status of a reply as one line ("granted", or the failure with the TSA's own text).
std::optional<std::string> failure_status(TS_RESP* resp) {
  TS_STATUS_INFO* info = TS_RESP_get_status_info(resp);
  const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
  if (status == 0 || status == 1) return std::nullopt;  // granted, granted with modifications
  std::string text = fmt::format("the TSA refused the request (PKIStatus {})", status);
  // Each free-text note from the TSA is appended: status 2 with a note "bad alg" becomes "the TSA
  // refused the request (PKIStatus 2): bad alg".
  if (const STACK_OF(ASN1_UTF8STRING)* notes = TS_STATUS_INFO_get0_text(info)) {
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(notes); ++i) {
      const ASN1_UTF8STRING* s = sk_ASN1_UTF8STRING_value(notes, i);
      text += ": " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  return text;
}

// too_large separates an abort by the size cap from other transfer failures, which curl reports
// alike.
struct Transfer {
  std::string body;
  bool too_large = false;
};

// This is libcurl's write callback: each chunk is size * n bytes, and returning less than that
// makes curl abort the transfer. With 1,048,000 bytes already held, a 1,000-byte chunk would reach
// 1,049,000, over the 1,048,576 cap, so it is refused.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* u) {
  auto* t = static_cast<Transfer*>(u);
  if (t->body.size() + size * n > MAX_REPLY_BYTES) {
    t->too_large = true;
    return 0;
  }
  t->body.append(p, size * n);
  return size * n;
}

// A non-zero return aborts the transfer, so an interrupt request ends a pending TSA call at curl's
// next progress report.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return base::interrupt_requested() ? 1 : 0; }

using Curl = std::unique_ptr<CURL, ossl::Deleter<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, ossl::Deleter<curl_slist_free_all>>;

// The value goes to curl's variadic setopt unchanged, so numeric options need long arguments,
// hence the 1L and the casts below.
void set(CURL* c, CURLoption opt, auto value) {
  if (curl_easy_setopt(c, opt, value) != CURLE_OK) throw std::runtime_error("Cannot set up the TSA transfer");
}

// POSTs `body` and returns the reply body; throws on any transport failure or non-200 answer.
std::string post(const std::string& url, const std::string& body, std::chrono::seconds timeout) {
  static std::once_flag init;
  // curl_global_init must run once per process before any handle is made; call_once ensures this
  // even when threads race.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The scheme is checked before curl sees the URL, and CURLOPT_PROTOCOLS_STR below keeps curl to
  // the same two protocols.
  if (!base::starts_with(url, "http://") && !base::starts_with(url, "https://"))
    throw std::runtime_error("TSA URL must start with http:// or https://: " + url);
  Curl c(curl_easy_init());
  if (!c) throw std::runtime_error("Cannot start an HTTP transfer");
  CurlList headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
  // curl_slist_append returns the list's head, so ownership is released to the call and taken back
  // from its result.
  headers.reset(curl_slist_append(headers.release(), "Accept: application/timestamp-reply"));
  // CURLOPT_POSTFIELDS below points into body without copying, so body must live through
  // curl_easy_perform, which it does as a parameter. CURLOPT_NOPROGRESS 0 is needed for the
  // progress callback to run, and CURLOPT_NOSIGNAL keeps the timeout from relying on signals.
  Transfer t;
  set(c.get(), CURLOPT_URL, url.c_str());
  set(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  set(c.get(), CURLOPT_NOSIGNAL, 1L);
  set(c.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  set(c.get(), CURLOPT_HTTPHEADER, headers.get());
  set(c.get(), CURLOPT_POSTFIELDS, body.data());
  set(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(c.get(), CURLOPT_WRITEFUNCTION, collect);
  set(c.get(), CURLOPT_WRITEDATA, &t);
  set(c.get(), CURLOPT_NOPROGRESS, 0L);
  set(c.get(), CURLOPT_XFERINFOFUNCTION, progress);
  const CURLcode rc = curl_easy_perform(c.get());
  // The interrupt is handled before the curl result, so a transfer aborted by progress is not
  // reported as a transport failure.
  base::check_interrupt();
  // This is checked before rc, since the cap's abort also ends perform with an error code.
  if (t.too_large) throw std::runtime_error("the TSA's answer is larger than any timestamp reply");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw std::runtime_error(fmt::format("the TSA did not answer within {} seconds", timeout.count()));
  if (rc != CURLE_OK) throw std::runtime_error(std::string("cannot reach the TSA: ") + curl_easy_strerror(rc));
  long code = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  // Only 200 is accepted; any other code, other 2xx codes included, is an error.
  if (code != 200) throw std::runtime_error(fmt::format("the TSA answered HTTP {}", code));
  return std::move(t.body);
}

// Directory names are printed in RFC 2253 form, like the subjects shown elsewhere; other name
// kinds are printed as GENERAL_NAME_print writes them.
std::string general_name(const GENERAL_NAME* name) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (name->type == GEN_DIRNAME)
    X509_NAME_print_ex(out.get(), name->d.directoryName, 0, XN_FLAG_RFC2253);
  else
    GENERAL_NAME_print(out.get(), const_cast<GENERAL_NAME*>(name));
  return ossl::contents(out.get());
}

// Frees only the stack, because PKCS7_get0_signers fills it with certificates the token still
// owns.
void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }

std::string tsa_name(TS_RESP* resp, TS_TST_INFO* info) {
  // The token's TSA name field comes first; the first signer certificate's subject stands in when
  // that field is absent.
  if (const GENERAL_NAME* name = TS_TST_INFO_get_tsa(info)) return general_name(name);
  PKCS7* token = TS_RESP_get_token(resp);
  std::unique_ptr<STACK_OF(X509), ossl::Deleter<free_stack>> signers(PKCS7_get0_signers(token, nullptr, 0));
  // Looking up signers can leave errors queued, for instance when the token carries no
  // certificate; clearing them keeps them out of later error text.
  ERR_clear_error();
  if (signers && sk_X509_num(signers.get()) > 0) return ossl::subject(sk_X509_value(signers.get(), 0));
  return "";
}

// "YYYY-MM-DDTHH:MM:SSZ" (fractions of a second, when the TSA gives them, dropped).
std::string utc_text(const ASN1_GENERALIZEDTIME* t) {
  std::tm tm{};
  // A failed conversion gives an empty time, which to_dict leaves out.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  // tm counts years from 1900 and months from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

TimestampRequest make_timestamp_request(const Sha256& digest) {
  TimestampRequest out;
  // The nonce is kept for the caller; the request object is dropped once encoded.
  ossl::TsReq req = build_request(digest, &out.nonce_hex);
  out.der = der_of(req.get());
  return out;
}

std::string request_timestamp(const std::string& url, const Sha256& digest, std::chrono::seconds timeout) {
  // The nonce is not kept here, because the check below reads it from req itself.
  ossl::TsReq req = build_request(digest, nullptr);
  std::string reply = post(url, der_of(req.get()), timeout);
  ossl::TsResp resp = parse_reply(reply);
  if (!resp) throw std::runtime_error("the TSA's answer is not a timestamp reply");
  if (auto failure = failure_status(resp.get())) throw std::runtime_error(*failure);
  // Version, imprint and nonce as asked; the signature is checked by whoever trusts the TSA.
  ossl::TsVerify ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  // The queue is cleared so the message from ossl::fail carries only this check's errors.
  ERR_clear_error();
  if (!ctx || TS_RESP_verify_response(ctx.get(), resp.get()) != 1)
    ossl::fail("the TSA's token does not answer this request");
  // The reply is returned byte for byte as the TSA sent it, not re-encoded.
  return reply;
}

TimestampCheck verify_timestamp(std::string_view der, const Sha256& digest, const std::optional<std::string>& tsa_ca_file) {
  ossl::TsResp resp = parse_reply(der);
  // The fields are, in order: status, time, tsa_name, imprint_hex and detail.
  if (!resp) return {"unreadable", "", "", "", "not a DER timestamp reply"};
  if (auto failure = failure_status(resp.get())) return {"failed", "", "", "", *failure};
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  // A granted reply can still lack a token.
  if (!info) return {"unreadable", "", "", "", "the reply holds no token"};
  TimestampCheck out{"untrusted"};
  // Time and name are filled before the imprint test, so a mismatch report still shows them.
  out.time = utc_text(TS_TST_INFO_get_time(info));
  out.tsa_name = tsa_name(resp.get(), info);
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
  out.imprint_hex = hex(ASN1_STRING_get0_data(msg), static_cast<std::size_t>(ASN1_STRING_length(msg)));
  const int nid = OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  // Both the algorithm and the bytes must match; comparing the hex texts also rejects an imprint
  // of another length.
  if (nid != NID_sha256 || out.imprint_hex != hex(digest.data(), digest.size())) {
    out.status = "mismatch";
    out.detail = "the token is for another hash (" + out.imprint_hex + ")";
    return out;
  }
  if (!tsa_ca_file) {
    out.detail = "no --tsa-ca-file given; the TSA's signature is not checked against a trusted CA";
    return out;
  }
  // This is a fresh context, not one built from a request: the stored reply has no request beside
  // it, so its nonce is not checked.
  ossl::TsVerify ctx(TS_VERIFY_CTX_new());
  ossl::Store store = ossl::trust_store(*tsa_ca_file);
  // The imprint is copied because the context frees what it holds.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(digest.data(), digest.size()));
  if (!ctx || !copy) ossl::fail("Cannot set up the timestamp check");
  // Version, signature and imprint are checked; the TSA name is not.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
  TS_VERIFY_CTX_set_imprint(ctx.get(), copy, static_cast<long>(digest.size()));  // the context owns both
  // release hands the store to the context, which frees it along with itself.
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());
  ERR_clear_error();
  if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) {
    out.status = "invalid_signature";
    out.detail = "the token's signature or TSA certificate does not verify against " + *tsa_ca_file + ": " +
                 ossl::errors();
    return out;
  }
  out.status = "valid";
  return out;
}

base::Json TimestampCheck::to_dict() const {
  // ok is true only for valid, and each text field appears only when it is non-empty.
  base::Json j{{"status", status}, {"ok", ok()}};
  if (!time.empty()) j["time"] = time;
  if (!tsa_name.empty()) j["tsa"] = tsa_name;
  if (!imprint_hex.empty()) j["imprint_sha256"] = imprint_hex;
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

}  // namespace quarn::seal
