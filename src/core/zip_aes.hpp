#pragma once
// WinZip AES encryption of ZIP entries (AE-2, 256-bit keys), as 7-Zip and WinZip read it.
// Each entry draws its own 16-byte salt; PBKDF2-HMAC-SHA1 of the password and the salt
// (1,000 iterations) gives a 32-byte AES key, a 32-byte HMAC key and a 2-byte password
// verifier. An entry's data is the salt, the verifier, its compressed stream encrypted with
// AES-256 in counter mode (a 128-bit little-endian counter starting at 1, unlike the
// big-endian counter of OpenSSL's CTR mode, so the key stream is made here from ECB blocks),
// and the first 10 bytes of HMAC-SHA1 over the encrypted stream. AE-2 entries carry CRC 0:
// nothing about the plain data is left readable without the password.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::core {

inline constexpr std::size_t AES_SALT_SIZE = 16;
inline constexpr std::size_t AES_VERIFIER_SIZE = 2;
inline constexpr std::size_t AES_MAC_SIZE = 10;
// What an encrypted entry adds to its compressed size.
inline constexpr std::size_t AES_OVERHEAD = AES_SALT_SIZE + AES_VERIFIER_SIZE + AES_MAC_SIZE;
// The fewest characters a package password may have.
inline constexpr std::size_t MIN_PASSWORD_CHARS = 12;

using AesSalt = std::array<unsigned char, AES_SALT_SIZE>;
using AesMac = std::array<unsigned char, AES_MAC_SIZE>;

// The password does not open this entry (its verifier differs).
class WrongPassword : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AesEntryKeys {
  std::array<unsigned char, 32> aes_key{};
  std::array<unsigned char, 32> mac_key{};
  std::array<unsigned char, AES_VERIFIER_SIZE> verifier{};
  ~AesEntryKeys();
};

AesSalt random_aes_salt();
AesEntryKeys derive_aes_keys(std::string_view password, const AesSalt& salt);

// One entry's stream, encrypted or decrypted in place piece by piece, with the
// authentication code of the encrypted bytes kept as it goes.
class AesEntryCipher {
 public:
  explicit AesEntryCipher(const AesEntryKeys& keys);
  ~AesEntryCipher();
  AesEntryCipher(AesEntryCipher&&) noexcept;
  AesEntryCipher& operator=(AesEntryCipher&&) noexcept;

  void encrypt(char* data, std::size_t len);
  void decrypt(char* data, std::size_t len);
  // The code of every byte so far; the cipher is finished after it.
  AesMac finish();

 private:
  struct State;
  void _apply_key_stream(char* data, std::size_t len);
  void _authenticate(const char* data, std::size_t len);
  std::unique_ptr<State> _state;
};

// Why `password` cannot protect a package (fewer than MIN_PASSWORD_CHARS characters, or a
// line break in it), or nothing when it can.
std::optional<std::string> password_problem(std::string_view password);

// A password drawn at random for a package sealed for recipients: 32 random bytes as 64
// hexadecimal digits, which any tool's password field takes.
std::string random_package_password();

// True when `a` and `b` are equal, taking the same time wherever they differ.
bool same_mac(const AesMac& a, std::span<const unsigned char> b);

}  // namespace quarn::core
