// A small open-addressing hash table keyed by string views, for the
// tokenizer's constant word tables and its per-call token set: one hash per
// word, no node allocations.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace docmill::search {

inline uint64_t hash_view(std::string_view s) {
    // FNV-1a over 8-byte words with a final mix; words here are short.
    uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (i < s.size()) __builtin_memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * 0x100000001b3ULL;
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

// Maps views to a small value; the views must outlive the table.
template <class V>
class ViewTable {
  public:
    explicit ViewTable(size_t expected = 16) { reset(expected); }

    void reset(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        size_ = 0;
    }

    // Inserts when absent; returns true when it was inserted.
    bool insert(std::string_view key, uint64_t h, V value = V{}) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        Slot *s = probe(key, h);
        if (s->used) return false;
        *s = Slot{key, h, value, true};
        ++size_;
        return true;
    }
    bool insert(std::string_view key, V value = V{}) { return insert(key, hash_view(key), value); }

    // The value of `key`, inserted as V{} when absent.
    V &operator[](std::string_view key) {
        uint64_t h = hash_view(key);
        insert(key, h);
        return probe(key, h)->value;
    }

    const V *find(std::string_view key, uint64_t h) const {
        const Slot *s = const_cast<ViewTable *>(this)->probe(key, h);
        return s->used ? &s->value : nullptr;
    }
    const V *find(std::string_view key) const { return find(key, hash_view(key)); }
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.size(); }

  private:
    struct Slot {
        std::string_view key;
        uint64_t hash = 0;
        V value{};
        bool used = false;
    };

    Slot *probe(std::string_view key, uint64_t h) {
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot &s = slots_[i];
            if (!s.used || (s.hash == h && s.key == key)) return &s;
        }
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{});
        size_ = 0;
        for (const Slot &s : old)
            if (s.used) insert(s.key, s.hash, s.value);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace docmill::search
