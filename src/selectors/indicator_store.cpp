#include "selectors/indicator_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <fmt/format.h>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/worker_pool.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector.hpp"

namespace quarn::selectors {

namespace {

constexpr std::uint64_t NONE = ~std::uint64_t{0};
constexpr std::uint32_t OUTSIDE = ~std::uint32_t{0};
// The deepest a partition is split; what is still too large there is grouped anyway.
constexpr unsigned MAX_DEPTH = 6;
constexpr unsigned SPLIT_BITS = 6;  // a split makes 64 parts

// Flags of a record.
constexpr std::uint8_t SIGHTING_IF_FIRST = 1;  // not an occurrence when it is the first sighting
constexpr std::uint8_t SIGHTING_ONLY = 2;      // never an occurrence

// A record of one sighting, as the partitions hold it; then the context's bytes, then the
// value's when it does not lie in the context.
struct RecordHead {
  std::uint64_t seq;
  std::int64_t us;
  std::uint32_t scan;
  std::uint32_t context_size;
  std::uint32_t value_size;
  std::uint32_t value_at;  // the value's offset in the context, or OUTSIDE
  std::uint16_t type;
  std::uint8_t flags;
};

// Before each chunk a partition writes out: the partition's chunk before it, and its size.
struct ChunkHead {
  std::uint64_t prev;
  std::uint64_t size;
};

// Before each run of an indicator's occurrences: the next run (NONE at the last) and its size.
struct RunHead {
  std::uint64_t next;
  std::uint64_t size;
};

struct OccurrenceHead {
  std::uint32_t scan;
  std::uint32_t context_size;
  std::int64_t us;
};

// An indicator as the lists hold it; then the value's bytes.
struct EntryHead {
  std::uint64_t first_seq;
  std::int64_t first_us;
  std::uint64_t count;
  std::uint64_t first_run;  // NONE without occurrences
  std::uint32_t first_scan;
  std::uint32_t evidence;
  std::uint32_t value_size;
  std::uint32_t origins[IndicatorStore::FIRST_ORIGINS];  // the scans of its first occurrences
  std::uint16_t type;
  std::uint8_t n_origins;
};

template <class T>
T load(std::string_view bytes) {
  T out;
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

template <class T>
std::string_view bytes_of(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// splitmix64's finaliser over the value's hash and the type: the partition takes the top bits,
// each split the next ones, a grouping's table the low ones.
std::uint64_t key_hash(std::uint16_t type, std::string_view value) {
  std::uint64_t h = std::hash<std::string_view>{}(value) + 0x9E3779B97F4A7C15ull * (type + 1u);
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// A record read back: views into the bytes it was read from.
struct Record {
  RecordHead head;
  std::string_view context;
  std::string_view value;
};

}  // namespace

// The keys seen so far, exactly, while they fit in their budget: hashed slots over keys copied
// into blocks.
struct IndicatorStore::KnownKeys {
  enum class Result { Inserted, Found, Full };
  struct Key {
    const char* data;
    std::uint32_t size;
    std::uint16_t type;
  };
  std::vector<std::uint64_t> slots;  // hash's high half << 32 | key number + 1; 0 empty
  std::vector<Key> keys;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t left = 0;
  std::size_t bytes = 0;

  // The slot holding the key, or the empty one where it would go.
  struct Place {
    std::size_t slot;
    bool found;
  };
  Place locate(std::uint64_t h, std::uint16_t type, std::string_view value) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t pos = h & mask;; pos = (pos + 1) & mask) {
      const std::uint64_t slot = slots[pos];
      if (slot == 0) return {pos, false};
      const Key& k = keys[(slot & 0xFFFFFFFFu) - 1];
      if ((slot >> 32) == (h >> 32) && k.type == type && std::string_view(k.data, k.size) == value) return {pos, true};
    }
  }
  bool contains(std::uint64_t h, std::uint16_t type, std::string_view value) const {
    return !slots.empty() && locate(h, type, value).found;
  }
  Result find_or_insert(std::uint64_t h, std::uint16_t type, std::string_view value, std::size_t budget) {
    if (contains(h, type, value)) return Result::Found;
    // Kept at most half full, so probe runs stay short.
    const std::size_t grown = 2 * (keys.size() + 1) > slots.size() ? std::max<std::size_t>(64, 2 * slots.size()) : 0;
    const std::size_t cost = value.size() + sizeof(Key) + (grown != 0 ? (grown - slots.size()) * sizeof(std::uint64_t) : 0);
    if (bytes + cost > budget || keys.size() >= 0xFFFFFFFEu) return Result::Full;
    if (grown != 0) rehash(grown);
    const Place at = locate(h, type, value);
    keys.push_back({keep(value), static_cast<std::uint32_t>(value.size()), type});
    slots[at.slot] = ((h >> 32) << 32) | keys.size();
    bytes += cost;
    return Result::Inserted;
  }
  void rehash(std::size_t size) {
    std::vector<std::uint64_t> old(size, 0);
    old.swap(slots);
    for (std::uint64_t slot : old) {
      if (slot == 0) continue;
      const Key& k = keys[(slot & 0xFFFFFFFFu) - 1];
      const std::uint64_t h = key_hash(k.type, {k.data, k.size});
      std::size_t pos = h & (slots.size() - 1);
      while (slots[pos] != 0) pos = (pos + 1) & (slots.size() - 1);
      slots[pos] = slot;
    }
  }
  const char* keep(std::string_view value) {
    if (value.size() > left) {
      const std::size_t size = std::max<std::size_t>(value.size(), std::size_t{1} << 20);
      blocks.push_back(std::make_unique<char[]>(size));
      free = blocks.back().get();
      left = size;
    }
    char* at = free;
    if (!value.empty()) std::memcpy(at, value.data(), value.size());
    free += value.size();
    left -= value.size();
    return at;
  }
};

struct IndicatorStore::Partition {
  std::string buffer;
  std::uint64_t last_chunk = NONE;
};

// What one grouping thread writes: the parts of the partitions it split, the runs of
// occurrences, and the leaves' lists. Kept between resolves for reuse.
struct IndicatorStore::Grouper {
  std::unique_ptr<base::SpillFile> split, occurrences, entries;
  std::vector<Leaf> leaves;
};

// A stretch of records: in a file, or in a partition's buffer.
struct IndicatorStore::Span {
  const base::SpillFile* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  const std::string* memory = nullptr;
};

namespace {

// Hands every record of `spans` to fn(const Record&), in order.
template <class F>
void for_each_record(const std::vector<IndicatorStore::Span>& spans, F&& fn) {
  constexpr std::size_t HEAD = sizeof(RecordHead);
  auto parse = [&](auto&& take) {
    Record r;
    r.head = load<RecordHead>(take(HEAD));
    const bool outside = r.head.value_at == OUTSIDE;
    const std::string_view body = take(r.head.context_size + (outside ? r.head.value_size : 0));
    r.context = body.substr(0, r.head.context_size);
    r.value = outside ? body.substr(r.head.context_size) : r.context.substr(r.head.value_at, r.head.value_size);
    fn(r);
  };
  std::size_t seen = 0;
  for (const auto& span : spans) {
    if (span.memory != nullptr) {
      std::string_view rest(*span.memory);
      while (!rest.empty()) {
        parse([&](std::size_t n) {
          if (rest.size() < n) throw std::runtime_error("The indicator records are damaged");
          const std::string_view out = rest.substr(0, n);
          rest.remove_prefix(n);
          return out;
        });
      }
      continue;
    }
    base::SpillReader reader(*span.file, span.offset, span.offset + span.size, std::size_t{256} << 10);
    while (!reader.done()) {
      parse([&](std::size_t n) { return reader.take(n); });
      if (++seen % 65536 == 0) base::check_interrupt();
    }
  }
}

}  // namespace

// The indicators of one partition being grouped: a table of their keys, and per indicator
// what its list entry needs and the occurrences not yet written out.
struct IndicatorStore::Grouping {
  struct Entry {
    std::uint64_t first_seq;
    std::int64_t first_us;
    std::uint64_t count = 0;
    std::uint64_t first_run = NONE;
    std::uint64_t last_run = NONE;
    std::uint32_t first_scan;
    std::uint32_t last_ordinal = 0;
    std::uint32_t origins[FIRST_ORIGINS];
    std::uint8_t n_origins = 0;
    std::uint16_t type;
    std::string value;
    std::vector<std::uint32_t> ordinals;  // the distinct evidence ordinals, sorted
    std::string pending;                  // occurrences not yet written out
  };
  std::vector<std::uint64_t> slots;
  std::vector<Entry> entries;
  std::size_t key_bytes = 0;
  std::size_t pending = 0;

  // The entry for the key, made when new (`made` is then set).
  Entry& find_or_add(const Record& r, bool& made) {
    const std::uint64_t h = key_hash(r.head.type, r.value);
    if (2 * (entries.size() + 1) > slots.size()) rehash(std::max<std::size_t>(1024, 2 * slots.size()));
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = h & mask;
    for (;; pos = (pos + 1) & mask) {
      const std::uint64_t slot = slots[pos];
      if (slot == 0) break;
      Entry& e = entries[(slot & 0xFFFFFFFFu) - 1];
      if ((slot >> 32) == (h >> 32) && e.type == r.head.type && e.value == r.value) {
        made = false;
        return e;
      }
    }
    made = true;
    Entry& e = entries.emplace_back();
    e.first_seq = r.head.seq;
    e.first_us = r.head.us;
    e.first_scan = r.head.scan;
    e.type = r.head.type;
    e.value.assign(r.value);
    slots[pos] = ((h >> 32) << 32) | entries.size();
    key_bytes += sizeof(Entry) + r.value.size() + 2 * sizeof(std::uint64_t);
    return e;
  }
  void rehash(std::size_t size) {
    slots.assign(size, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t h = key_hash(entries[i].type, entries[i].value);
      std::size_t pos = h & (size - 1);
      while (slots[pos] != 0) pos = (pos + 1) & (size - 1);
      slots[pos] = ((h >> 32) << 32) | (i + 1);
    }
  }
  // Writes the entry's gathered occurrences out as a run chained to its last one.
  static void write_run(Entry& e, base::SpillFile& out, std::size_t& pending) {
    if (e.pending.empty()) return;
    const std::uint64_t at = out.append(bytes_of(RunHead{NONE, e.pending.size()}));
    out.append(e.pending);
    if (e.last_run == NONE) {
      e.first_run = at;
    } else {
      out.write_at(e.last_run, bytes_of(at));  // the `next` of the run before
    }
    e.last_run = at;
    pending -= e.pending.size();
    std::string().swap(e.pending);
  }
  // Once the gathered occurrences pass the budget: the entries holding more than the average
  // first (so runs stay long and few), then all if that did not halve them.
  void write_out(base::SpillFile& out, std::size_t budget) {
    std::size_t holding = 0;
    for (const Entry& e : entries) holding += !e.pending.empty();
    const std::size_t average = holding == 0 ? 0 : pending / holding;
    for (Entry& e : entries)
      if (e.pending.size() > average) write_run(e, out, pending);
    if (pending > budget / 2)
      for (Entry& e : entries) write_run(e, out, pending);
  }
};

std::uint32_t IndicatorStore::begin_scan(const ScanOrigin* origin) {
  if (_closed) throw std::logic_error("IndicatorStore::begin_scan after close");
  _scans.push_back(origin);
  return static_cast<std::uint32_t>(_scans.size() - 1);
}

IndicatorStore::IndicatorStore(std::filesystem::path directory, StoreLimits limits)
    : _directory(std::move(directory)),
      _limits(limits),
      _known(std::make_unique<KnownKeys>()),
      _records(std::make_unique<base::SpillFile>(_directory, "the indicator store", limits.file_piece)),
      _partitions(PARTITIONS) {}

IndicatorStore::~IndicatorStore() = default;

std::optional<std::uint16_t> IndicatorStore::find_type(std::string_view type) const {
  for (std::size_t k = 0; k < EXTRACTORS.size(); ++k)
    if (EXTRACTORS[k].type == type) return static_cast<std::uint16_t>(k);
  for (std::size_t k = 0; k < _custom_types.size(); ++k)
    if (_custom_types[k] == type) return static_cast<std::uint16_t>(EXTRACTORS.size() + k);
  return std::nullopt;
}

std::uint16_t IndicatorStore::type_number(std::string_view type) {
  if (const std::optional<std::uint16_t> known = find_type(type)) return *known;
  _custom_types.emplace_back(type);
  return static_cast<std::uint16_t>(EXTRACTORS.size() + _custom_types.size() - 1);
}

std::string_view IndicatorStore::type_name(std::uint16_t number) const {
  if (number < EXTRACTORS.size()) return EXTRACTORS[number].type;
  return _custom_types.at(number - EXTRACTORS.size());
}

IndicatorStore::Sighting IndicatorStore::add(std::string_view type, std::string_view value, std::string_view context,
                                             base::TimePoint timestamp, bool only_sighting) {
  if (_scans.empty()) throw std::logic_error("IndicatorStore::add before begin_scan");
  if (_closed) throw std::logic_error("IndicatorStore::add after close");
  if (context.size() > 0xFFFFFFF0u || value.size() > 0xFFFFFFF0u)
    throw std::runtime_error("A match is too long to be recorded");
  _resolved = false;
  const std::uint16_t t = type_number(type);
  const std::uint64_t h = key_hash(t, value);
  Sighting sighting = Sighting::Unknown;
  if (!_known_full) {
    switch (_known->find_or_insert(h, t, value, _limits.known_keys_bytes)) {
      case KnownKeys::Result::Inserted: sighting = Sighting::New; break;
      case KnownKeys::Result::Found: sighting = Sighting::Seen; break;
      case KnownKeys::Result::Full:
        // Every later scan's counts are settled at the end anyway: the set is of no more use.
        _known_full = true;
        _known = std::make_unique<KnownKeys>();
        break;
    }
  }
  RecordHead head{};
  head.seq = _next_seq++;
  head.us = timestamp.time_since_epoch().count();
  head.scan = static_cast<std::uint32_t>(_scans.size() - 1);
  head.context_size = static_cast<std::uint32_t>(context.size());
  head.value_size = static_cast<std::uint32_t>(value.size());
  const bool inside = !value.empty() && value.data() >= context.data() &&
                      value.data() + value.size() <= context.data() + context.size();
  head.value_at = inside ? static_cast<std::uint32_t>(value.data() - context.data()) : (value.empty() ? 0 : OUTSIDE);
  head.type = t;
  head.flags = static_cast<std::uint8_t>((only_sighting ? SIGHTING_ONLY : 0) |
                                         (_scans.back()->evidence_id.empty() ? SIGHTING_IF_FIRST : 0));
  Partition& p = _partitions[h >> 56];
  const std::size_t n = sizeof head + context.size() + (head.value_at == OUTSIDE ? value.size() : 0);
  if (!p.buffer.empty() && p.buffer.size() + n > _limits.partition_buffer) flush_partition(p, *_records);
  p.buffer.append(bytes_of(head));
  p.buffer.append(context);
  if (head.value_at == OUTSIDE) p.buffer.append(value);
  return sighting;
}

void IndicatorStore::flush_partition(Partition& p, base::SpillFile& file) {  // static
  if (p.buffer.empty()) return;
  const std::uint64_t at = file.append(bytes_of(ChunkHead{p.last_chunk, p.buffer.size()}));
  file.append(p.buffer);
  p.last_chunk = at;
  p.buffer.clear();
}

namespace {

// The chunks a partition wrote to `file` (its last at `last`), in the order written.
std::vector<IndicatorStore::Span> chunks_of(const base::SpillFile& file, std::uint64_t last, std::uint64_t& bytes) {
  std::vector<IndicatorStore::Span> spans;
  for (std::uint64_t at = last; at != NONE;) {
    ChunkHead head;
    file.read(at, sizeof head, reinterpret_cast<char*>(&head));
    spans.push_back({&file, at + sizeof head, head.size, nullptr});
    bytes += head.size;
    at = head.prev;
  }
  std::reverse(spans.begin(), spans.end());
  return spans;
}

}  // namespace

// An emptied scratch file, made when there is none yet.
void IndicatorStore::fresh_file(std::unique_ptr<base::SpillFile>& file) const {
  if (file) {
    file->clear();
  } else {
    file = std::make_unique<base::SpillFile>(_directory, "the indicator store", _limits.file_piece);
  }
}

void IndicatorStore::resolve() const {
  if (_resolved) return;
  fresh_file(_order);
  _leaves.clear();
  _readers.clear();
  _top.clear();
  _size = 0;
  _new_in_scan.assign(_scans.size(), 0);
  std::size_t filled = 0;
  for (const Partition& p : _partitions) filled += p.last_chunk != NONE || !p.buffer.empty();
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(base::choose_workers(_workers, 4), std::max<std::size_t>(filled, 1)));
  group_partitions(threads);
  for (unsigned t = 0; t < threads; ++t)
    for (const Leaf& leaf : _groupers[t]->leaves) _leaves.push_back(leaf);
  merge_leaves();
  for (const auto& g : _groupers) g->split->clear();
  _resolved = true;
}

// Groups every partition, taking them in turn on `threads` threads; the first failure on any
// of them stops the others at their next partition and is thrown once all have stopped.
void IndicatorStore::group_partitions(unsigned threads) const {
  while (_groupers.size() < threads) _groupers.push_back(std::make_unique<Grouper>());
  for (const auto& g : _groupers) {
    fresh_file(g->split);
    fresh_file(g->occurrences);
    fresh_file(g->entries);
    g->leaves.clear();
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failing;
  std::exception_ptr failure;
  auto work = [&](Grouper& to) {
    try {
      for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < _partitions.size();) {
        const Partition& p = _partitions[i];
        std::uint64_t bytes = 0;
        std::vector<Span> spans = chunks_of(*_records, p.last_chunk, bytes);
        if (!p.buffer.empty()) spans.push_back({nullptr, 0, p.buffer.size(), &p.buffer});
        bytes += p.buffer.size();
        if (bytes > 0) group(to, spans, 0);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failing);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  if (threads <= 1) {
    work(*_groupers[0]);
  } else {
    base::WorkerPool pool(threads - 1);
    std::vector<std::future<void>> running;
    for (unsigned t = 1; t < threads; ++t) running.push_back(pool.submit([&work, this, t] { work(*_groupers[t]); }));
    work(*_groupers[0]);
    for (auto& f : running) f.get();  // work() catches all, so this only waits
  }
  if (failure) std::rethrow_exception(failure);
}

void IndicatorStore::group(Grouper& to, const std::vector<Span>& spans, unsigned depth) const {
  // Past the deepest split, what is left shares its hash's top bits: grouped whatever it holds.
  if (!group_leaf(to, spans, depth < MAX_DEPTH)) split(to, spans, depth);
}

// Splits a partition whose keys do not fit into parts by the next bits of the keys' hash, and
// groups each part.
void IndicatorStore::split(Grouper& to, const std::vector<Span>& spans, unsigned depth) const {
  const unsigned shift = 56 - SPLIT_BITS * (depth + 1);
  std::vector<Partition> parts(std::size_t{1} << SPLIT_BITS);
  for_each_record(spans, [&](const Record& r) {
    Partition& p = parts[(key_hash(r.head.type, r.value) >> shift) & ((1u << SPLIT_BITS) - 1)];
    const bool outside = r.head.value_at == OUTSIDE;
    const std::size_t n = sizeof r.head + r.context.size() + (outside ? r.value.size() : 0);
    if (!p.buffer.empty() && p.buffer.size() + n > _limits.partition_buffer)
      flush_partition(p, *to.split);
    p.buffer.append(bytes_of(r.head));
    p.buffer.append(r.context);
    if (outside) p.buffer.append(r.value);
  });
  for (Partition& p : parts) {
    std::uint64_t bytes = 0;
    std::vector<Span> part = chunks_of(*to.split, p.last_chunk, bytes);
    if (!p.buffer.empty()) part.push_back({nullptr, 0, p.buffer.size(), &p.buffer});
    bytes += p.buffer.size();
    if (bytes > 0) group(to, part, depth + 1);
  }
}

// Groups a partition's records by indicator; false (with nothing kept) when its keys pass
// their budget.
bool IndicatorStore::group_leaf(Grouper& to, const std::vector<Span>& spans, bool bounded) const {
  base::SpillFile& occurrences = *to.occurrences;
  const std::uint64_t occurrences_start = occurrences.size();
  Grouping g;
  bool over = false;
  try {
    for_each_record(spans, [&](const Record& r) {
      if (over) return;
      bool made = false;
      Grouping::Entry& e = g.find_or_add(r, made);
      if (made && bounded && g.key_bytes > _limits.group_keys_bytes && g.entries.size() > 1) {
        over = true;
        return;
      }
      if ((r.head.flags & SIGHTING_ONLY) != 0 || (made && (r.head.flags & SIGHTING_IF_FIRST) != 0)) return;
      ++e.count;
      if (e.n_origins < FIRST_ORIGINS) e.origins[e.n_origins++] = r.head.scan;
      const std::uint32_t ordinal = _scans[r.head.scan]->evidence_ordinal;
      if (e.ordinals.empty() || ordinal != e.last_ordinal) {
        const auto at = std::lower_bound(e.ordinals.begin(), e.ordinals.end(), ordinal);
        if (at == e.ordinals.end() || *at != ordinal) e.ordinals.insert(at, ordinal);
        e.last_ordinal = ordinal;
      }
      const OccurrenceHead occ{r.head.scan, r.head.context_size, r.head.us};
      const std::size_t before = e.pending.size();
      e.pending.append(bytes_of(occ));
      e.pending.append(r.context);
      g.pending += e.pending.size() - before;
      if (g.pending > _limits.group_buffer_bytes) g.write_out(occurrences, _limits.group_buffer_bytes);
    });
  } catch (...) {
    occurrences.clear(occurrences_start);
    throw;
  }
  if (over) {
    occurrences.clear(occurrences_start);
    return false;
  }
  base::SpillFile& list = *to.entries;
  const std::uint64_t begin = list.size();
  for (Grouping::Entry& e : g.entries) {
    Grouping::write_run(e, occurrences, g.pending);
    EntryHead head{};
    head.first_seq = e.first_seq;
    head.first_us = e.first_us;
    head.count = e.count;
    head.first_run = e.first_run;
    head.first_scan = e.first_scan;
    head.evidence = static_cast<std::uint32_t>(e.ordinals.size());
    head.value_size = static_cast<std::uint32_t>(e.value.size());
    std::copy(e.origins, e.origins + e.n_origins, head.origins);
    head.type = e.type;
    head.n_origins = e.n_origins;
    list.append(bytes_of(head));
    list.append(e.value);
  }
  to.leaves.push_back({&list, begin, list.size(), &occurrences});
  return true;
}

namespace {

// The buffer of each of `n` readers that go through the lists side by side: a few mebibytes
// in all.
std::size_t reader_buffer(std::size_t n) {
  return std::clamp<std::size_t>((std::size_t{4} << 20) / std::max<std::size_t>(n, 1), 4096, std::size_t{64} << 10);
}

}  // namespace

// Merges the partitions' lists (each in order first seen) into the one list, and takes the
// counts and the most frequent on the way.
void IndicatorStore::merge_leaves() const {
  const std::size_t n = _leaves.size();
  const std::size_t buffer = reader_buffer(n);
  std::vector<base::SpillReader> lists;
  lists.reserve(n);
  std::vector<std::pair<std::uint64_t, std::size_t>> heap;  // (first seq, list), smallest on top
  std::vector<EntryHead> heads(n);
  auto next = [&](std::size_t i) {
    if (lists[i].done()) return;
    heads[i] = load<EntryHead>(lists[i].take(sizeof(EntryHead)));
    heap.emplace_back(heads[i].first_seq, i);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  for (std::size_t i = 0; i < n; ++i) {
    lists.emplace_back(*_leaves[i].entries, _leaves[i].begin, _leaves[i].end, buffer);
    next(i);
  }
  struct Top {
    std::uint64_t count, seq, offset;
    std::uint32_t leaf;
  };
  std::vector<Top> top;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const std::size_t i = heap.back().second;
    heap.pop_back();
    const EntryHead& head = heads[i];
    const std::uint64_t at = lists[i].position() - sizeof(EntryHead);
    lists[i].skip(head.value_size);
    _order->append(bytes_of(static_cast<std::uint32_t>(i)));
    ++_size;
    ++_new_in_scan[head.first_scan];
    // Entries come in the order first seen, so a later one beats an earlier only with more.
    if (top.size() < TOP || head.count > top.back().count) {
      const Top t{head.count, head.first_seq, at, static_cast<std::uint32_t>(i)};
      top.insert(std::upper_bound(top.begin(), top.end(), t, [](const Top& a, const Top& b) { return a.count > b.count; }),
                 t);
      if (top.size() > TOP) top.pop_back();
    }
    if (_size % 65536 == 0) base::check_interrupt();
    next(i);
  }
  for (const Top& t : top) _top.emplace_back(t.leaf, t.offset);
  _readers.reserve(n);
  for (const Leaf& leaf : _leaves) _readers.emplace_back(*leaf.occurrences, 0, leaf.occurrences->size(), buffer);
}

std::size_t IndicatorStore::size() const {
  resolve();
  return _size;
}

std::size_t IndicatorStore::new_in_scan(std::uint32_t scan) const {
  resolve();
  return scan < _new_in_scan.size() ? _new_in_scan[scan] : 0;
}

IOCEntry IndicatorStore::entry_at(std::uint32_t leaf, base::SpillReader& entries) const {
  const auto head = load<EntryHead>(entries.take(sizeof(EntryHead)));
  IOCEntry e(IOCEntry::FromStore{}, std::string(entries.take(head.value_size)), type_name(head.type));
  e.first_seen = base::TimePoint(std::chrono::microseconds(head.first_us));
  e.occurrence_count = static_cast<long long>(head.count);
  e._evidence_count = head.evidence;
  e.sources._count = head.count;
  e.sources._store = this;
  e.sources._first_run = head.first_run;
  e.sources._reader = leaf;
  for (std::uint8_t k = 0; k < head.n_origins; ++k) e.sources._first.push_back(_scans[head.origins[k]]);
  return e;
}

// Goes through the leaves' lists side by side in the order first seen, handing each entry's
// leaf and a reader at the entry to fn, which reads or skips it; until fn returns false.
void IndicatorStore::walk(const std::function<bool(std::uint32_t, base::SpillReader&)>& fn) const {
  resolve();
  if (_released) throw std::logic_error("The indicator store was read after it was released");
  const std::size_t buffer = reader_buffer(_leaves.size());
  std::vector<base::SpillReader> lists;
  lists.reserve(_leaves.size());
  for (const Leaf& leaf : _leaves) lists.emplace_back(*leaf.entries, leaf.begin, leaf.end, buffer);
  // Each entry is read from another leaf's buffer, a likely cache miss: the entries a few
  // steps ahead are fetched while these are handed out.
  constexpr std::size_t AHEAD = 12;
  constexpr std::size_t BLOCK = 4096;
  std::vector<std::uint32_t> block;
  block.reserve(BLOCK);
  base::SpillReader order(*_order, 0, _order->size(), std::size_t{64} << 10);
  while (!order.done()) {
    const std::size_t n = std::min<std::uint64_t>(BLOCK, order.left() / sizeof(std::uint32_t));
    const std::string_view numbers = order.take(n * sizeof(std::uint32_t));
    block.resize(n);
    std::memcpy(block.data(), numbers.data(), numbers.size());
    for (std::uint32_t leaf : block)
      if (leaf >= lists.size()) throw std::runtime_error("The indicator records are damaged");
    for (std::size_t i = 0; i < n; ++i) {
      if (i + AHEAD < n)
        if (const char* at = lists[block[i + AHEAD]].next_buffered()) {
          __builtin_prefetch(at);
          __builtin_prefetch(at + 64);
        }
      if (!fn(block[i], lists[block[i]])) return;
    }
    base::check_interrupt();
  }
}

namespace {

void skip_entry(base::SpillReader& entries) {
  const auto head = load<EntryHead>(entries.take(sizeof(EntryHead)));
  entries.skip(head.value_size);
}

}  // namespace

void IndicatorStore::for_each(const std::function<bool(const IOCEntry&)>& fn, std::size_t first) const {
  std::size_t skipped = 0;
  walk([&](std::uint32_t leaf, base::SpillReader& entries) {
    if (skipped < first) {
      ++skipped;
      skip_entry(entries);
      return true;
    }
    return fn(entry_at(leaf, entries));
  });
}

void IndicatorStore::for_each_of_type(std::string_view type, const std::function<bool(const IOCEntry&)>& fn) const {
  const std::optional<std::uint16_t> number = find_type(type);
  if (!number) return;
  walk([&](std::uint32_t leaf, base::SpillReader& entries) {
    const std::uint64_t at = entries.position();
    const auto head = load<EntryHead>(entries.take(sizeof(EntryHead)));
    if (head.type != *number) {
      entries.skip(head.value_size);
      return true;
    }
    entries.seek(at);
    return fn(entry_at(leaf, entries));
  });
}

std::vector<IOCEntry> IndicatorStore::top(std::size_t n) const {
  resolve();
  if (_released) throw std::logic_error("The indicator store was read after it was released");
  std::vector<IOCEntry> out;
  for (std::size_t i = 0; i < _top.size() && i < n; ++i) {
    const auto [leaf, offset] = _top[i];
    base::SpillReader entries(*_leaves.at(leaf).entries, offset, _leaves.at(leaf).end, 4096);
    out.push_back(entry_at(leaf, entries));
  }
  return out;
}

void IndicatorStore::close() {
  resolve();
  _closed = true;
  _records->clear();
  std::vector<Partition>().swap(_partitions);
  _known.reset();
}

void IndicatorStore::release() {
  close();
  const std::lock_guard<std::mutex> lock(_reading);
  _released = true;
  _readers.clear();
  _leaves.clear();
  _top.clear();
  if (_order) _order->clear();
  for (const auto& g : _groupers) {
    g->split->clear();
    g->occurrences->clear();
    g->entries->clear();
  }
}

void IndicatorStore::release_read_buffers() const {
  const std::lock_guard<std::mutex> lock(_reading);
  for (base::SpillReader& r : _readers) r.release();
}

void IndicatorStore::visit_runs(std::uint32_t reader, std::uint64_t run, std::size_t limit,
                                void (*call)(void*, const IOCSource&), void* fn) const {
  const std::lock_guard<std::mutex> lock(_reading);
  if (_released) throw std::logic_error("The indicator store was read after it was released");
  base::SpillReader& in = _readers.at(reader);
  while (limit > 0 && run != NONE) {
    in.seek(run);
    const auto head = load<RunHead>(in.take(sizeof(RunHead)));
    std::uint64_t left = head.size;
    while (limit > 0 && left > 0) {
      const auto occ = load<OccurrenceHead>(in.take(sizeof(OccurrenceHead)));
      IOCSource s;
      s.origin = _scans.at(occ.scan);
      s.timestamp = base::TimePoint(std::chrono::microseconds(occ.us));
      s.context = in.take(occ.context_size);
      left -= sizeof occ + occ.context_size;
      --limit;
      call(fn, s);
    }
    run = head.next;
  }
}

base::Json IOCSource::to_dict() const {
  return base::Json{
      {"evidence_id", origin->evidence_id},
      {"filename", origin->filename},
      {"context", context},
      {"timestamp", base::utc_iso(timestamp)}
  };
}

void IOCSource::write_json(base::JsonStream& out) const {
  out.begin_object();
  out.key("evidence_id").value(origin->evidence_id);
  out.key("filename").value(origin->filename);
  out.key("context").value(context);
  out.key("timestamp").value(base::utc_iso(timestamp));
  out.end_object();
}

void IOCSources::append(const ScanOrigin* origin, std::string_view context, base::TimePoint timestamp) {
  if (_store != nullptr) throw std::logic_error("The occurrences of a stored indicator are read-only");
  _held.push_back({origin, std::string(context), timestamp});
  ++_count;
}

void IOCSources::visit(std::size_t limit, void (*call)(void*, const IOCSource&), void* fn) const {
  limit = std::min(limit, _count);
  if (_store != nullptr) {
    _store->visit_runs(_reader, _first_run, limit, call, fn);
    return;
  }
  for (std::size_t i = 0; i < limit; ++i) {
    const IOCSource s{_held[i].origin, _held[i].context, _held[i].timestamp};
    call(fn, s);
  }
}

std::vector<const ScanOrigin*> IOCSources::first_origins(std::size_t limit) const {
  limit = std::min(limit, _count);
  std::vector<const ScanOrigin*> out;
  if (_store != nullptr && limit <= _first.size()) return {_first.begin(), _first.begin() + static_cast<std::ptrdiff_t>(limit)};
  for_each([&](const IOCSource& s) { out.push_back(s.origin); }, limit);
  return out;
}

}  // namespace quarn::selectors
