/*
 * Streams the file parts of a multipart body to disk, each into a new randomly named file under
 * the given folder, hashing it with MD5 and SHA-256 as the bytes pass. For each part, begin_file
 * must come before file_data and end_file, because those two work on the last file begun. take()
 * hands files and fields over only when the stream reached its closing boundary. Otherwise the
 * provisional files are deleted, as are any still held when the receiver is destroyed.
 */
#include "web/upload_receiver.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/uuid.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

void throw_store_error(std::string_view filename, int err) {
  throw std::runtime_error(
      fmt::format("Could not store the upload '{}': [Errno {}] {}", filename, err, std::strerror(err)));
}

UploadReceiver::UploadReceiver(fs::path dir) : _dir(std::move(dir)) {}

UploadReceiver::~UploadReceiver() {
  _remove_all();
}

void UploadReceiver::begin_file(const std::optional<std::string>& name, const std::string& filename,
                                const std::string& content_type) {
  ReceivedFile file{name, filename, content_type, _dir / (base::random_hex(16) + ".upload"), 0, "", ""};
  // O_EXCL means an existing file is never reused; a name clash fails as a store error instead of
  // overwriting.
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_store_error(filename, errno);
  _fd.reset(fd);
  _files.push_back(std::move(file));
  _md5.emplace(base::DigestAlgorithm::Md5);
  _sha256.emplace(base::DigestAlgorithm::Sha256);
}

void UploadReceiver::file_data(std::string_view bytes) {
  ReceivedFile& file = _files.back();
  _md5->update(bytes.data(), bytes.size());
  _sha256->update(bytes.data(), bytes.size());
  // A short write continues from where it stopped and EINTR retries. A zero return has no errno,
  // so it is reported as EIO.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t w = ::write(_fd.get(), bytes.data() + written, bytes.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw_store_error(file.filename, w < 0 ? errno : EIO);
    written += static_cast<std::size_t>(w);
  }
  file.size += bytes.size();
  // A server that is stopping ends the transfer here; the provisional files are removed.
  base::check_interrupt();
}

void UploadReceiver::end_file() {
  ReceivedFile& file = _files.back();
  // Releasing before closing keeps _remove_all from closing the descriptor a second time.
  if (::close(_fd.release()) != 0) throw_store_error(file.filename, errno);
  file.md5 = _md5->hex();
  file.sha256 = _sha256->hex();
}

ReceivedForm UploadReceiver::take(const MultipartStream& stream) {
  ReceivedForm form;
  if (!stream.finished()) {
    form.error =
        stream.error().empty() ? std::string("the body ends before its closing boundary") : stream.error();
    _remove_all();
    return form;
  }
  form.files = std::move(_files);
  // Clearing after the move leaves _files empty, so the destructor deletes nothing that was handed
  // over.
  _files.clear();
  form.fields = stream.fields();
  return form;
}

void UploadReceiver::_remove_all() {
  _fd.reset();
  for (const ReceivedFile& f : _files) {
    std::error_code ec;
    fs::remove(f.path, ec);
  }
  _files.clear();
}

ReceivedForm receive_whole_body(std::string_view body, std::string_view content_type, const fs::path& dir) {
  UploadReceiver receiver(dir);
  MultipartStream stream(content_type, receiver);
  stream.feed(body, true);
  return receiver.take(stream);
}

void remove_received(const ReceivedForm& form) {
  for (const ReceivedFile& f : form.files) {
    std::error_code ec;
    fs::remove(f.path, ec);
  }
}

}  // namespace quarn::web
