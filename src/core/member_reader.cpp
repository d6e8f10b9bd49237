/*
 * Streams one ZIP member's stored bytes through up to two stages. read_member pulls pieces from
 * ZipReader::read_stored. For an encrypted entry, a Decrypter strips the salt and verifier,
 * decrypts the data and collects the trailing authentication code, passing the stored bytes on to
 * an Unpacker; otherwise pieces go straight to the Unpacker. The Unpacker inflates a deflate
 * stream or passes stored bytes through, counting them and keeping a running CRC as it forwards
 * each chunk to the sink. Checks happen only in the finish() calls, Decrypter's before Unpacker's,
 * so both must run after the last piece.
 */
#include "core/member_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace quarn::core {

namespace {

// Method numbers as ZIP records them: 0 keeps the bytes as they are and 8 is deflate; Unpacker
// refuses any other value.
constexpr int METHOD_STORE = 0, METHOD_DEFLATE = 8;

// The stored stream turned back into plain bytes: inflated (or passed on for a stored
// member), counted and, where the entry has one, checked against its CRC.
class Unpacker {
 public:
  Unpacker(const ZipEntryInfo& info, const std::function<void(std::string_view)>& sink)
      : _info(info), _sink(sink), _out(65536, '\0') {
    if (info.compression_method != METHOD_STORE && info.compression_method != METHOD_DEFLATE)
      throw std::runtime_error(
          fmt::format("Member '{}' uses compression method {}, which is not read", info.name, info.compression_method));
    // Negative window bits make zlib read a raw deflate stream with no zlib header or trailer,
    // which is the form ZIP stores.
    if (info.compression_method == METHOD_DEFLATE && inflateInit2(&_z, -MAX_WBITS) != Z_OK)
      throw std::runtime_error("inflateInit2 failed");
    // Decides both whether feed inflates and whether the destructor must call inflateEnd.
    _inflating = info.compression_method == METHOD_DEFLATE;
  }
  ~Unpacker() {
    if (_inflating) inflateEnd(&_z);
  }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  void feed(const char* data, std::size_t len) {
    // A stored member's bytes are already plain, so they are counted, CRC'd and forwarded as
    // given.
    if (!_inflating) return _emit(data, len);
    // The loop inflates until zlib has taken every input byte or the stream has ended. Each round
    // fills at most one 64 KiB output buffer, so a highly compressed piece takes several rounds.
    _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _z.avail_in = static_cast<uInt>(len);
    while (_z.avail_in > 0 && !_ended) _inflate_some();
  }

  // The order of checks is: a deflate stream that never reached its end marker, then a length
  // other than the entry's size, then the CRC. Encrypted entries skip the CRC comparison.
  void finish() {
    if (_inflating && !_ended) _damaged("the compressed stream ends early");
    if (_size != _info.size) _damaged(fmt::format("{} bytes instead of {}", _size, _info.size));
    if (!_info.encrypted && _crc != _info.crc) _damaged("CRC mismatch");
  }

 private:
  void _inflate_some() {
    _z.next_out = reinterpret_cast<Bytef*>(_out.data());
    _z.avail_out = static_cast<uInt>(_out.size());
    const int rc = inflate(&_z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible with the buffers given, not damage, so it is
    // let through.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) _damaged("the compressed stream is damaged");
    // The output length is the buffer size minus what zlib left unused; e.g. avail_out 1024 after
    // a round means 64512 bytes are emitted.
    _emit(_out.data(), _out.size() - _z.avail_out);
    if (rc == Z_STREAM_END) {
      _ended = true;
      // Input left within this piece after the end marker means the stored stream is longer than
      // its deflate data.
      if (_z.avail_in > 0) _damaged("bytes follow the compressed stream");
    }
  }
  void _emit(const char* data, std::size_t len) {
    // A round that consumed input without producing output is skipped, so the sink never sees an
    // empty piece.
    if (len == 0) return;
    _size += len;
    _crc = crc32(_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    _sink(std::string_view(data, len));
  }
  [[noreturn]] void _damaged(const std::string& why) const {
    throw std::runtime_error(fmt::format("Member '{}' is damaged: {}", _info.name, why));
  }

  // These are held by reference: the entry info and the sink must outlive the Unpacker, as they do
  // within read_member.
  const ZipEntryInfo& _info;
  const std::function<void(std::string_view)>& _sink;
  std::string _out;
  z_stream _z{};
  bool _inflating = false, _ended = false;
  std::uint64_t _size = 0;
  // Starts from zlib's initial CRC value so crc32 can be chained over each emitted chunk.
  uLong _crc = crc32(0L, Z_NULL, 0);
};

// The stored bytes of an encrypted member: salt and verifier, the encrypted stream, the
// authentication code. The code is checked at the end, before finish() reports success.
class Decrypter {
 public:
  Decrypter(const ZipEntryInfo& info, std::string_view password, Unpacker& next)
      : _info(info), _password(password), _next(next) {
    // The stored size covers salt, verifier and authentication code as well as the data; a size
    // below AES_OVERHEAD would make the subtraction wrap.
    if (info.compressed_size < AES_OVERHEAD) _damaged("too short for an encrypted entry");
    _data_len = info.compressed_size - AES_OVERHEAD;
  }

  // Pieces may split anywhere, so feed runs three phases: fill the header until salt plus verifier
  // are complete, then decrypt up to _data_len bytes, then collect everything after as the
  // authentication code. One piece may cross any of these boundaries.
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      if (!_cipher) {
        const std::size_t n = std::min(piece.size(), AES_SALT_SIZE + AES_VERIFIER_SIZE - _head.size());
        _head.append(piece.substr(0, n));
        piece.remove_prefix(n);
        if (_head.size() == AES_SALT_SIZE + AES_VERIFIER_SIZE) _start();
      } else if (_done < _data_len) {
        // Caps the slice at what is left of the encrypted stream, so authentication-code bytes in
        // the same piece are not decrypted.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), _data_len - _done));
        // Decrypts a copy because the piece is read-only; _buf is reused across pieces.
        _buf.assign(piece.data(), n);
        _cipher->decrypt(_buf.data(), n);
        _next.feed(_buf.data(), n);
        _done += n;
        piece.remove_prefix(n);
      } else {
        _mac.append(piece);
        piece = {};
      }
    }
  }

  void finish() {
    // Fails when the header was never completed or fewer encrypted bytes came than the entry's
    // size implies.
    if (!_cipher || _done != _data_len) _damaged("its stored bytes end early");
    const AesMac mac = _cipher->finish();
    if (!same_mac(mac, std::span(reinterpret_cast<const unsigned char*>(_mac.data()), _mac.size())))
      _damaged("its authentication code does not match (altered or damaged)");
  }

 private:
  void _start() {
    AesSalt salt{};
    std::memcpy(salt.data(), _head.data(), salt.size());
    const AesEntryKeys keys = derive_aes_keys(_password, salt);
    // Compares the verifier derived from the password with the stored one before any byte is
    // decrypted, so a wrong password throws while the sink has seen nothing.
    if (std::memcmp(keys.verifier.data(), _head.data() + AES_SALT_SIZE, AES_VERIFIER_SIZE) != 0)
      throw WrongPassword(fmt::format("Wrong password for member '{}'", _info.name));
    // The cipher exists only from here on, so its presence marks a complete header.
    _cipher.emplace(keys);
  }
  [[noreturn]] void _damaged(const std::string& why) const {
    throw std::runtime_error(fmt::format("Member '{}' is damaged: {}", _info.name, why));
  }

  const ZipEntryInfo& _info;
  std::string_view _password;
  Unpacker& _next;
  std::uint64_t _data_len = 0, _done = 0;
  std::string _head, _mac, _buf;
  std::optional<AesEntryCipher> _cipher;
};

}  // namespace

// For an encrypted entry the Decrypter feeds the Unpacker, and its authentication check runs
// before the Unpacker's length and CRC checks.
void read_member(const ZipReader& zip, const std::string& name, std::optional<std::string_view> password,
                 const std::function<void(std::string_view)>& sink) {
  const ZipEntryInfo info = zip.entry(name);
  Unpacker unpacker(info, sink);
  if (!info.encrypted) {
    zip.read_stored(name, [&](std::string_view piece) { unpacker.feed(piece.data(), piece.size()); });
    unpacker.finish();
    return;
  }
  // Refused before anything is read, so the sink receives nothing.
  if (!password) throw WrongPassword(fmt::format("Member '{}' is encrypted and no password was given", name));
  Decrypter decrypter(info, *password, unpacker);
  zip.read_stored(name, [&](std::string_view piece) { decrypter.feed(piece); });
  decrypter.finish();
  unpacker.finish();
}

}  // namespace quarn::core
