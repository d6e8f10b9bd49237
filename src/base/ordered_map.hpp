#pragma once
// A string-keyed map that iterates in insertion order with hashed look-up. Elements live in a
// deque of pairs, so `for (const auto& [key, value] : map)` walks them in the order added,
// adding never moves them (pointers and references stay valid until an erase), and the hash
// index holds views of the stored keys rather than second copies.
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <deque>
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
    _index.clear();
  }

  V* find(std::string_view key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_items[it->second].second;
  }
  const V* find(std::string_view key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_items[it->second].second;
  }
  bool contains(std::string_view key) const { return _index.count(key) != 0; }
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
    if (V* v = find(key)) return *v;
    _items.emplace_back(std::move(key), std::move(value));
    _index.emplace(_items.back().first, _items.size() - 1);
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
  void reindex() {
    _index.clear();
    for (std::size_t i = 0; i < _items.size(); ++i) _index.emplace(_items[i].first, i);
  }

  std::deque<value_type> _items;
  std::unordered_map<std::string_view, std::size_t> _index;
};

}  // namespace quarn::base
