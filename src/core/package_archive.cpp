#include "core/package_archive.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/digest.hpp"
#include "base/worker_pool.hpp"
#include "core/deflate_piece.hpp"
#include "core/detail/zip_precompressor.hpp"
#include "core/zip_writer.hpp"

namespace quarn::core {

namespace fs = std::filesystem;

namespace {

void collect_entries(const fs::path& dir, const fs::path& base_dir, std::vector<ZipEntry>& out) {
  std::vector<fs::path> subdirs;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) subdirs.push_back(e.path());
    else if (e.is_regular_file()) out.push_back({e.path().string(), e.path().lexically_relative(base_dir).generic_string()});
  }
  for (const fs::path& d : subdirs) collect_entries(d, base_dir, out);
}

// The archived files are unlinked by two threads, each taking one half of the list (whose
// files lie together by folder).
void unlink_entries(const std::vector<ZipEntry>& entries) {
  const std::size_t half = entries.size() / 2;
  auto unlink_range = [&entries](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) ::unlink(entries[k].source.c_str());
  };
  std::optional<base::WorkerPool> other;
  std::future<void> second_half;
  try {
    other.emplace(1);
    second_half = other->submit([&] { unlink_range(half, entries.size()); });
  } catch (const std::system_error&) {  // no thread to be had: one does it all
    unlink_range(half, entries.size());
  }
  unlink_range(0, half);
  if (second_half.valid()) second_half.get();
}

}  // namespace

// Named, not anonymous: the archive's state holds a shelf.
namespace archive_detail {

// A document written for the ZIP: its stream, and the empty file that stands for it.
struct Document {
  std::string path;
  FileStatus file;  // of the empty file, once the document is closed
  base::UniqueFd fd;
  MadeStream stream;
  std::string sha256;
};

// The documents closed so far, each at a fixed address (the ZIP's entries point at them),
// and the threads that compress their pieces, made with the first document.
struct DocumentShelf {
  fs::path spill_dir;
  unsigned workers = 0;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Document>> documents;
  std::uint64_t plain_bytes = 0;
  std::optional<base::WorkerPool> pool;

  base::WorkerPool& compressors() {
    std::lock_guard lock(mutex);
    if (!pool) pool.emplace(base::choose_workers(workers, 4));
    return *pool;
  }
};

}  // namespace archive_detail

namespace {

using archive_detail::Document;
using archive_detail::DocumentShelf;

// Cuts what is written into the ZIP's pieces and compresses each the way the ZIP would make
// it of the file: primed with the end of the piece before, the last one ending the stream
// (so a piece goes out only once the next byte, or the close, shows whether it is the last).
// The pieces are compressed on the shelf's threads, a few in flight, while the document's
// own thread goes on producing it; they are written out in order. The CRC and SHA-256 are
// taken on the way.
class ArchiveDocument final : public base::DocumentWriter {
 public:
  ArchiveDocument(DocumentShelf& shelf, const fs::path& path)
      : _shelf(shelf), _pool(shelf.compressors()), _doc(std::make_unique<Document>()),
        _sha(base::DigestAlgorithm::Sha256) {
    _doc->path = path.string();
    // The empty file first, as a file writer would make it: a folder that takes no file
    // fails here, before anything is compressed.
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) throw std::runtime_error(base::errno_text(errno, path));
    _placeholder.reset(f);
    const int t = base::open_unnamed_temp(shelf.spill_dir);
    if (t < 0) throw std::runtime_error(base::errno_text(errno, shelf.spill_dir));
    _doc->fd.reset(t);
    _crc = crc32(0L, Z_NULL, 0);
    _piece.reserve(PIECE_SIZE);
  }
  // Pieces still being compressed hold only their own job, not this writer.
  ~ArchiveDocument() override {
    for (Pending& p : _inflight) p.done.wait();
  }
  ArchiveDocument(const ArchiveDocument&) = delete;
  ArchiveDocument& operator=(const ArchiveDocument&) = delete;

  void write(std::string_view data) override {
    while (!data.empty()) {
      if (_piece.size() == PIECE_SIZE) submit(false);  // more follows: not the last piece
      const std::size_t take = std::min(PIECE_SIZE - _piece.size(), data.size());
      _piece.append(data.substr(0, take));
      data.remove_prefix(take);
    }
  }

  void close() override {
    submit(true);
    while (!_inflight.empty()) write_front();
    std::string().swap(_piece);
    std::string().swap(_dict);
    // The empty file carries the time the document was finished, as a written one would.
    struct stat st {};
    if (::futimens(_placeholder.get(), nullptr) != 0 || ::fstat(_placeholder.get(), &st) != 0 ||
        ::close(_placeholder.release()) != 0)
      throw std::runtime_error(base::errno_text(errno, _doc->path));
    _doc->file = FileStatus::of(st);
    _doc->stream = MadeStream{_doc->fd.get(), 0, _out, _in, static_cast<std::uint32_t>(_crc)};
    _doc->sha256 = _sha.hex();
    std::lock_guard lock(_shelf.mutex);
    _shelf.plain_bytes += _in;
    _shelf.documents.push_back(std::move(_doc));
  }

 private:
  struct Job {
    std::string input, dict;  // both released once compressed
    std::size_t in_len = 0;
    bool last = false;
    DeflatedPiece output;
  };
  struct Pending {
    std::shared_ptr<Job> job;
    std::future<void> done;
  };
  // A piece per thread: two documents are written at once, so that keeps the threads busy,
  // and more would only hold memory.
  std::size_t depth() const { return static_cast<std::size_t>(_pool.size()); }

  void submit(bool last) {
    _sha.update(_piece.data(), _piece.size());
    auto job = std::make_shared<Job>();
    job->dict = _dict;
    job->last = last;
    if (!last) _dict.assign(_piece, _piece.size() - DICT_SIZE, DICT_SIZE);
    job->in_len = _piece.size();
    job->input = std::move(_piece);
    _piece = std::string();
    _piece.reserve(PIECE_SIZE);
    std::future<void> done = _pool.submit([job] {
      job->output = deflate_piece(job->input, job->dict, job->last);
      std::string().swap(job->input);
      std::string().swap(job->dict);
    });
    _inflight.push_back({std::move(job), std::move(done)});
    while (_inflight.size() > depth()) write_front();
  }

  void write_front() {
    Pending p = std::move(_inflight.front());
    _inflight.pop_front();
    p.done.get();  // rethrows a failed compression
    const std::string& stream = p.job->output.stream;
    if (base::pwrite_full(_doc->fd.get(), stream.data(), stream.size(), _out) != stream.size())
      throw std::runtime_error(base::errno_text(errno, _doc->path));
    _crc = crc32_combine(_crc, p.job->output.crc, static_cast<z_off_t>(p.job->in_len));
    _out += stream.size();
    _in += p.job->in_len;
  }

  DocumentShelf& _shelf;
  base::WorkerPool& _pool;
  std::unique_ptr<Document> _doc;
  base::UniqueFd _placeholder;
  base::Digest _sha;
  uLong _crc = 0;
  std::string _piece, _dict;
  std::deque<Pending> _inflight;
  std::uint64_t _in = 0, _out = 0;
};

}  // namespace

struct PackageArchive::State {
  State(const fs::path& spill_dir, unsigned workers) : ahead(spill_dir), workers(workers) {
    shelf.spill_dir = spill_dir;
    shelf.workers = workers;
  }
  ~State() { forget_password(); }
  void forget_password() {
    if (password) OPENSSL_cleanse(password->data(), password->size());
    password.reset();
  }
  ZipPrecompressor ahead;
  DocumentShelf shelf;
  unsigned workers;
  std::optional<std::string> password;
};

PackageArchive::PackageArchive(const fs::path& spill_dir, unsigned workers)
    : _state(std::make_unique<State>(spill_dir, workers)) {}

PackageArchive::~PackageArchive() = default;

void PackageArchive::offer(const std::string& copy, std::uint64_t size, const std::string& sha256) {
  _state->ahead.add(copy, size, sha256);
}

std::unique_ptr<base::DocumentWriter> PackageArchive::document(const fs::path& path) {
  return std::make_unique<ArchiveDocument>(_state->shelf, path);
}

std::map<std::string, std::string> PackageArchive::document_hashes(const fs::path& package_dir) const {
  std::map<std::string, std::string> out;
  std::lock_guard lock(_state->shelf.mutex);
  for (const std::unique_ptr<Document>& d : _state->shelf.documents)
    out[fs::path(d->path).lexically_relative(package_dir).generic_string()] = d->sha256;
  return out;
}

std::uint64_t PackageArchive::document_bytes() const {
  std::lock_guard lock(_state->shelf.mutex);
  return _state->shelf.plain_bytes;
}

void PackageArchive::encrypt_with(std::string password) {
  _state->forget_password();
  _state->password = std::move(password);
}

void PackageArchive::seal(const fs::path& package_dir, const fs::path& zip_path) {
  // What is compressed ahead by now is what the ZIP gets; the thread stops here so that its
  // memory is given back with the rest.
  _state->ahead.finish();
  {
    std::lock_guard lock(_state->shelf.mutex);
    _state->shelf.pool.reset();  // every document is written by now
  }
  // The stages before have freed far more than they keep, much of it in the worker threads'
  // allocation arenas, which do not give freed pages back on their own; the ZIP's buffers
  // would otherwise come on top of them.
  ::malloc_trim(0);
  std::vector<ZipEntry> entries;
  collect_entries(package_dir, package_dir.parent_path(), entries);
  {
    std::lock_guard lock(_state->shelf.mutex);
    if (!_state->shelf.documents.empty()) {
      std::unordered_map<std::string_view, const Document*> by_path;
      for (const std::unique_ptr<Document>& d : _state->shelf.documents) by_path[d->path] = d.get();
      for (ZipEntry& e : entries) {
        const auto found = by_path.find(e.source);
        if (found == by_path.end()) continue;
        // Anything written to the file since would otherwise be lost without a word.
        struct stat st {};
        if (::stat(e.source.c_str(), &st) != 0)
          throw std::runtime_error(fmt::format("Cannot add to ZIP: {}", base::errno_text(errno, e.source)));
        if (!FileStatus::of(st).same(found->second->file) || st.st_size != 0)
          throw std::runtime_error(fmt::format("Cannot add to ZIP: '{}' changed after it was written", e.source));
        e.made = &found->second->stream;
      }
    }
  }
  ZipOptions options{.workers = _state->workers, .ahead = &_state->ahead};
  if (_state->password) options.password = *_state->password;
  write_zip(zip_path, entries, options);
  _state->forget_password();
  unlink_entries(entries);
  // The documents' streams are in the archive now; their room on the disk goes back.
  std::lock_guard lock(_state->shelf.mutex);
  _state->shelf.documents.clear();
}

}  // namespace quarn::core
