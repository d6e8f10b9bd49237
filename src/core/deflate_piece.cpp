#include "core/deflate_piece.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

#include "core/deflate_blocks.hpp"
#include "core/stored_blocks.hpp"

namespace quarn::core {
namespace {

struct LibdeflateFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One thread's compressors: libdeflate for most pieces, and zlib, made only when a piece
// needs it (a failed join, or tests that ask for it).
class PieceCompressor {
 public:
  PieceCompressor() : _whole(libdeflate_alloc_compressor(DEFLATE_LEVEL)) {}
  ~PieceCompressor() {
    if (_z_ready) deflateEnd(&_z);
  }
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // libdeflate at the same level: a standard deflate stream, usually a little smaller than
  // zlib's, in half the time. It knows no flushes, so a piece that others follow is turned
  // into one that joins them (its final flag cleared, an empty stored block after it); the
  // last piece keeps its final block. Pieces are compressed without the previous piece as a
  // dictionary, which costs well under 1% on 1 MiB pieces. The stream goes into this
  // thread's own buffer, sized for the worst case, and is copied out at its length: a
  // finished piece waits for libzip holding only what it needs (a tenth of the bound for
  // text), not a megabyte. False when the stream cannot be joined.
  void require() const {
    if (!_whole) throw std::runtime_error("libdeflate_alloc_compressor failed");
  }

  bool libdeflate(std::string_view input, bool last, std::string& out) {
    _scratch.resize(libdeflate_deflate_compress_bound(_whole.get(), input.size()));
    const std::size_t n =
        libdeflate_deflate_compress(_whole.get(), input.data(), input.size(), _scratch.data(), _scratch.size());
    if (n == 0) throw std::runtime_error("libdeflate_deflate_compress failed");
    out.reserve(n + 16);  // room for the join's few bytes
    out.assign(_scratch.data(), n);
    return last || make_joinable(out);
  }

  // zlib, primed with the previous piece and ended with a sync flush, which joins whatever
  // follows.
  std::string zlib(std::string_view input, std::string_view dict, bool last) {
    z_stream& z = _zlib_stream();
    if (!dict.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK)
      throw std::runtime_error("deflateSetDictionary failed");
    std::string out(deflateBound(&z, input.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      if (produced == out.size()) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = static_cast<uInt>(out.size() - produced);
      const int rc = deflate(&z, flush);
      produced = out.size() - z.avail_out;
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    }
    out.resize(produced);
    out.shrink_to_fit();
    return out;
  }

 private:
  z_stream& _zlib_stream() {
    if (!_z_ready) {
      if (deflateInit2(&_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
      _z_ready = true;
    }
    if (deflateReset(&_z) != Z_OK) throw std::runtime_error("deflateReset failed");
    return _z;
  }

  std::unique_ptr<libdeflate_compressor, LibdeflateFree> _whole;
  std::string _scratch;
  z_stream _z{};
  bool _z_ready = false;
};

}  // namespace

DeflatedPiece deflate_piece(std::string_view input, std::string_view dict, bool last, PieceCompression how) {
  // Each thread keeps its compressors, so many small files allocate none of their own.
  thread_local PieceCompressor compressor;
  compressor.require();
  DeflatedPiece piece;
  // libdeflate's CRC-32 (the same checksum) uses carry-less multiplication where the CPU has it.
  piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
  if (incompressible(input)) {
    piece.stream = stored_blocks(input, last);
    return piece;
  }
  if (!input.empty() && (how == PieceCompression::Joined || (last && dict.empty()))) {
    if (compressor.libdeflate(input, last, piece.stream)) return piece;
    // The walk found no well-formed stream, which libdeflate does not write: zlib still
    // joins correctly.
  }
  piece.stream = compressor.zlib(input, dict, last);
  return piece;
}

}  // namespace quarn::core
