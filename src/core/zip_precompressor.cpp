#include "core/detail/zip_precompressor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <vector>

#include "base/fs_util.hpp"
#include "base/worker_pool.hpp"
#include "core/hashing.hpp"

namespace quarn::core {

// The precompressor's queue, its thread, and the streams it made.
struct ZipPrecompressor::State {
  // Files above this are left to the ZIP, which cuts them into pieces for all its
  // threads; the ones below are the many small files whose compression is most of the work.
  static constexpr std::uint64_t MAX_SIZE = 256u << 10;
  // Queued paths cost memory; beyond this many waiting, files are left to the ZIP.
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
        made = compress_one(item);
      } catch (const std::exception&) {
        // Out of memory or the like: the file is left to the ZIP.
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

  std::optional<Ready> compress_one(const Item& item) {
    int f = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return std::nullopt;
    base::UniqueFd fd(f);
    struct stat before {}, after {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) > MAX_SIZE)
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
    Ready r{FileStatus::of(before), spill_end + pending.size(), static_cast<std::uint32_t>(piece.stream.size()),
            piece.crc};
    pending += piece.stream;
    return r;
  }

  std::optional<DeflatedPiece> load(const FileStatus& st) const {
    if (!finished) return std::nullopt;
    const auto it = std::lower_bound(ready.begin(), ready.end(), st, [](const Ready& r, const FileStatus& s) {
      return r.file.dev != s.dev ? r.file.dev < s.dev : r.file.ino < s.ino;
    });
    if (it == ready.end() || !it->file.same(st)) return std::nullopt;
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
  if (!s.started || size > State::MAX_SIZE) return;
  const std::optional<std::array<unsigned char, 32>> digest = sha256_from_hex(sha256);
  if (!digest) return;
  State::Item item{path, *digest};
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
  if (s.started) {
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

}  // namespace quarn::core
