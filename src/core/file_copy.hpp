#pragma once
#include <filesystem>

namespace quarn::core {

// Copies a regular file (following symbolic links) with its permission bits, access and
// modification times and, where the file system supports them, its extended attributes.
// The source is opened for reading only; an existing destination is replaced. On failure
// throws std::runtime_error with an "[Errno N] message: 'path'" reason and removes the
// partial destination; throws quarn::Interrupted when an interrupt is requested.
void copy_file_with_metadata(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace quarn::core
