#pragma once
// A file that appears under its name only once it is complete. It is written as a temporary
// beside the target (same folder, so the rename cannot cross file systems) and renamed onto
// the target by commit(); a reader never sees it half written. Anything that is not
// committed is removed: the destructor never commits.
#include <filesystem>
#include <string>

#include "base/fs_util.hpp"

namespace quarn::base {

class AtomicFile {
 public:
  struct Options {
    // What goes between the target's name and the random part of the temporary's.
    std::string temp_infix = ".tmp-";
    // Whether commit() replaces a file already under the target's name (otherwise it fails
    // with EEXIST and leaves that file as it was).
    bool replace = true;
    // Whether the data is flushed to the device (fsync) before the rename.
    bool sync = false;
  };

  explicit AtomicFile(std::filesystem::path target) : AtomicFile(std::move(target), Options{}) {}
  AtomicFile(std::filesystem::path target, Options options);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary (mode 0666 less the umask, under a name no other file has): 0, or
  // the errno value of the last attempt. temp_path() is the name tried even on failure.
  int open();
  // Ends writing: flushes the data to the device when asked, then closes the descriptor.
  // 0, or an errno value, and then the temporary is removed.
  int close();
  // Closes when still open, then renames the temporary onto the target: 0, or an errno
  // value, and then the temporary is removed.
  int commit();
  // Removes the temporary (the destructor's job, done early).
  void discard();

  int fd() const { return _fd.get(); }
  const std::filesystem::path& target() const { return _target; }
  const std::filesystem::path& temp_path() const { return _temp; }

 private:
  std::filesystem::path _target, _temp;
  Options _options;
  UniqueFd _fd;
  bool _exists = false;  // the temporary is there to remove
};

}  // namespace quarn::base
