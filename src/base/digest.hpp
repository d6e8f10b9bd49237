#pragma once
// One message digest (MD5 or SHA-256) fed piece by piece, over OpenSSL's EVP interface.
#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace quarn::base {

enum class DigestAlgorithm { Md5, Sha256 };

class Digest {
 public:
  // Throws std::runtime_error when OpenSSL cannot provide the algorithm.
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(const void* data, std::size_t n);
  // The digest of everything fed, as lower-case hex; the digest is finished by it.
  std::string hex();
  // The same as bytes, written to `out` (room for 64 bytes); returns how many.
  std::size_t finish(unsigned char* out);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> _ctx;
};

}  // namespace quarn::base
