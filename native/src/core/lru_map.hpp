#pragma once
// A hash map that holds at most a fixed number of entries: putting a new key into a full map
// first drops the entry used least recently. Tables filled from what a simulator or a peer
// sends (names, lookups asked for) use it so that no stream of fresh ids can grow them without
// end. Writes and `touch` count as uses; `find` and iteration leave the order alone.
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace zoph {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
public:
    using value_type = std::pair<const K, V>;
    using const_iterator = typename std::list<value_type>::const_iterator;

    explicit LruMap(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    LruMap(const LruMap& other) : capacity_(other.capacity_), order_(other.order_) { reindex(); }
    LruMap& operator=(const LruMap& other) {
        if (this != &other) {
            capacity_ = other.capacity_;
            order_ = other.order_;
            reindex();
        }
        return *this;
    }
    LruMap(LruMap&&) noexcept = default;
    LruMap& operator=(LruMap&&) noexcept = default;

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    std::size_t capacity() const { return capacity_; }

    // Least recently used first.
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }
    // The stored value; throws std::out_of_range when the key is absent.
    const V& at(const K& key) const { return index_.at(key)->second; }
    // The stored value, made empty when absent; the entry becomes the most recently used.
    V& operator[](const K& key) { return *try_emplace(key).first; }

    // Marks the entry as used now; answers whether the key was present.
    bool touch(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.splice(order_.end(), order_, it->second);
        return true;
    }

    // Adds the key when absent (the value is then made from `args`); either way the entry
    // becomes the most recently used. Answers the stored value and whether it was added.
    template <class... Args>
    std::pair<V*, bool> try_emplace(const K& key, Args&&... args) {
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return {&it->second->second, false};
        }
        if (index_.size() >= capacity_) pop_oldest();
        order_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        auto last = std::prev(order_.end());
        index_.emplace(last->first, last);
        return {&last->second, true};
    }

    // Stores the value under the key, replacing an earlier one; the entry becomes the most
    // recently used.
    template <class T>
    void insert_or_assign(const K& key, T&& value) {
        auto [stored, added] = try_emplace(key, std::forward<T>(value));
        if (!added) *stored = std::forward<T>(value);
    }

    bool erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }

    // Drops the least recently used entry (nothing when empty).
    void pop_oldest() {
        if (order_.empty()) return;
        index_.erase(order_.front().first);
        order_.pop_front();
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

private:
    void reindex() {
        index_.clear();
        for (auto it = order_.begin(); it != order_.end(); ++it) index_.emplace(it->first, it);
    }

    std::size_t capacity_;
    std::list<value_type> order_;
    std::unordered_map<K, typename std::list<value_type>::iterator, Hash> index_;
};

}  // namespace zoph
