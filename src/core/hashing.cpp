#include "core/hashing.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"

namespace quarn::core {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex failed");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t n) {
  if (EVP_DigestUpdate(ctx, data, n) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = HEX[md[i] >> 4];
    out[2 * i + 1] = HEX[md[i] & 0x0f];
  }
  return out;
}

// Feeds the file, block by block, to every context in `ctxs`.
void digest_file(const std::filesystem::path& path, std::initializer_list<EVP_MD_CTX*> ctxs) {
  base::UniqueFd fd = base::open_read(path);
  std::vector<unsigned char> buf(BUFFER_SIZE);
  while (true) {
    base::check_interrupt();
    std::size_t n = base::read_some(fd.get(), buf.data(), buf.size(), path);
    if (n == 0) break;
    for (EVP_MD_CTX* c : ctxs) update(c, buf.data(), n);
  }
}

}  // namespace

Hashes compute_hashes(const std::filesystem::path& path) {
  try {
    MdCtx md5 = new_digest(EVP_md5());
    MdCtx sha = new_digest(EVP_sha256());
    digest_file(path, {md5.get(), sha.get()});
    return Hashes{finish_hex(md5.get()), finish_hex(sha.get())};
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    std::string err = std::string("ERROR: ") + e.what();
    return Hashes{err, err};
  }
}

std::string compute_package_hash(const std::filesystem::path& path) {
  MdCtx sha = new_digest(EVP_sha256());
  digest_file(path, {sha.get()});
  return finish_hex(sha.get());
}

}  // namespace quarn::core
