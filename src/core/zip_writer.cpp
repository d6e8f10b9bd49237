#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <zip.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/uuid.hpp"
#include "core/deflate_blocks.hpp"
#include "core/hashing.hpp"

namespace quarn::core {
namespace {

// Default deflate level (zlib's Z_DEFAULT_COMPRESSION); libzip's own default is level 9.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

// Whether pieces go through libdeflate and are joined (false only in tests, to exercise the
// zlib path a failed join falls back on).
std::atomic<bool> g_join_pieces{true};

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

// Parallel deflate. Each file is cut into CHUNK-sized pieces that worker threads compress
// independently, each ending on a byte boundary with an empty stored block (the last one with
// a final block), so the pieces joined in order form one ordinary deflate stream. The CRC-32
// of the whole file is combined from the pieces'. libzip receives the result as
// already-compressed data and writes it unchanged.
// At most a few pieces are in flight per file, so memory stays bounded whatever the sizes.
constexpr std::size_t CHUNK = 1u << 20;
constexpr std::size_t DICT = 32768;

struct Job {
  std::string input;
  std::string dict;
  bool last = false;
  std::size_t in_len = 0;
  std::string output;
  uLong crc = 0;
  bool done = false;
  std::string error;
};

// Whether deflate could shrink `data` by no more than a fraction of a percent, as with
// random, encrypted or already compressed bytes, on which zlib spends most of its time
// searching for matches that are not there, only to emit stored blocks in the end. Two cheap
// bounds decide it. Each 16 KiB span must have an empirical byte entropy of at least 7.98
// bits, so no Huffman code, however deflate cuts its blocks, saves more than 0.25% (entropy
// is concave: a block over several spans is at least as mixed as their average). And
// hardly any 4-byte sequence may recur within the 32 KiB window, so matches cannot cover
// more than about 0.1% of it. Text fails the first test within its first span.
// Data shorter than a span is one span, whose bound allows for the smaller sample: at least
// 8 - 266/n bits for n bytes (random bytes average 8 - 184/n, five standard deviations
// above it), so no Huffman code saves more than 33 bytes, less than a dynamic block's own
// code table costs. Below 512 bytes the question is not worth asking.
bool incompressible(std::string_view data) {
  constexpr std::size_t SPAN = 16384;
  constexpr std::size_t MIN_SIZE = 512;
  constexpr double MIN_BITS = 7.98;
  if (data.size() < MIN_SIZE) return false;
  const double min_bits = data.size() < SPAN ? 8.0 - 266.0 / static_cast<double>(data.size()) : MIN_BITS;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Text is told at once: of random bytes' first 256, about 128 are below 0x80 (200 or more
  // is nine standard deviations away).
  std::size_t low = 0;
  for (std::size_t i = 0; i < 256; ++i) low += bytes[i] < 0x80;
  if (low >= 200) return false;
  // Entropy, span by span; a short tail joins the last full span. Four histograms keep
  // repeated bytes from waiting on each other's counter.
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t len = data.size() - off < 2 * SPAN ? data.size() - off : SPAN;
    std::uint32_t counts[4][256] = {};
    const unsigned char* p = bytes + off;
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      ++counts[0][p[i]];
      ++counts[1][p[i + 1]];
      ++counts[2][p[i + 2]];
      ++counts[3][p[i + 3]];
    }
    for (; i < len; ++i) ++counts[0][p[i]];
    double bits = 0;
    const double n = static_cast<double>(len);
    for (std::size_t b = 0; b < 256; ++b) {
      const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
      if (c != 0) bits -= c * std::log2(c / n);
    }
    if (bits < min_bits * n) return false;
    off += len;
  }
  // Repeats. Only positions whose 4-byte hash has three chosen bits clear are looked at,
  // about one in eight: the choice depends on the content alone, so both copies of any
  // repeated run are sampled at the same places, and repeats covering a fraction of the
  // data show up as about that fraction of the samples. Hashes are computed 64 at a time
  // and the sampled positions visited from a bit mask, which keeps branches predictable.
  constexpr std::size_t WINDOW = 32768;
  constexpr unsigned TABLE_BITS = 14;
  constexpr std::uint32_t SAMPLE_BITS = 0x3800;
  struct Slot {
    std::uint32_t pos_plus_one, value;
  };
  std::vector<Slot> last(std::size_t{1} << TABLE_BITS, Slot{0, 0});
  const std::size_t limit = data.size() / 8000;  // 0.1% of the about data.size() / 8 samples
  std::size_t repeats = 0;
  const std::size_t positions = data.size() - 3;
  for (std::size_t base = 0; base < positions; base += 64) {
    const std::size_t m = std::min<std::size_t>(64, positions - base);
    std::uint32_t hashes[64];
    for (std::size_t j = 0; j < m; ++j) {
      std::uint32_t v;
      std::memcpy(&v, bytes + base + j, 4);
      hashes[j] = v * 2654435761u;
    }
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < m; ++j) mask |= static_cast<std::uint64_t>((hashes[j] & SAMPLE_BITS) == 0) << j;
    while (mask != 0) {
      const auto j = static_cast<std::size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      const std::size_t i = base + j;
      std::uint32_t v;
      std::memcpy(&v, bytes + i, 4);
      Slot& slot = last[hashes[j] >> (32 - TABLE_BITS)];
      repeats += static_cast<std::size_t>(slot.pos_plus_one != 0 && slot.value == v && i + 1 - slot.pos_plus_one <= WINDOW);
      slot = Slot{static_cast<std::uint32_t>(i + 1), v};
    }
    if (repeats > limit) return false;
  }
  return true;
}

// `job.input` as stored deflate blocks (at most 65,535 bytes each), the last one final when
// the piece ends the file. A piece always starts on a byte boundary (the one before it ended
// with a sync flush or a stored block), and stored blocks end on one, so the stream stays
// whole.
void store(Job& job) {
  constexpr std::size_t MAX_STORED = 65535;
  const std::string& in = job.input;
  job.output.clear();
  job.output.reserve(in.size() + (in.size() / MAX_STORED + 1) * 5);
  for (std::size_t off = 0; off < in.size();) {
    const std::size_t len = std::min(MAX_STORED, in.size() - off);
    const bool final_block = job.last && off + len == in.size();
    const auto n = static_cast<std::uint16_t>(len);
    const auto nn = static_cast<std::uint16_t>(~n);
    const char header[5] = {static_cast<char>(final_block ? 1 : 0), static_cast<char>(n & 0xff),
                            static_cast<char>(n >> 8), static_cast<char>(nn & 0xff), static_cast<char>(nn >> 8)};
    job.output.append(header, sizeof header);
    job.output.append(in, off, len);
    off += len;
  }
  std::string().swap(job.input);
}

struct LibdeflateFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One thread's compressors: libdeflate for most pieces, and zlib, made only when a piece
// needs it (a failed join, or tests that ask for it).
class PieceCompressor {
 public:
  PieceCompressor() : _whole(libdeflate_alloc_compressor(DEFLATE_LEVEL)) {}
  ~PieceCompressor() {
    if (_z_ready) deflateEnd(&_z);
  }
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // Fills job.output and job.crc from job.input (released after), or sets job.error.
  void compress(Job& job) {
    try {
      if (!_whole) throw std::runtime_error("libdeflate_alloc_compressor failed");
      // libdeflate's CRC-32 (the same checksum) uses carry-less multiplication where the CPU has it.
      job.crc = libdeflate_crc32(0, job.input.data(), job.input.size());
      if (incompressible(job.input)) {
        store(job);
        return;
      }
      if (!job.input.empty() && (g_join_pieces || (job.last && job.dict.empty()))) {
        // libdeflate at the same level: a standard deflate stream, usually a little smaller
        // than zlib's, in half the time. It knows no flushes, so a piece that others follow
        // is turned into one that joins them (its final flag cleared, an empty stored block
        // after it); the last piece keeps its final block. Pieces are compressed without the
        // previous piece as a dictionary, which costs well under 1% on 1 MiB pieces. The
        // stream goes into this thread's own buffer, sized for the worst case, and is copied
        // out at its length: a finished piece waits for libzip holding only what it needs (a
        // tenth of the bound for text), not a megabyte.
        _scratch.resize(libdeflate_deflate_compress_bound(_whole.get(), job.input.size()));
        const std::size_t n = libdeflate_deflate_compress(_whole.get(), job.input.data(), job.input.size(),
                                                          _scratch.data(), _scratch.size());
        if (n == 0) throw std::runtime_error("libdeflate_deflate_compress failed");
        job.output.reserve(n + 16);  // room for the join's few bytes
        job.output.assign(_scratch.data(), n);
        if (job.last || make_joinable(job.output)) {
          std::string().swap(job.input);
          return;
        }
        // The walk found no well-formed stream, which libdeflate does not write: zlib, primed
        // with the previous piece and ended with a sync flush, still joins correctly.
      }
      if (!_z_ready) {
        if (deflateInit2(&_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
          throw std::runtime_error("deflateInit2 failed");
        _z_ready = true;
      }
      z_stream& z = _z;
      if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflateReset failed");
      if (!job.dict.empty() &&
          deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dict.data()),
                               static_cast<uInt>(job.dict.size())) != Z_OK)
        throw std::runtime_error("deflateSetDictionary failed");
      job.output.resize(deflateBound(&z, job.input.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(job.input.data());
      z.avail_in = static_cast<uInt>(job.input.size());
      std::size_t produced = 0;
      const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
      while (true) {
        if (produced == job.output.size()) job.output.resize(job.output.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
        z.avail_out = static_cast<uInt>(job.output.size() - produced);
        int rc = deflate(&z, flush);
        produced = job.output.size() - z.avail_out;
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        if (job.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
      }
      job.output.resize(produced);
      job.output.shrink_to_fit();
      std::string().swap(job.input);
    } catch (const std::exception& e) {
      job.error = e.what();
    }
  }

 private:
  std::unique_ptr<libdeflate_compressor, LibdeflateFree> _whole;
  std::string _scratch;
  z_stream _z{};
  bool _z_ready = false;
};

class DeflatePool {
 public:
  explicit DeflatePool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) _threads.emplace_back([this] { run(); });
  }
  ~DeflatePool() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _work_cv.notify_all();
    for (std::thread& t : _threads) t.join();
  }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  void submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(_mutex);
      _queue.push_back(std::move(job));
    }
    _work_cv.notify_one();
  }
  void wait(const Job& job) {
    std::unique_lock lock(_mutex);
    _done_cv.wait(lock, [&] { return job.done; });
  }
  unsigned size() const { return static_cast<unsigned>(_threads.size()); }

 private:
  void run() {
    PieceCompressor compressor;
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(_mutex);
        _work_cv.wait(lock, [&] { return _stop || !_queue.empty(); });
        if (_stop) break;
        job = std::move(_queue.front());
        _queue.pop_front();
      }
      compressor.compress(*job);
      {
        std::lock_guard lock(_mutex);
        job->done = true;
      }
      _done_cv.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _work_cv, _done_cv;
  std::deque<std::shared_ptr<Job>> _queue;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

// What an entry needs of its file's status: a struct stat is three times the size, and
// there is one for each of many thousands of entries.
struct FileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  static FileStatus of(const struct stat& s) { return {s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim}; }
  // The same file, unchanged: same inode, size, modification and change times.
  bool same(const FileStatus& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

}  // namespace

// The precompressor's queue, its thread, and the streams it made.
struct ZipPrecompressor::State {
  // Files above this are left to write_zip, which cuts them into pieces for all its
  // threads; the ones below are the many small files whose compression is most of the work.
  static constexpr std::uint64_t MAX_SIZE = 256u << 10;
  // Queued paths cost memory; beyond this many waiting, files are left to write_zip.
  static constexpr std::size_t MAX_QUEUED = 4096;
  // An idle thread is woken once this many files wait, not for each one: a wake-up costs
  // about as much as compressing a small file.
  static constexpr std::size_t WAKE_BATCH = 32;

  struct Item {
    std::string path;
    std::array<unsigned char, 32> sha256;
  };
  struct Ready {
    FileStatus file;  // as it was read
    std::uint64_t offset;
    std::uint32_t compressed_size, crc;
  };

  base::UniqueFd spill;
  std::mutex mutex;
  std::condition_variable work_cv, idle_cv;
  std::deque<Item> queue;
  bool stop = false, busy = false, finished = false;
  bool idle = false;      // the thread waits for a batch
  bool draining = false;  // tests: any queued file is enough to wake it
  std::vector<Ready> ready;  // sorted by file once finished
  // The worker's alone: streams gather in `pending`, which goes to the file at `spill_end`
  // once it holds PENDING_MAX bytes and when the thread stops.
  static constexpr std::size_t PENDING_MAX = 256u << 10;
  std::string pending;
  std::uint64_t spill_end = 0;
  std::thread thread;
  mutable std::atomic<std::size_t> taken{0};  // streams write_zip used


  void run() {
    // Idle priority: this thread runs only on a core no other thread wants, so it takes
    // what the stages before the ZIP leave of the machine and little more.
    sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    PieceCompressor compressor;
    std::unique_lock lock(mutex);
    while (true) {
      if (queue.empty()) {
        idle = true;
        work_cv.wait(lock, [&] { return stop || queue.size() >= (draining ? 1 : WAKE_BATCH); });
        idle = false;
      }
      if (stop) break;
      Item item = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      std::optional<Ready> made;
      try {
        made = compress_one(compressor, item);
      } catch (const std::exception&) {
        // Out of memory or the like: the file is left to write_zip.
      }
      lock.lock();
      busy = false;
      if (made) ready.push_back(*made);
      if (pending.size() >= PENDING_MAX) write_pending(lock);
      if (queue.empty()) idle_cv.notify_all();
    }
    write_pending(lock);
    std::string().swap(pending);
    busy = false;
    idle_cv.notify_all();
  }

  // Writes the gathered streams (under the lock, which it releases while writing). When the
  // file takes no more (a full disk), the streams not written are dropped and nothing more
  // is compressed ahead; what was written stays usable.
  void write_pending(std::unique_lock<std::mutex>& lock) {
    if (pending.empty()) return;
    const std::uint64_t start = spill_end;
    lock.unlock();
    const bool ok = base::pwrite_full(spill.get(), pending.data(), pending.size(), start) == pending.size();
    lock.lock();
    if (!ok) {
      ready.erase(std::remove_if(ready.begin(), ready.end(), [&](const Ready& r) { return r.offset >= start; }),
                  ready.end());
      stop = true;
    }
    spill_end = start + pending.size();
    pending.clear();
  }

  std::optional<Ready> compress_one(PieceCompressor& compressor, const Item& item) {
    int f = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return std::nullopt;
    base::UniqueFd fd(f);
    struct stat before {}, after {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) > MAX_SIZE)
      return std::nullopt;
    // One byte more than the size, to see a file that grew. A read that stops short at the
    // size is the end: a file that changed meanwhile fails the status comparison after it.
    Job job;
    const auto size = static_cast<std::size_t>(before.st_size);
    job.input.resize(size + 1);
    std::size_t got = 0;
    while (got < job.input.size()) {
      const ssize_t r = ::read(fd.get(), job.input.data() + got, job.input.size() - got);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
      if (got == size) break;
    }
    if (got != size || ::fstat(fd.get(), &after) != 0 || !FileStatus::of(before).same(FileStatus::of(after)))
      return std::nullopt;
    job.input.resize(size);
    if (sha256_of(job.input) != item.sha256) return std::nullopt;
    job.last = true;
    job.in_len = size;
    compressor.compress(job);
    if (!job.error.empty()) return std::nullopt;
    Ready r{FileStatus::of(before), spill_end + pending.size(), static_cast<std::uint32_t>(job.output.size()),
            static_cast<std::uint32_t>(job.crc)};
    pending += job.output;
    return r;
  }

  // The stream made of the file `st` describes, as a finished piece; nothing when there is
  // none, the file has changed since, or the stream cannot be read back.
  std::shared_ptr<Job> load(const FileStatus& st) const {
    if (!finished) return nullptr;
    const auto it = std::lower_bound(ready.begin(), ready.end(), st, [](const Ready& r, const FileStatus& s) {
      return r.file.dev != s.dev ? r.file.dev < s.dev : r.file.ino < s.ino;
    });
    if (it == ready.end() || !it->file.same(st)) return nullptr;
    auto job = std::make_shared<Job>();
    job->output.resize(it->compressed_size);
    if (base::pread_full(spill.get(), job->output.data(), job->output.size(), it->offset) != job->output.size())
      return nullptr;
    job->crc = it->crc;
    job->in_len = static_cast<std::size_t>(it->file.size);
    job->last = true;
    job->done = true;
    ++taken;
    return job;
  }
};

ZipPrecompressor::ZipPrecompressor(const std::filesystem::path& spill_dir) : _state(std::make_unique<State>()) {
  const int fd = base::open_unnamed_temp(spill_dir);
  if (fd < 0) return;
  _state->spill.reset(fd);
  _state->thread = std::thread([s = _state.get()] { s->run(); });
}

ZipPrecompressor::~ZipPrecompressor() { finish(); }

void ZipPrecompressor::add(const std::string& path, std::uint64_t size, const std::string& sha256) {
  State& s = *_state;
  if (!s.thread.joinable() || size > State::MAX_SIZE || sha256.size() != 64) return;
  State::Item item{path, {}};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const int hi = nibble(sha256[2 * i]), lo = nibble(sha256[2 * i + 1]);
    if (hi < 0 || lo < 0) return;  // an error text in place of a digest
    item.sha256[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    if (s.stop || s.queue.size() >= State::MAX_QUEUED) return;
    s.queue.push_back(std::move(item));
    wake = s.idle && s.queue.size() >= (s.draining ? 1 : State::WAKE_BATCH);
  }
  if (wake) s.work_cv.notify_one();
}

std::size_t ZipPrecompressor::finish() {
  State& s = *_state;
  if (s.thread.joinable()) {
    {
      std::lock_guard lock(s.mutex);
      s.stop = true;
    }
    s.work_cv.notify_all();
    s.thread.join();
    std::deque<State::Item>().swap(s.queue);
    std::sort(s.ready.begin(), s.ready.end(), [](const State::Ready& a, const State::Ready& b) {
      return a.file.dev != b.file.dev ? a.file.dev < b.file.dev : a.file.ino < b.file.ino;
    });
    s.ready.shrink_to_fit();
  }
  s.finished = true;
  return s.ready.size();
}

std::size_t ZipPrecompressor::taken_for_tests() const { return _state->taken; }

void ZipPrecompressor::drain_for_tests() {
  State& s = *_state;
  std::unique_lock lock(s.mutex);
  s.draining = true;
  s.work_cv.notify_one();
  s.idle_cv.wait(lock, [&] { return s.stop || !s.thread.joinable() || (s.queue.empty() && !s.busy); });
}

namespace {

// A libzip source that streams one file through the pool, checking for an interrupt at
// every piece. libzip pulls data only inside zip_close, from C code, so an interrupt is
// reported as a read error and turned back into quarn::Interrupted afterwards.
struct FileSource {
  std::string path;
  DeflatePool& pool;
  const ZipPrecompressor::State* made_ahead;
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
  std::string tail;  // last DICT bytes of the previous piece
  std::shared_ptr<Job> current;
  std::size_t current_pos = 0;
  std::uint64_t total_in = 0, total_out = 0, read_off = 0;
  uLong crc = 0;

  FileSource(std::string p, DeflatePool& pl, const ZipPrecompressor::State* a)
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
    for (const auto& j : inflight) pool.wait(*j);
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
  }

  // Reads the next piece: up to CHUNK bytes of what the file's size says is left, or a small
  // probe at the expected end (which finds the end, or data appended meanwhile). Buffers are
  // sized to what is read, so many small files cost little. -1 with errno on failure.
  ssize_t read_piece(std::string& buf) {
    constexpr std::size_t PROBE = 4096;
    const auto size = static_cast<std::uint64_t>(st.size);
    const std::size_t want = read_off < size ? static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - read_off))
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
      if (in.size() >= DICT) tail.assign(in, in.size() - DICT, DICT);
      else tail = (tail + in).substr(tail.size() + in.size() > DICT ? tail.size() + in.size() - DICT : 0);
      job->in_len = in.size();
      total_in += in.size();
      eof = job->last;
      if (eof) std::string().swap(tail);
      inflight.push_back(job);
      pool.submit(std::move(job));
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
    if (made_ahead != nullptr) {
      if (std::shared_ptr<Job> job = made_ahead->load(listed)) {
        st = listed;
        opened = true;
        total_in = job->in_len;
        eof = true;
        inflight.push_back(std::move(job));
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
        if (size > CHUNK || bytes + size > MAX_BYTES) return;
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
    while (!current || current_pos == current->output.size()) {
      current.reset();
      if (!fill()) {
        const int err = errno;
        if (base::interrupt_requested()) interrupted = true;
        return fail(ZIP_ER_READ, err);
      }
      prefetch_following();
      if (inflight.empty()) {
        finished = true;
        return 0;
      }
      current = std::move(inflight.front());
      inflight.erase(inflight.begin());
      pool.wait(*current);
      if (!current->error.empty()) return fail(ZIP_ER_INTERNAL, 0);
      crc = crc32_combine(crc, current->crc, static_cast<z_off_t>(total_in_of(*current)));
      total_out += current->output.size();
      current_pos = 0;
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), current->output.size() - current_pos);
    std::memcpy(data, current->output.data() + current_pos, n);
    current_pos += n;
    return static_cast<zip_int64_t>(n);
  }

  // The input length of a finished piece (its input buffer is released after compression).
  static std::size_t total_in_of(const Job& j) { return j.in_len; }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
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
        if (finished) {
          zst->comp_size = total_out;
          zst->crc = static_cast<zip_uint32_t>(crc);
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

// Where the archive goes: a temporary file beside the target, renamed over it on commit and
// removed on rollback. libzip's own file writes through stdio in 4 KiB pieces and, for every
// entry, seeks back to finish its local header, reads the block there and writes it again.
// Here writes gather in a buffer of BUFFER bytes, and a header finished while it is still in
// the buffer is patched in place, so a small entry costs no system call of its own.
class ZipSink {
 public:
  explicit ZipSink(std::filesystem::path target) : _target(std::move(target)) { zip_error_init(&_error); }
  ~ZipSink() {
    if (_fd.valid()) rollback();
    zip_error_fini(&_error);
  }
  ZipSink(const ZipSink&) = delete;
  ZipSink& operator=(const ZipSink&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ZipSink*>(self)->call(data, len, cmd);
  }

  const std::string& failure() const { return _failure; }

 private:
  static constexpr std::size_t BUFFER = std::size_t{256} << 10;

  zip_int64_t fail(int zip_code, int sys_err) {
    zip_error_set(&_error, zip_code, sys_err);
    if (_failure.empty() && sys_err != 0) _failure = base::errno_text(sys_err, _temp.empty() ? _target : _temp);
    return -1;
  }

  bool flush() {
    if (base::pwrite_full(_fd.get(), _buf.data(), _buf.size(), _buf_start) != _buf.size()) {
      fail(ZIP_ER_WRITE, errno);
      return false;
    }
    _buf_start += _buf.size();
    _buf.clear();
    return true;
  }

  zip_int64_t write(const char* data, std::size_t len) {
    // A write outside the buffered stretch, or one that would overfill it, starts a new one.
    if (_pos < _buf_start || _pos > _buf_start + _buf.size() || (_pos - _buf_start) + len > BUFFER) {
      if (!flush()) return -1;
      _buf_start = _pos;
    }
    const std::size_t at = static_cast<std::size_t>(_pos - _buf_start);
    if (at + len > _buf.size()) _buf.resize(at + len);
    std::memcpy(_buf.data() + at, data, len);
    _pos += len;
    _end = std::max(_end, _pos);
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t begin_write() {
    // Created as libzip would: mode 0666 less the umask, under a name no other file has.
    for (int attempt = 0; attempt < 100; ++attempt) {
      _temp = _target;
      _temp += "." + base::random_hex(4);
      const int f = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f >= 0) {
        _fd.reset(f);
        _buf.reserve(BUFFER);
        _buf_start = _pos = _end = 0;
        return 0;
      }
      if (errno != EEXIST) return fail(ZIP_ER_TMPOPEN, errno);
    }
    return fail(ZIP_ER_TMPOPEN, EEXIST);
  }

  zip_int64_t commit() {
    if (!flush()) return -1;
    std::string().swap(_buf);
    if (::close(_fd.release()) != 0) {
      const int e = errno;
      ::unlink(_temp.c_str());
      return fail(ZIP_ER_WRITE, e);
    }
    if (::rename(_temp.c_str(), _target.c_str()) != 0) {
      const int e = errno;
      ::unlink(_temp.c_str());
      return fail(ZIP_ER_RENAME, e);
    }
    _temp.clear();  // it is the archive now
    return 0;
  }

  void rollback() {
    _fd.reset();
    std::string().swap(_buf);
    if (!_temp.empty()) ::unlink(_temp.c_str());
  }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_STAT:
        // There is no archive to read: a new one is written in place of whatever is there.
        return fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
        return begin_write();
      case ZIP_SOURCE_WRITE:
        return write(static_cast<const char*>(data), static_cast<std::size_t>(len));
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(_pos);
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &_error);
        if (args == nullptr) return -1;
        const zip_int64_t from = args->whence == SEEK_SET   ? 0
                                 : args->whence == SEEK_CUR ? static_cast<zip_int64_t>(_pos)
                                 : args->whence == SEEK_END ? static_cast<zip_int64_t>(_end)
                                                            : -1;
        if (from < 0 || from + args->offset < 0) return fail(ZIP_ER_INVAL, 0);
        _pos = static_cast<std::uint64_t>(from + args->offset);
        return 0;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return commit();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        rollback();
        return 0;
      case ZIP_SOURCE_REMOVE:
        if (::unlink(_target.c_str()) != 0 && errno != ENOENT) return fail(ZIP_ER_REMOVE, errno);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&_error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:  // reading: an archive only ever written
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  std::filesystem::path _target, _temp;
  base::UniqueFd _fd;
  std::string _buf;              // the bytes from _buf_start on, not yet in the file
  std::uint64_t _buf_start = 0;  // the file offset of _buf's first byte
  std::uint64_t _pos = 0;        // where the next write goes
  std::uint64_t _end = 0;        // the archive's length so far
  zip_error_t _error{};
  std::string _failure;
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

namespace {
std::atomic<unsigned> g_workers_for_tests{0};
}

void set_zip_workers_for_tests(unsigned workers) { g_workers_for_tests = workers; }

void set_zip_joined_pieces_for_tests(bool joined) { g_join_pieces = joined; }

void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries,
               const ZipPrecompressor* ahead) {
  if (entries.empty()) {
    write_empty_zip(zip_path);
    return;
  }
  // Declared before the archive: libzip reads the sources inside zip_close and calls back into
  // them when the archive is discarded, so they must outlive it.
  unsigned hw = std::thread::hardware_concurrency();
  const unsigned forced = g_workers_for_tests;
  DeflatePool pool(forced != 0 ? forced : hw == 0 ? 2 : std::min(hw, 4u));  // bounds the pieces in flight too
  const ZipPrecompressor::State* ahead_state = ahead != nullptr ? ahead->state() : nullptr;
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
    sources.push_back(std::make_unique<FileSource>(e.source, pool, ahead_state));
    if (sources.size() > 1) sources[sources.size() - 2]->next = sources.back().get();
    FileSource* fs = sources.back().get();
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("Cannot add to ZIP: {}", base::errno_text(errno, e.source)));
    fs->listed = FileStatus::of(st);

    std::unique_ptr<zip_source_t, SourceFree> src(zip_source_function(za.get(), &FileSource::callback, fs));
    if (!src) throw std::runtime_error("zip_source_function failed: " + zip_error_text(za.get()));
    zip_int64_t idx = zip_file_add(za.get(), e.name.c_str(), src.get(), ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0)
      throw std::runtime_error(fmt::format("Cannot add '{}' to ZIP: {}", e.name, zip_error_text(za.get())));
    src.release();  // owned by the archive now
    auto index = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
      throw std::runtime_error("zip_set_file_compression failed: " + zip_error_text(za.get()));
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
