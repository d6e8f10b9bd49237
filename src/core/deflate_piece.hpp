#pragma once
// Parallel deflate, one piece at a time. Each file is cut into PIECE_SIZE pieces that are
// compressed independently, each ending on a byte boundary with an empty stored block (the
// last one with a final block), so the pieces joined in order form one ordinary deflate
// stream; the CRC-32 of the whole file is combined from the pieces'. The stream of a piece
// depends only on its bytes, the previous piece's tail and whether it is the last, never on
// the thread that makes it, so an archive's bytes do not depend on the number of workers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::core {

// Default deflate level (zlib's Z_DEFAULT_COMPRESSION); libzip's own default is level 9.
constexpr int DEFLATE_LEVEL = 6;
constexpr std::size_t PIECE_SIZE = 1u << 20;
// How much of the previous piece primes zlib when it makes a piece.
constexpr std::size_t DICT_SIZE = 32768;

struct DeflatedPiece {
  std::string stream;  // raw deflate
  std::uint32_t crc = 0;
};

// Which compressor makes the pieces: libdeflate, joined (falling back on zlib when a join
// fails), or zlib throughout, primed with the previous piece (tests exercise that fallback
// with it). A file's only piece always goes through libdeflate.
enum class PieceCompression { Joined, Zlib };

// The deflate stream of `input`, a piece of a file that `dict` (the last DICT_SIZE bytes of
// the piece before, or nothing) precedes; with `last`, it ends the file. Throws
// std::runtime_error when a compressor fails.
DeflatedPiece deflate_piece(std::string_view input, std::string_view dict, bool last,
                            PieceCompression how = PieceCompression::Joined);

}  // namespace quarn::core
