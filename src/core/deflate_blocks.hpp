#pragma once
// Joining complete raw deflate streams into one. A compressor that knows nothing of flushes
// (libdeflate) ends its output with a final block; to put another stream after it, the final
// flag of that block is cleared and an empty stored block is added, as zlib's sync flush
// would have ended it, so the next stream starts on a byte boundary. Finding the final block
// means walking the stream's blocks, which this does without producing any output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

struct DeflateEnd {
  std::size_t final_header_bit;  // the final block's BFINAL bit, counted from the first byte's lowest bit
  std::size_t end_bit;           // just past the final block's last code
};

// Walks the raw deflate stream `data` block by block. Returns where its final block starts
// and ends, or nothing when `data` is not exactly one well-formed stream: a bad header or
// code, a walk past the end, or bytes left over after the final block's last byte.
std::optional<DeflateEnd> find_deflate_end(std::string_view data);

// Makes the complete raw deflate stream `stream` continue into whatever follows: the final
// block loses its BFINAL flag and an empty non-final stored block ends the stream on a byte
// boundary. False, with `stream` unchanged, when the walk fails.
bool make_joinable(std::string& stream);

}  // namespace quarn::core
