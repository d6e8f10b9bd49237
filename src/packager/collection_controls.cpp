#include "packager/collection_controls.hpp"

#include <fnmatch.h>

namespace quarn::packager {

bool CollectionControls::excluded(std::string_view relative_path) const {
  const std::string path(relative_path);
  for (const std::string& glob : exclude) {
    // FNM_PERIOD is left off: a hidden file is matched like any other.
    if (::fnmatch(glob.c_str(), path.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace quarn::packager
