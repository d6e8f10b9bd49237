#pragma once
// Storing the files of an upload while its body arrives: each file part goes to a file of its
// own under a private random name in the session's incoming folder, and is hashed (MD5 and
// SHA-256) in the same pass, so the body is never written whole nor read back. Until the
// body has been read to its end and found well formed, the files are provisional: the
// receiver removes them when it goes, unless take() handed them on.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "web/multipart_parser.hpp"

namespace quarn::web {

// One file of an upload as it was stored on arrival.
struct ReceivedFile {
  std::optional<std::string> name;  // the part's form field name
  std::string filename;             // exactly as the part's Content-Disposition gives it
  std::string content_type;
  std::filesystem::path path;  // where it waits in the incoming folder
  std::uint64_t size = 0;
  std::string md5;
  std::string sha256;
};

// A multipart body read as it arrived; a refused body (`error` set) has no files left.
struct ReceivedForm {
  std::vector<ReceivedFile> files;
  std::map<std::string, std::string> fields;
  std::string error;
};

class UploadReceiver : public MultipartReceiver {
 public:
  explicit UploadReceiver(std::filesystem::path dir);
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;
  // Removes the files not handed on.
  ~UploadReceiver() override;

  void begin_file(const std::optional<std::string>& name, const std::string& filename,
                  const std::string& content_type) override;
  void file_data(std::string_view bytes) override;
  void end_file() override;

  // The form once `stream` has seen the whole body: its files when it was well formed
  // (they are the caller's from then on), its refusal otherwise.
  ReceivedForm take(const MultipartStream& stream);

 private:
  void _remove_all();

  std::filesystem::path _dir;
  std::vector<ReceivedFile> _files;
  base::UniqueFd _fd;
  std::optional<base::Digest> _md5, _sha256;
};

// Reads a body that is already whole (held in memory or mapped) the same way.
ReceivedForm receive_whole_body(std::string_view body, std::string_view content_type,
                                const std::filesystem::path& dir);

// Why an uploaded file could not be stored, naming the upload as the browser sent it (the
// stored path is the server's business).
[[noreturn]] void throw_store_error(std::string_view filename, int err);

// Removes the stored files of a form that nobody took on.
void remove_received(const ReceivedForm& form);

}  // namespace quarn::web
