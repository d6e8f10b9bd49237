#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/work_meter.hpp"
#include "base/worker_pool.hpp"
#include "core/detail/zip_precompressor.hpp"
#include "core/detail/zip_sink.hpp"
#include "core/zip_aes.hpp"

namespace quarn::core {
namespace {

// The earliest moment a ZIP entry can carry: 1980-01-01 00:00:00 local time.
std::time_t clamp_dos_time(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) && tm.tm_year >= 80) return t;
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  return std::mktime(&epoch);
}

// A piece of an entry on its way through the deflate workers. At most a few pieces are in
// flight per file, so memory stays bounded whatever the sizes.
struct Job {
  std::string input;
  std::string dict;  // the last DICT_SIZE bytes of the piece before
  bool last = false;
  std::size_t in_len = 0;
  std::string output;
  std::uint32_t crc = 0;
  std::string error;
  std::future<void> done;  // none for a stream made ahead, which is done already

  void wait() const {
    if (done.valid()) done.wait();
  }
};

// An entry's keys, derived on a worker (the derivation costs as much as deflating some
// hundred kilobytes, and small entries are opened many at a time).
struct KeyJob {
  AesSalt salt = random_aes_salt();
  std::optional<AesEntryKeys> keys;
  std::string error;
  std::future<void> done;
};

// The deflate workers; their number also bounds the pieces in flight.
class Deflater {
 public:
  Deflater(unsigned workers, PieceCompression how) : _how(how), _pool(workers) {}
  // The job must be waited for before it goes (its future, held by the job, would otherwise
  // keep a task that owned it alive with it).
  void submit(const std::shared_ptr<Job>& shared) {
    Job* job = shared.get();
    job->done = _pool.submit([job, how = _how] {
      try {
        DeflatedPiece piece = deflate_piece(job->input, job->dict, job->last, how);
        job->output = std::move(piece.stream);
        job->crc = piece.crc;
        std::string().swap(job->input);
      } catch (const std::exception& e) {
        job->error = e.what();
      }
    });
  }
  unsigned size() const { return _pool.size(); }
  PieceCompression how() const { return _how; }
  std::future<void> run(std::function<void()> task) { return _pool.submit(std::move(task)); }

 private:
  PieceCompression _how;
  base::WorkerPool _pool;
};

// A libzip source that streams one file through the pool, checking for an interrupt at
// every piece. libzip pulls data only inside zip_close, from C code, so an interrupt is
// reported as a read error and turned back into quarn::Interrupted afterwards.
struct FileSource {
  std::string path;
  Deflater& pool;
  const ZipPrecompressor* made_ahead;
  base::UniqueFd fd;
  zip_error_t error{};
  bool interrupted = false;
  std::string failure;

  FileStatus listed;    // as write_zip found it
  FileStatus st;        // from the open file
  bool opened = false;    // st is known
  std::vector<std::shared_ptr<Job>> inflight;  // a few at most; a vector allocates nothing until used
  std::string ahead;  // the next piece, read before the current one is submitted
  bool ahead_valid = false;
  bool eof = false;
  bool finished = false;
  std::string tail;  // last DICT_SIZE bytes of the previous piece
  std::shared_ptr<Job> current;
  std::size_t current_pos = 0;
  std::uint64_t total_in = 0, total_out = 0, read_off = 0;
  uLong crc = 0;
  // A stream made before the ZIP (a document's, or a copy's of many pieces made ahead):
  // handed out from its file as it is.
  const MadeStream* made = nullptr;  // the entry's own, set when it is listed
  std::optional<MadeStream> ahead_stream;
  std::uint64_t ahead_pos = 0;

  // With a password: the entry's keys on their way, its cipher once they are there, and
  // bytes of the entry's own (salt and verifier first, the authentication code last) still
  // to be handed out.
  std::optional<std::string_view> password;
  std::shared_ptr<KeyJob> key_job;
  std::optional<AesEntryCipher> cipher;
  std::string own_bytes;
  std::size_t own_pos = 0;
  bool mac_sent = false;

  FileSource(std::string p, Deflater& pl, const ZipPrecompressor* a)
      : path(std::move(p)), pool(pl), made_ahead(a) {
    zip_error_init(&error);
  }
  ~FileSource() {
    drain();
    zip_error_fini(&error);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  zip_int64_t fail(int zip_code, int sys_err) {
    zip_error_set(&error, zip_code, sys_err);
    if (failure.empty()) failure = sys_err ? base::errno_text(sys_err, path) : std::string(zip_error_strerror(&error));
    return -1;
  }

  void drain() {
    if (key_job && key_job->done.valid()) key_job->done.wait();
    for (const auto& j : inflight) j->wait();
    std::vector<std::shared_ptr<Job>>().swap(inflight);
  }

  void reset() {
    drain();
    ahead.clear();
    ahead_valid = eof = finished = false;
    tail.clear();
    current.reset();
    current_pos = 0;
    total_in = total_out = read_off = 0;
    crc = crc32(0L, Z_NULL, 0);
    ahead_stream.reset();
    ahead_pos = 0;
    key_job.reset();
    cipher.reset();
    own_bytes.clear();
    own_pos = 0;
    mac_sent = false;
  }

  void derive_keys() {
    key_job = std::make_shared<KeyJob>();
    // The task holds the job weakly: the job holds the task's future, whose shared state holds
    // the task, so a strong hold would be a cycle that is never freed.
    key_job->done = pool.run([weak = std::weak_ptr<KeyJob>(key_job), pw = *password] {
      const std::shared_ptr<KeyJob> job = weak.lock();
      if (!job) return;
      try {
        job->keys.emplace(derive_aes_keys(pw, job->salt));
      } catch (const std::exception& e) {
        job->error = e.what();
      }
    });
  }

  // The cipher, once the entry's keys are there; the salt and verifier go out first.
  bool start_cipher() {
    key_job->done.wait();
    if (!key_job->error.empty()) return false;
    cipher.emplace(*key_job->keys);
    own_bytes.assign(reinterpret_cast<const char*>(key_job->salt.data()), key_job->salt.size());
    own_bytes.append(reinterpret_cast<const char*>(key_job->keys->verifier.data()), AES_VERIFIER_SIZE);
    key_job.reset();
    return true;
  }

  zip_int64_t give_own_bytes(void* data, zip_uint64_t len) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), own_bytes.size() - own_pos);
    std::memcpy(data, own_bytes.data() + own_pos, n);
    own_pos += n;
    if (own_pos == own_bytes.size()) own_bytes.clear(), own_pos = 0;
    return static_cast<zip_int64_t>(n);
  }

  // Reads the next piece: up to PIECE_SIZE bytes of what the file's size says is left, or a small
  // probe at the expected end (which finds the end, or data appended meanwhile). Buffers are
  // sized to what is read, so many small files cost little. -1 with errno on failure.
  ssize_t read_piece(std::string& buf) {
    constexpr std::size_t PROBE = 4096;
    const auto size = static_cast<std::uint64_t>(st.size);
    const std::size_t want = read_off < size ? static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, size - read_off))
                                             : PROBE;
    buf.resize(want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = ::read(fd.get(), buf.data() + got, want - got);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR && !base::interrupt_requested()) continue;
        return -1;
      }
      got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    read_off += got;
    return static_cast<ssize_t>(got);
  }

  // Keeps up to `depth` pieces in flight (by default twice the pool's width).
  bool fill(std::size_t depth = 0) {
    if (depth == 0) depth = 2 * static_cast<std::size_t>(pool.size());
    while (!eof && inflight.size() < depth) {
      if (!ahead_valid) {
        if (read_piece(ahead) < 0) return false;
        ahead_valid = true;
      }
      auto job = std::make_shared<Job>();
      job->input = std::move(ahead);
      ahead_valid = false;
      if (job->input.empty()) {
        job->last = true;  // an empty file: one final empty block
      } else {
        std::string next;
        if (read_piece(next) < 0) return false;
        if (next.empty()) job->last = true;
        else ahead = std::move(next), ahead_valid = true;
      }
      job->dict = tail;
      const std::string& in = job->input;
      if (in.size() >= DICT_SIZE) tail.assign(in, in.size() - DICT_SIZE, DICT_SIZE);
      else tail = (tail + in).substr(tail.size() + in.size() > DICT_SIZE ? tail.size() + in.size() - DICT_SIZE : 0);
      job->in_len = in.size();
      total_in += in.size();
      eof = job->last;
      if (eof) std::string().swap(tail);
      inflight.push_back(job);
      pool.submit(job);
    }
    return true;
  }

  // Small files that follow are opened and queued early, so the workers stay busy across
  // many small entries; bounded by count and bytes.
  FileSource* next = nullptr;
  bool primed = false;
  int prime_errno = 0;

  // Opens the file, or takes the stream made ahead of it when there is one for the file as
  // it was listed, and then does not open it at all. 0, or an errno value.
  int open_file() {
    reset();
    if (password) derive_keys();
    if (made != nullptr) {
      // Made of the default pieces: another kind of piece would give another archive.
      if (pool.how() != PieceCompression::Joined) return EINVAL;
      ahead_stream = *made;
      st = listed;
      opened = true;
      total_in = made->plain_size;
      crc = made->crc;
      eof = true;
      return 0;
    }
    if (made_ahead != nullptr) {
      if (std::optional<DeflatedPiece> piece = made_ahead->load(listed)) {
        auto job = std::make_shared<Job>();
        job->output = std::move(piece->stream);
        job->crc = piece->crc;
        job->in_len = static_cast<std::size_t>(listed.size);
        job->last = true;
        st = listed;
        opened = true;
        total_in = job->in_len;
        eof = true;
        inflight.push_back(std::move(job));
        return 0;
      }
      // The stream ahead is of the pieces this pool makes by default.
      if (std::optional<MadeStream> stream;
          pool.how() == PieceCompression::Joined && (stream = made_ahead->stream_of(listed))) {
        ahead_stream = stream;
        st = listed;
        opened = true;
        total_in = static_cast<std::uint64_t>(listed.size);
        crc = stream->crc;
        eof = true;
        return 0;
      }
    }
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return errno;
    fd.reset(f);
    struct stat now {};
    if (::fstat(f, &now) != 0) return errno;
    st = FileStatus::of(now);
    opened = true;
    return 0;
  }

  void prime() {
    primed = true;
    prime_errno = open_file();
    if (prime_errno == 0 && !fill(1)) prime_errno = errno ? errno : EIO;
  }

  void prefetch_following() {
    constexpr std::size_t MAX_FILES = 32, MAX_BYTES = 4u << 20;
    std::size_t files = 0, bytes = 0;
    for (FileSource* s = next; s && files < MAX_FILES; s = s->next, ++files) {
      if (!s->primed) {
        const auto size = static_cast<std::uint64_t>(s->listed.size);
        if (size > PIECE_SIZE || bytes + size > MAX_BYTES) return;
        s->prime();
      }
      bytes += static_cast<std::size_t>(s->st.size);
    }
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    if (base::interrupt_requested()) {
      interrupted = true;
      return fail(ZIP_ER_READ, EINTR);
    }
    if (key_job && !start_cipher()) return fail(ZIP_ER_INTERNAL, 0);
    if (!own_bytes.empty()) return give_own_bytes(data, len);
    if (ahead_stream && ahead_pos < ahead_stream->size) return give_ahead_stream(static_cast<char*>(data), len);
    while (!current || current_pos == current->output.size()) {
      current.reset();
      if (!fill()) {
        const int err = errno;
        if (base::interrupt_requested()) interrupted = true;
        return fail(ZIP_ER_READ, err);
      }
      prefetch_following();
      if (inflight.empty()) {
        if (cipher && !mac_sent) {
          const AesMac mac = cipher->finish();
          own_bytes.assign(reinterpret_cast<const char*>(mac.data()), mac.size());
          mac_sent = true;
          return give_own_bytes(data, len);
        }
        finished = true;
        return 0;
      }
      current = std::move(inflight.front());
      inflight.erase(inflight.begin());
      current->wait();
      if (!current->error.empty()) return fail(ZIP_ER_INTERNAL, 0);
      if (cipher) cipher->encrypt(current->output.data(), current->output.size());
      crc = crc32_combine(crc, current->crc, static_cast<z_off_t>(total_in_of(*current)));
      total_out += current->output.size();
      base::count_work(current->in_len);
      current_pos = 0;
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), current->output.size() - current_pos);
    std::memcpy(data, current->output.data() + current_pos, n);
    current_pos += n;
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t give_ahead_stream(char* data, zip_uint64_t len) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, ahead_stream->size - ahead_pos));
    errno = 0;
    if (base::pread_full(ahead_stream->fd, data, n, ahead_stream->offset + ahead_pos) != n) {
      const int err = errno;
      return fail(ZIP_ER_READ, err != 0 ? err : EIO);
    }
    if (cipher) cipher->encrypt(data, n);
    // Progress counts the file's bytes, in proportion to the stream handed out.
    auto share = [&](std::uint64_t pos) {
      return static_cast<std::uint64_t>(static_cast<long double>(total_in) * static_cast<long double>(pos) /
                                        static_cast<long double>(ahead_stream->size));
    };
    const std::uint64_t counted = share(ahead_pos);
    ahead_pos += n;
    total_out += n;
    base::count_work(share(ahead_pos) - counted);
    return static_cast<zip_int64_t>(n);
  }

  // The input length of a finished piece (its input buffer is released after compression).
  static std::size_t total_in_of(const Job& j) { return j.in_len; }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        base::set_work_item(std::filesystem::path(path).filename().string());
        if (primed) {
          primed = false;
          if (prime_errno != 0) return fail(ZIP_ER_OPEN, prime_errno);
          return 0;
        }
        if (const int err = open_file(); err != 0) return fail(ZIP_ER_OPEN, err);
        return 0;
      }
      case ZIP_SOURCE_READ:
        return read(data, len);
      case ZIP_SOURCE_CLOSE:
        drain();
        current.reset();
        std::string().swap(ahead);
        std::string().swap(tail);
        fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        // The file's status when it was opened, or before that when it was listed: libzip
        // asks several times, and a stat of its path each time costs more than the entry.
        const FileStatus& now = opened ? st : listed;
        auto* zst = static_cast<zip_stat_t*>(data);
        zip_stat_init(zst);
        zst->size = finished ? total_in : static_cast<zip_uint64_t>(now.size);
        zst->mtime = clamp_dos_time(now.mtime.tv_sec);
        zst->comp_method = ZIP_CM_DEFLATE;
        zst->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
        if (password) {
          zst->encryption_method = ZIP_EM_AES_256;
          zst->valid |= ZIP_STAT_ENCRYPTION_METHOD;
        }
        if (finished) {
          // AE-2: the CRC of the plain data is left out.
          zst->comp_size = total_out + (password ? AES_OVERHEAD : 0);
          zst->crc = password ? 0 : static_cast<zip_uint32_t>(crc);
          zst->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FileSource*>(self)->call(data, len, cmd);
  }
};

struct ZipDiscard {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// An archive with no entries: libzip removes such a file on close instead of writing it.
void write_empty_zip(const std::filesystem::path& zip_path) {
  static constexpr char EOCD[22] = {'P', 'K', 5, 6};
  base::write_file_atomic(zip_path, std::string_view(EOCD, sizeof EOCD));
}

}  // namespace

void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries,
               const ZipOptions& options) {
  if (entries.empty()) {
    write_empty_zip(zip_path);
    return;
  }
  // Declared before the archive: libzip reads the sources inside zip_close and calls back into
  // them when the archive is discarded, so they must outlive it.
  const unsigned hw = std::thread::hardware_concurrency();
  Deflater pool(options.workers != 0 ? options.workers : hw == 0 ? 2 : std::min(hw, 4u), options.pieces);
  std::vector<std::unique_ptr<FileSource>> sources;
  sources.reserve(entries.size());
  ZipSink sink(zip_path);
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* sink_source = zip_source_function_create(&ZipSink::callback, &sink, &ze);
  std::unique_ptr<zip_t, ZipDiscard> za(
      sink_source != nullptr ? zip_open_from_source(sink_source, ZIP_CREATE | ZIP_TRUNCATE, &ze) : nullptr);
  if (!za) {
    if (sink_source != nullptr) zip_source_free(sink_source);
    std::string msg = fmt::format("Cannot create ZIP '{}': {}", zip_path.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw std::runtime_error(msg);
  }
  zip_error_fini(&ze);

  for (const ZipEntry& e : entries) {
    sources.push_back(std::make_unique<FileSource>(e.source, pool, options.ahead));
    sources.back()->password = options.password;
    if (sources.size() > 1) sources[sources.size() - 2]->next = sources.back().get();
    FileSource* fs = sources.back().get();
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("Cannot add to ZIP: {}", base::errno_text(errno, e.source)));
    fs->listed = FileStatus::of(st);
    if (e.made != nullptr) {
      fs->made = e.made;
      fs->listed.size = static_cast<off_t>(e.made->plain_size);
    }

    std::unique_ptr<zip_source_t, SourceFree> src(zip_source_function(za.get(), &FileSource::callback, fs));
    if (!src) throw std::runtime_error("zip_source_function failed: " + zip_error_text(za.get()));
    zip_int64_t idx = zip_file_add(za.get(), e.name.c_str(), src.get(), ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0)
      throw std::runtime_error(fmt::format("Cannot add '{}' to ZIP: {}", e.name, zip_error_text(za.get())));
    src.release();  // owned by the archive now
    auto index = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
      throw std::runtime_error("zip_set_file_compression failed: " + zip_error_text(za.get()));
    // The source hands out the entry already encrypted; libzip is told only the method, for
    // the headers (method 99 and the AES extra field), and so encrypts nothing itself.
    if (options.password && zip_file_set_encryption(za.get(), index, ZIP_EM_AES_256, nullptr) != 0)
      throw std::runtime_error("zip_file_set_encryption failed: " + zip_error_text(za.get()));
    if (zip_file_set_mtime(za.get(), index, clamp_dos_time(st.st_mtime), 0) != 0)
      throw std::runtime_error("zip_file_set_mtime failed: " + zip_error_text(za.get()));
    // The file's own permission bits, as zip(1) and Python's zipfile record them. libzip would
    // otherwise record 0666, and unzip then extracts every copy writable by anyone. Set-id and
    // sticky bits are left out.
    const auto unix_mode = static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 0777));
    if (zip_file_set_external_attributes(za.get(), index, 0, ZIP_OPSYS_UNIX, unix_mode << 16) != 0)
      throw std::runtime_error("zip_file_set_external_attributes failed: " + zip_error_text(za.get()));
  }

  if (zip_close(za.get()) != 0) {
    std::string msg = zip_error_text(za.get());
    bool interrupted = base::interrupt_requested();
    for (const auto& s : sources) interrupted = interrupted || s->interrupted;
    if (interrupted) throw Interrupted();  // za's deleter discards the archive
    for (const auto& s : sources) {
      if (!s->failure.empty()) msg += " (" + s->failure + ")";
    }
    if (!sink.failure().empty()) msg += " (" + sink.failure() + ")";
    throw std::runtime_error(fmt::format("Cannot write ZIP '{}': {}", zip_path.string(), msg));
  }
  za.release();  // closed successfully, nothing left to free
}

}  // namespace quarn::core
