/*
 * Wraps the OpenSSL calls the seal code uses: the error queue is turned into exception text, data
 * is put into memory BIOs, certificate names and SHA-256 fingerprints are printed, and PEM bundles
 * are read into a certificate stack or a trust store. Each failure goes through fail, which drains
 * the queue, so errors from one failure do not show up in the next message.
 */
#include "seal/ossl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <stdexcept>

#include "base/fs_util.hpp"

namespace quarn::seal::ossl {

std::string errors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  // ERR_get_error_all pops one code per call and returns 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    // The extra text is added only when OpenSSL flags it as a string and it is not empty.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') out += std::string(" (") + data + ")";
  }
  return out;
}

void fail(const std::string& what) {
  const std::string queued = errors();
  throw std::runtime_error(queued.empty() ? what : what + ": " + queued);
}

Bio memory(std::string_view data) {
  Bio b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!b) fail("Cannot allocate a memory buffer");
  return b;
}

Bio file(const std::string& path) {
  // Read through our own reader so that a missing file is told as the rest of the program tells it.
  const std::string data = base::read_file(path);
  // The bytes are copied into a writable memory BIO, which holds them, unlike memory().
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || BIO_write(b.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
    fail("Cannot buffer " + path);
  return b;
}

std::string contents(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // An empty BIO, or a negative count, gives "".
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

namespace {
std::string name_text(const X509_NAME* name) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) fail("Cannot print a certificate name");
  return contents(out.get());
}
}  // namespace

std::string subject(const X509* cert) { return name_text(X509_get_subject_name(cert)); }
std::string issuer(const X509* cert) { return name_text(X509_get_issuer_name(cert)); }

std::string fingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) fail("Cannot take a certificate's fingerprint");
  std::string out;
  // Each byte becomes two upper-case hex digits with ":" between bytes, e.g. 0xAB, 0x01 gives
  // "AB:01".
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

Certs read_certs(const std::string& path) {
  Bio in = file(path);
  Certs certs(sk_X509_new_null());
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), c);
  // The loop also stops at a malformed certificate, keeping the ones read before it.
  ERR_clear_error();  // the end of the file reads as an error
  if (sk_X509_num(certs.get()) == 0) throw std::runtime_error("No PEM certificate in " + path);
  return certs;
}

Store trust_store(const std::string& ca_file) {
  Certs certs = read_certs(ca_file);
  Store store(X509_STORE_new());
  if (!store) fail("Cannot create a certificate store");
  for (int i = 0; i < sk_X509_num(certs.get()); ++i)
    if (X509_STORE_add_cert(store.get(), sk_X509_value(certs.get(), i)) != 1) fail("Cannot trust " + ca_file);
  return store;
}

}  // namespace quarn::seal::ossl
