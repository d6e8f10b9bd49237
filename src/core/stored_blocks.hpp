#pragma once
// Data that deflate cannot shrink (random, encrypted or already compressed bytes), on which
// zlib spends most of its time searching for matches that are not there only to emit stored
// blocks in the end: telling it cheaply, and writing those stored blocks directly.
#include <string>
#include <string_view>

namespace quarn::core {

// Whether deflate could shrink `data` by no more than a fraction of a percent.
bool incompressible(std::string_view data);

// `data` as stored deflate blocks (at most 65,535 bytes each), the last one final when
// `last`. The blocks start and end on a byte boundary, so they join whatever stream comes
// before (one that ended with a sync flush or a stored block) and after.
std::string stored_blocks(std::string_view data, bool last);

}  // namespace quarn::core
