#include "core/detail/zip_precompressor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <vector>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/worker_pool.hpp"
#include "core/hashing.hpp"

namespace quarn::core {

// The precompressor's queue, its thread, and the streams it made.
struct ZipPrecompressor::State {
  // A file of up to one piece is compressed from one read and its stream gathered with
  // others; a larger one is compressed piece by piece, each written out as it is made.
  static constexpr std::uint64_t ONE_PIECE = PIECE_SIZE;
  // A file over one piece is given up once this much of it has compressed to more than
  // nine tenths: the ZIP stores such data at little cost, and its stream would only be
  // written out here and read back.
  static constexpr std::uint64_t INCOMPRESSIBLE_PROBE = 4 * PIECE_SIZE;
  // Queued paths cost memory; beyond this many waiting, files are left to the ZIP.
  static constexpr std::size_t MAX_QUEUED = 4096;
  // An idle thread is woken once this many files wait, not for each one: a wake-up costs
  // about as much as compressing a small file.
  static constexpr std::size_t WAKE_BATCH = 32;

  struct Item {
    std::string path;
    std::uint64_t size;
    std::array<unsigned char, 32> sha256;
  };
  struct Ready {
    FileStatus file;  // as it was read
    std::uint64_t offset, compressed_size;
    std::uint32_t crc;
    bool pieces;  // several pieces, read back a part at a time
  };

  base::UniqueFd spill;
  std::mutex mutex;
  std::condition_variable work_cv, idle_cv;
  std::deque<Item> queue;
  bool stop = false, busy = false, finished = false;
  std::atomic<bool> stopping{false};  // stop, as a file of many pieces checks it between them
  std::size_t large_queued = 0;       // files of many pieces in the queue
  bool idle = false;      // the thread waits for a batch
  bool draining = false;  // tests: any queued file is enough to wake it
  std::vector<Ready> ready;  // sorted by file once finished
  // The worker's alone: streams gather in `pending`, which goes to the file at `spill_end`
  // once it holds PENDING_MAX bytes and when the thread stops.
  static constexpr std::size_t PENDING_MAX = 256u << 10;
  std::string pending;
  std::uint64_t spill_end = 0;
  mutable std::atomic<std::size_t> taken{0};  // streams the ZIP used
  bool started = false;  // the thread runs, until finish()
  std::future<void> worker;
  std::optional<base::WorkerPool> thread;  // last: joined before the rest goes

  void run() {
    // Idle priority: this thread runs only on a core no other thread wants, so it takes
    // what the stages before the ZIP leave of the machine and little more.
    sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    // Its reads of large copies wait for the disk's idle moments too (where the I/O scheduler
    // has classes): the verification and the scan read the same disk at the same time.
    constexpr int IOPRIO_WHO_PROCESS = 1, IOPRIO_CLASS_IDLE = 3, IOPRIO_CLASS_SHIFT = 13;
    (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, ::gettid(), IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    std::unique_lock lock(mutex);
    while (true) {
      if (queue.empty()) {
        idle = true;
        work_cv.wait(lock, [&] { return stop || large_queued > 0 || queue.size() >= (draining ? 1 : WAKE_BATCH); });
        idle = false;
      }
      if (stop) break;
      Item item = std::move(queue.front());
      queue.pop_front();
      busy = true;
      const bool pieces = item.size > ONE_PIECE;
      if (pieces) --large_queued;
      if (pieces) write_pending(lock);  // its stream goes to the file at spill_end
      if (stop) break;
      lock.unlock();
      std::optional<Ready> made;
      bool spill_full = false;
      try {
        made = pieces ? compress_pieces(item, spill_full) : compress_one(item);
      } catch (const std::exception&) {
        // Out of memory or the like: the file is left to the ZIP.
      }
      lock.lock();
      busy = false;
      if (spill_full) stop = true;
      if (made) {
        ready.push_back(*made);
        if (made->pieces) spill_end = made->offset + made->compressed_size;
      }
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

  std::optional<Ready> compress_one(const Item& item) {
    int f = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return std::nullopt;
    base::UniqueFd fd(f);
    struct stat before {}, after {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) > ONE_PIECE)
      return std::nullopt;
    // One byte more than the size, to see a file that grew. A read that stops short at the
    // size is the end: a file that changed meanwhile fails the status comparison after it.
    std::string input;
    const auto size = static_cast<std::size_t>(before.st_size);
    input.resize(size + 1);
    std::size_t got = 0;
    while (got < input.size()) {
      const ssize_t r = ::read(fd.get(), input.data() + got, input.size() - got);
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
    input.resize(size);
    if (sha256_of(input) != item.sha256) return std::nullopt;
    const DeflatedPiece piece = deflate_piece(input, {}, true);
    Ready r{FileStatus::of(before), spill_end + pending.size(), piece.stream.size(), piece.crc, false};
    pending += piece.stream;
    return r;
  }

  // A file of several pieces, cut and compressed as the ZIP would (each piece primed with
  // the end of the one before, the last one ending the stream), each stream written to the
  // file at spill_end as it is made. Nothing when the file is not the one expected, hardly
  // compresses, or the thread is stopped; `spill_full` when the file takes no more.
  std::optional<Ready> compress_pieces(const Item& item, bool& spill_full) {
    int f = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return std::nullopt;
    base::UniqueFd fd(f);
    struct stat before {}, after {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size <= ONE_PIECE || !room_for(size)) return std::nullopt;
    base::Digest sha(base::DigestAlgorithm::Sha256);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string input, dict;
    std::uint64_t in = 0, out = 0;
    while (in < size) {
      if (stopping.load(std::memory_order_relaxed)) return std::nullopt;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, size - in));
      input.resize(want);
      if (base::pread_full(fd.get(), input.data(), want, in) != want) return std::nullopt;
      sha.update(input.data(), want);
      const bool last = in + want == size;
      const DeflatedPiece piece = deflate_piece(input, dict, last);
      crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(want));
      if (base::pwrite_full(spill.get(), piece.stream.data(), piece.stream.size(), spill_end + out) !=
          piece.stream.size()) {
        spill_full = true;
        return std::nullopt;
      }
      in += want;
      out += piece.stream.size();
      if (in >= INCOMPRESSIBLE_PROBE && out * 10 > in * 9) return std::nullopt;
      if (!last) dict.assign(input, want - DICT_SIZE, DICT_SIZE);
    }
    // A read past the size finds a file that grew; the status, one changed meanwhile.
    char more = 0;
    if (base::pread_full(fd.get(), &more, 1, size) != 0 || ::fstat(fd.get(), &after) != 0 ||
        !FileStatus::of(before).same(FileStatus::of(after)))
      return std::nullopt;
    std::array<unsigned char, 32> digest{};
    sha.finish(digest.data());
    if (digest != item.sha256) return std::nullopt;
    return Ready{FileStatus::of(before), spill_end, out, static_cast<std::uint32_t>(crc), true};
  }

  // The streams stay in the file until the ZIP is written beside them, so a large one is
  // made only while the disk keeps room for the file itself twice over and a margin: on a
  // nearly full disk the space goes to the ZIP, which would otherwise fail for want of it.
  bool room_for(std::uint64_t size) const {
    struct statvfs fs {};
    if (::fstatvfs(spill.get(), &fs) != 0) return false;
    const long double free_bytes = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
    return free_bytes >= static_cast<long double>(size) * 2 + static_cast<long double>(256u << 20);
  }

  const Ready* find(const FileStatus& st) const {
    if (!finished) return nullptr;
    const auto it = std::lower_bound(ready.begin(), ready.end(), st, [](const Ready& r, const FileStatus& s) {
      return r.file.dev != s.dev ? r.file.dev < s.dev : r.file.ino < s.ino;
    });
    if (it == ready.end() || !it->file.same(st)) return nullptr;
    return &*it;
  }

  std::optional<DeflatedPiece> load(const FileStatus& st) const {
    const Ready* it = find(st);
    if (it == nullptr || it->pieces) return std::nullopt;
    DeflatedPiece piece;
    piece.stream.resize(it->compressed_size);
    if (base::pread_full(spill.get(), piece.stream.data(), piece.stream.size(), it->offset) != piece.stream.size())
      return std::nullopt;
    piece.crc = it->crc;
    ++taken;
    return piece;
  }
};

ZipPrecompressor::ZipPrecompressor(const std::filesystem::path& spill_dir) : _state(std::make_unique<State>()) {
  const int fd = base::open_unnamed_temp(spill_dir);
  if (fd < 0) return;
  _state->spill.reset(fd);
  _state->thread.emplace(1);
  _state->worker = _state->thread->submit([s = _state.get()] { s->run(); });
  _state->started = true;
}

ZipPrecompressor::~ZipPrecompressor() { finish(); }

void ZipPrecompressor::add(const std::string& path, std::uint64_t size, const std::string& sha256) {
  State& s = *_state;
  if (!s.started) return;
  const std::optional<std::array<unsigned char, 32>> digest = sha256_from_hex(sha256);
  if (!digest) return;
  State::Item item{path, size, *digest};
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    if (s.stop || s.queue.size() >= State::MAX_QUEUED) return;
    s.queue.push_back(std::move(item));
    // A file of many pieces is worth waking the thread for on its own.
    if (size > State::ONE_PIECE) ++s.large_queued;
    wake = s.idle && (s.queue.size() >= (s.draining ? 1 : State::WAKE_BATCH) || s.large_queued > 0);
  }
  if (wake) s.work_cv.notify_one();
}

std::size_t ZipPrecompressor::finish() {
  State& s = *_state;
  if (s.started) {
    s.stopping = true;
    {
      std::lock_guard lock(s.mutex);
      s.stop = true;
    }
    s.work_cv.notify_all();
    s.worker.wait();
    s.thread.reset();
    s.started = false;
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
  s.idle_cv.wait(lock, [&] { return s.stop || !s.started || (s.queue.empty() && !s.busy); });
}

std::optional<DeflatedPiece> ZipPrecompressor::load(const FileStatus& st) const { return _state->load(st); }

std::optional<MadeStream> ZipPrecompressor::stream_of(const FileStatus& st) const {
  const State::Ready* r = _state->find(st);
  if (r == nullptr || !r->pieces) return std::nullopt;
  ++_state->taken;
  return MadeStream{_state->spill.get(), r->offset, r->compressed_size, static_cast<std::uint64_t>(st.size), r->crc};
}

}  // namespace quarn::core
