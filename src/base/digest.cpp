/*
 * Wraps an OpenSSL EVP digest context. The constructor creates the context and initialises it with
 * a cached algorithm, update feeds it bytes, and finish or hex completes it. Every OpenSSL failure
 * becomes std::runtime_error. The context is owned by _ctx, freed through Free with
 * EVP_MD_CTX_free, and passed on by the defaulted moves.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/hex.hpp"

namespace quarn::base {

namespace {

// The algorithms, looked up once: EVP_md5() and EVP_sha256() make OpenSSL fetch the
// implementation again at every initialisation, which costs more than a small file's hash.
const EVP_MD* algorithm_md(DigestAlgorithm algorithm) {
  // Function-local statics are fetched once, on the first call, with thread-safe initialisation. A
  // fetch that fails stays nullptr and is never retried, so every later call for that algorithm
  // throws.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algorithm == DigestAlgorithm::Md5 ? md5 : sha256;
  if (md == nullptr)
    throw std::runtime_error(algorithm == DigestAlgorithm::Md5 ? "MD5 is not available" : "SHA-256 is not available");
  return md;
}

}  // namespace

void Digest::Free::operator()(evp_md_ctx_st* c) const noexcept { EVP_MD_CTX_free(c); }

// If initialisation throws, the already constructed _ctx member is destroyed and frees the
// context.
Digest::Digest(DigestAlgorithm algorithm) : _ctx(EVP_MD_CTX_new()) {
  if (!_ctx) throw std::runtime_error("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(_ctx.get(), algorithm_md(algorithm), nullptr) != 1)
    throw std::runtime_error("EVP_DigestInit_ex failed");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(_ctx.get(), data, n) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
}

// out needs EVP_MAX_MD_SIZE bytes; len comes out as 16 for MD5 and 32 for SHA-256.
std::size_t Digest::finish(unsigned char* out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(_ctx.get(), out, &len) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
  return len;
}

// Uses a stack buffer of the largest digest size, so a SHA-256 digest becomes 64 hex digits.
std::string Digest::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  const std::size_t len = finish(md);
  return to_hex(md, len);
}

}  // namespace quarn::base
