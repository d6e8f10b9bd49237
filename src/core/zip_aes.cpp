/*
 * Implements ZIP AES entry encryption with OpenSSL. A per-entry salt and the password go through
 * PBKDF2-HMAC-SHA1 to give an AES key, an HMAC key and a two-byte verifier. An AesEntryCipher
 * built from those keys XORs data with a key stream of little-endian counter blocks run through
 * AES-256-ECB, and feeds HMAC-SHA1 as it goes. Calls run in this order: derive_aes_keys, then the
 * constructor, then any number of encrypt or decrypt calls, then finish once. Password checks,
 * random passwords and a constant-time comparison of codes round it out.
 */
#include "core/zip_aes.hpp"

// PBKDF2 below runs on SHA-1 states copied from the padded key, which OpenSSL 3 offers only
// through its low-level (deprecated) SHA-1 functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quarn::core {

namespace {

constexpr int PBKDF2_ITERATIONS = 1000;
constexpr std::size_t BLOCK = 16;
// Key stream made per call to the block cipher: enough counter blocks that AES-NI runs
// pipelined, few enough to stay in the first-level cache.
constexpr std::size_t STREAM_BLOCKS = 1024;

// Every OpenSSL failure in this file becomes this exception; no error code is returned.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("AES encryption: ") + what + " failed"); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct MacAlgFree {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};

}  // namespace

// Wipes both keys when an AesEntryKeys object goes away; the verifier is not wiped.
AesEntryKeys::~AesEntryKeys() {
  OPENSSL_cleanse(aes_key.data(), aes_key.size());
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
}

AesSalt random_aes_salt() {
  AesSalt salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) fail("RAND_bytes");
  return salt;
}

namespace {

// PBKDF2-HMAC-SHA1 with the inner and outer HMAC states made once from the key: each of the
// 4,000 HMACs of an entry's 66 bytes is then two SHA-1 blocks and no more. OpenSSL's own
// PKCS5_PBKDF2_HMAC costs twice as much per entry, which shows in packages of many small files.
void pbkdf2_hmac_sha1(std::string_view password, const AesSalt& salt, unsigned char* out, std::size_t len) {
  // The HMAC key block: a password longer than 64 bytes is replaced by its 20-byte SHA-1, and a
  // shorter one is zero-padded by the initializer. For example, a 12-byte password is followed by
  // 52 zeros.
  unsigned char key[SHA_CBLOCK] = {};
  if (password.size() > SHA_CBLOCK) SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  else std::memcpy(key, password.data(), password.size());
  SHA_CTX inner_pad, outer_pad;
  unsigned char pad[SHA_CBLOCK];
  // The inner and outer states each absorb one padded key block here. Every HMAC below copies them
  // instead of rehashing the key.
  for (std::size_t k = 0; k < SHA_CBLOCK; ++k) pad[k] = key[k] ^ 0x36;
  SHA1_Init(&inner_pad);
  SHA1_Update(&inner_pad, pad, SHA_CBLOCK);
  for (std::size_t k = 0; k < SHA_CBLOCK; ++k) pad[k] = key[k] ^ 0x5c;
  SHA1_Init(&outer_pad);
  SHA1_Update(&outer_pad, pad, SHA_CBLOCK);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  // ctx is taken by value, so finishing it leaves the caller's copy and inner_pad untouched.
  auto hmac = [&](SHA_CTX ctx, unsigned char* digest) {  // ctx: the inner state with the message in
    unsigned char inner[SHA_DIGEST_LENGTH];
    SHA1_Final(inner, &ctx);
    SHA_CTX outer = outer_pad;
    SHA1_Update(&outer, inner, sizeof inner);
    SHA1_Final(digest, &outer);
  };
  // PBKDF2 output blocks are numbered from 1 with a big-endian index. For 66 bytes, blocks 1 to 3
  // give 20 bytes each and block 4 gives the last 6, because n is min(6, 20).
  for (std::uint32_t block = 1; len > 0; ++block) {
    const unsigned char index[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    SHA_CTX ctx = inner_pad;
    SHA1_Update(&ctx, salt.data(), salt.size());
    SHA1_Update(&ctx, index, sizeof index);
    unsigned char u[SHA_DIGEST_LENGTH], t[SHA_DIGEST_LENGTH];
    hmac(ctx, u);
    std::memcpy(t, u, sizeof t);
    // U1 is already in t; the loop adds the other 999 U values by XOR, each the HMAC of the one
    // before.
    for (int i = 1; i < PBKDF2_ITERATIONS; ++i) {
      ctx = inner_pad;
      SHA1_Update(&ctx, u, sizeof u);
      hmac(ctx, u);
      for (std::size_t k = 0; k < sizeof t; ++k) t[k] ^= u[k];
    }
    const std::size_t n = std::min(len, sizeof t);
    std::memcpy(out, t, n);
    out += n;
    len -= n;
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
  }
  OPENSSL_cleanse(&inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(&outer_pad, sizeof outer_pad);
}

}  // namespace

AesEntryKeys derive_aes_keys(std::string_view password, const AesSalt& salt) {
  // Bytes 0–31 become the AES key, 32–63 the HMAC key, and 64–65 the verifier.
  std::array<unsigned char, 66> out{};
  pbkdf2_hmac_sha1(password, salt, out.data(), out.size());
  AesEntryKeys keys;
  std::memcpy(keys.aes_key.data(), out.data(), 32);
  std::memcpy(keys.mac_key.data(), out.data() + 32, 32);
  std::memcpy(keys.verifier.data(), out.data() + 64, 2);
  OPENSSL_cleanse(out.data(), out.size());
  return keys;
}

struct AesEntryCipher::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac;
  std::uint64_t counter = 1;  // the next counter block's value (its upper 64 bits stay 0)
  std::vector<unsigned char> blocks = std::vector<unsigned char>(STREAM_BLOCKS * BLOCK);
  std::vector<unsigned char> stream = std::vector<unsigned char>(STREAM_BLOCKS * BLOCK);
  std::size_t stream_pos = 0, stream_len = 0;  // the key stream not yet used

  ~State() {
    OPENSSL_cleanse(stream.data(), stream.size());
  }

  // Makes the key stream for the next `n` counter blocks.
  void refill(std::size_t n) {
    // Each counter block holds the counter in little-endian order in its first 8 bytes, followed
    // by 8 zero bytes. A counter of 1 is 01 followed by fifteen zeros. Encrypting these blocks
    // with ECB gives the counter-mode key stream.
    for (std::size_t b = 0; b < n; ++b, ++counter) {
      unsigned char* p = blocks.data() + b * BLOCK;
      for (std::size_t k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(counter >> (8 * k));
      std::memset(p + 8, 0, 8);
    }
    int len = 0;
    // With padding off, ECB returns every full block at once, so len is n * BLOCK and no block is
    // held back.
    if (EVP_EncryptUpdate(cipher.get(), stream.data(), &len, blocks.data(), static_cast<int>(n * BLOCK)) != 1)
      fail("EVP_EncryptUpdate");
    stream_pos = 0;
    stream_len = n * BLOCK;
  }
};

AesEntryCipher::AesEntryCipher(const AesEntryKeys& keys) : _state(std::make_unique<State>()) {
  _state->cipher.reset(EVP_CIPHER_CTX_new());
  if (!_state->cipher ||
      EVP_EncryptInit_ex(_state->cipher.get(), EVP_aes_256_ecb(), nullptr, keys.aes_key.data(), nullptr) != 1)
    fail("EVP_EncryptInit_ex");
  // Without this, the cipher context would keep back the last block for padding.
  EVP_CIPHER_CTX_set_padding(_state->cipher.get(), 0);
  // Static, so the HMAC algorithm is fetched once and shared by every cipher. If the first fetch
  // fails, it stays null and every construction throws.
  static const std::unique_ptr<EVP_MAC, MacAlgFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) fail("EVP_MAC_fetch");
  _state->mac.reset(EVP_MAC_CTX_new(hmac.get()));
  // A writable array, because the parameter constructor takes char*. The length 0 lets OpenSSL
  // measure the string itself.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!_state->mac || EVP_MAC_init(_state->mac.get(), keys.mac_key.data(), keys.mac_key.size(), params) != 1)
    fail("EVP_MAC_init");
}

AesEntryCipher::~AesEntryCipher() = default;
AesEntryCipher::AesEntryCipher(AesEntryCipher&&) noexcept = default;
AesEntryCipher& AesEntryCipher::operator=(AesEntryCipher&&) noexcept = default;

void AesEntryCipher::_apply_key_stream(char* data, std::size_t len) {
  State& s = *_state;
  while (len > 0) {
    // A refill happens only when the key stream is used up, and makes just enough blocks for what
    // is left, at most 1024. For example, len 100 makes 7 blocks (112 bytes), and the 12 unused
    // bytes serve the next call. This lets pieces of any size follow one continuous counter.
    if (s.stream_pos == s.stream_len) s.refill(std::min(STREAM_BLOCKS, (len + BLOCK - 1) / BLOCK));
    const std::size_t n = std::min(len, s.stream_len - s.stream_pos);
    const unsigned char* ks = s.stream.data() + s.stream_pos;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {  // eight bytes at a time; the compiler widens it further
      std::uint64_t d, m;
      std::memcpy(&d, data + k, 8);
      std::memcpy(&m, ks + k, 8);
      d ^= m;
      std::memcpy(data + k, &d, 8);
    }
    for (; k < n; ++k) data[k] = static_cast<char>(static_cast<unsigned char>(data[k]) ^ ks[k]);
    s.stream_pos += n;
    data += n;
    len -= n;
  }
}

void AesEntryCipher::_authenticate(const char* data, std::size_t len) {
  if (len > 0 && EVP_MAC_update(_state->mac.get(), reinterpret_cast<const unsigned char*>(data), len) != 1)
    fail("EVP_MAC_update");
}

void AesEntryCipher::encrypt(char* data, std::size_t len) {
  // The code is computed after XOR, so it covers the encrypted bytes.
  _apply_key_stream(data, len);
  _authenticate(data, len);
}

void AesEntryCipher::decrypt(char* data, std::size_t len) {
  // Here the bytes are authenticated before XOR, so the code again covers the encrypted form.
  _authenticate(data, len);
  _apply_key_stream(data, len);
}

AesMac AesEntryCipher::finish() {
  unsigned char full[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // HMAC-SHA1 gives 20 bytes, and only the first 10 are kept; a shorter result counts as failure.
  if (EVP_MAC_final(_state->mac.get(), full, &len, sizeof full) != 1 || len < AES_MAC_SIZE) fail("EVP_MAC_final");
  AesMac mac{};
  std::memcpy(mac.data(), full, mac.size());
  return mac;
}

std::optional<std::string> password_problem(std::string_view password) {
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes of the form 10xxxxxx. For example, "é"
  // (C3 A9) counts once.
  for (char c : password) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < MIN_PASSWORD_CHARS)
    return "The package password must have at least " + std::to_string(MIN_PASSWORD_CHARS) + " characters";
  if (password.find_first_of("\r\n") != std::string_view::npos) return "The package password cannot hold a line break";
  return std::nullopt;
}

std::string random_package_password() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) fail("RAND_bytes");
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  // The high nibble comes first, in lowercase, so 0xA7 becomes "a7" and 32 bytes give 64
  // characters.
  for (unsigned char b : bytes) out += {HEX[b >> 4], HEX[b & 15]};
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

bool same_mac(const AesMac& a, std::span<const unsigned char> b) {
  // A size mismatch returns false before any byte is compared. CRYPTO_memcmp's time does not
  // depend on where the bytes differ.
  return b.size() == a.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarn::core
