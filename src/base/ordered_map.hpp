#pragma once
// A string-keyed map that iterates in insertion order with hashed look-up. Elements live in a
// deque of pairs, so `for (const auto& [key, value] : map)` walks them in the order added,
// adding never moves them (pointers and references stay valid until an erase), and the hash
// index is one flat open-addressed table of element numbers, not a node per key: a scan
// looks an indicator up for every match, and the node chains cost a cache miss per step.
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::base {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::deque<value_type>::iterator;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) : _items(o._items) { reindex(); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      _items = o._items;
      reindex();
    }
    return *this;
  }
  // A moved deque keeps its elements where they are, so the views stay valid.
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() { return _items.begin(); }
  iterator end() { return _items.end(); }
  const_iterator begin() const { return _items.begin(); }
  const_iterator end() const { return _items.end(); }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  void clear() {
    _items.clear();
    _slots.clear();
  }

  V* find(std::string_view key) {
    const std::size_t at = locate(key, hash_of(key));
    return at == NONE ? nullptr : &_items[at].second;
  }
  const V* find(std::string_view key) const {
    const std::size_t at = locate(key, hash_of(key));
    return at == NONE ? nullptr : &_items[at].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  V& at(const std::string& key) {
    V* v = find(key);
    if (v == nullptr) throw std::out_of_range(key);
    return *v;
  }
  const V& at(const std::string& key) const {
    const V* v = find(key);
    if (v == nullptr) throw std::out_of_range(key);
    return *v;
  }
  // Appends (key, value) unless the key exists; returns the stored value either way.
  V& emplace(std::string key, V value) {
    const std::uint64_t h = hash_of(key);
    const std::size_t at = locate(key, h);
    if (at != NONE) return _items[at].second;
    _items.emplace_back(std::move(key), std::move(value));
    add_to_index(h, _items.size() - 1);
    return _items.back().second;
  }
  // The value under `key`, appended default-constructed when the key is new.
  V& operator[](const std::string& key) {
    if (V* v = find(key)) return *v;
    return emplace(key, V{});
  }
  // Stores `value` under `key`: a new key goes to the end, an existing key keeps its place.
  V& insert_or_assign(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return *v;
    }
    return emplace(key, std::move(value));
  }
  // Removes every element for which pred(key, value) is true, keeping the order of the rest.
  template <class Pred>
  void erase_if(Pred pred) {
    std::deque<value_type> kept;
    for (auto& item : _items)
      if (!pred(item.first, item.second)) kept.push_back(std::move(item));
    _items = std::move(kept);
    reindex();
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // A slot holds the element number plus one in its low half (0: empty) and the upper half of
  // the key's hash in its high half, so most mismatches are settled without touching a key.
  std::size_t locate(std::string_view key, std::uint64_t h) const {
    if (_slots.empty()) return NONE;
    const std::size_t mask = _slots.size() - 1;
    const std::uint64_t tag = h >> 32;
    for (std::size_t pos = static_cast<std::size_t>(h) & mask;; pos = (pos + 1) & mask) {
      const std::uint64_t slot = _slots[pos];
      if (slot == 0) return NONE;
      const std::size_t at = static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
      if ((slot >> 32) == tag && _items[at].first == key) return at;
    }
  }

  void add_to_index(std::uint64_t h, std::size_t at) {
    // Kept at most half full, so probe runs stay short.
    if (2 * _items.size() > _slots.size()) {
      reindex();
      return;
    }
    place(h, at);
  }

  void place(std::uint64_t h, std::size_t at) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t pos = static_cast<std::size_t>(h) & mask;
    while (_slots[pos] != 0) pos = (pos + 1) & mask;
    _slots[pos] = ((h >> 32) << 32) | (static_cast<std::uint64_t>(at) + 1);
  }

  void reindex() {
    std::size_t size = 16;
    while (size < 2 * _items.size()) size *= 2;
    _slots.assign(size, 0);
    for (std::size_t i = 0; i < _items.size(); ++i) place(hash_of(_items[i].first), i);
  }

  std::deque<value_type> _items;
  std::vector<std::uint64_t> _slots;
};

}  // namespace quarn::base
