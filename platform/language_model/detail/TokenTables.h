#pragma once

// The tables a tokenizer looks pieces up in: merges by pair of ids, the vocabulary by text, and the
// added tokens by their bytes.

#include "platform/language_model/Tokenizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace parlune::language_model::detail {

// Open-addressing map from a pair of ids to (rank, merged id). Filled by several threads at once
// (a slot is claimed with a compare-and-swap on its key), then only read.
class MergeTable {
public:
    struct Entry {
        std::atomic<std::uint64_t> key{kEmpty};
        std::atomic<std::int32_t> rank{std::numeric_limits<std::int32_t>::max()};
        TokenId merged = 0;
    };

    void reserve(std::size_t n);

    // Keeps the best (lowest) rank when a pair is listed twice.
    void insert(TokenId a, TokenId b, std::int32_t rank, TokenId merged)
    {
        auto key = pack(a, b);
        for (std::size_t i = slot(key);; i = (i + 1) & m_mask) {
            auto& e = m_entries[i];
            std::uint64_t current = e.key.load(std::memory_order_relaxed);
            bool claimed = false;
            if (current == kEmpty) {
                claimed = e.key.compare_exchange_strong(current, key, std::memory_order_relaxed);
                if (claimed)
                    current = key;
            }
            if (current != key)
                continue;
            if (claimed)
                e.merged = merged; // a duplicate pair names the same merged piece
            std::int32_t best = e.rank.load(std::memory_order_relaxed);
            while (rank < best && !e.rank.compare_exchange_weak(best, rank, std::memory_order_relaxed)) {}
            return;
        }
    }

    struct Found {
        std::int32_t rank;
        TokenId merged;
    };

    std::optional<Found> find(TokenId a, TokenId b) const
    {
        if (!m_entries)
            return std::nullopt;
        auto key = pack(a, b);
        for (std::size_t i = slot(key);; i = (i + 1) & m_mask) {
            const auto& e = m_entries[i];
            auto k = e.key.load(std::memory_order_relaxed);
            if (k == key)
                return Found{e.rank.load(std::memory_order_relaxed), e.merged};
            if (k == kEmpty)
                return std::nullopt;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    static std::uint64_t pack(TokenId a, TokenId b)
    {
        return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
    }
    std::size_t slot(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull >> 17) & m_mask; }

    std::unique_ptr<Entry[]> m_entries;
    std::size_t m_mask = 0;
};

// Open-addressing map from token text to id; the texts live in the tokenizer's arena.
class VocabTable {
public:
    void reserve(std::size_t n);

    static std::uint32_t hash(std::string_view s)
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : s)
            h = (h ^ c) * 0x100000001b3ull;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    // Later insertions of the same text replace the id.
    void insert(std::string_view s, TokenId id, const std::vector<std::string_view>& texts)
    {
        if (m_count * 2 >= m_slots.size())
            grow(texts);
        auto h = hash(s);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            auto& slot = m_slots[i];
            if (slot.id < 0) {
                slot = {h, id};
                ++m_count;
                return;
            }
            if (slot.hash == h && texts[slot.id] == s) {
                slot.id = id;
                return;
            }
        }
    }

    std::optional<TokenId> find(std::string_view s, const std::vector<std::string_view>& texts) const
    {
        if (m_slots.empty())
            return std::nullopt;
        auto h = hash(s);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const auto& slot = m_slots[i];
            if (slot.id < 0)
                return std::nullopt;
            if (slot.hash == h && texts[slot.id] == s)
                return slot.id;
        }
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        TokenId id = -1;
    };

    void grow(const std::vector<std::string_view>& texts);

    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_count = 0;
};

// Byte trie over added-token contents, for leftmost-longest matching.
class TokenTrie {
public:
    TokenTrie() { m_nodes.emplace_back(); }

    void insert(std::string_view s, int value);

    bool empty() const { return m_empty; }

    // The longest entry starting at `pos`: (value, length), or value -1.
    std::pair<int, std::size_t> longestAt(std::string_view text, std::size_t pos) const
    {
        if (!m_first[static_cast<unsigned char>(text[pos])])
            return {-1, 0};
        int node = 0;
        std::pair<int, std::size_t> best{-1, 0};
        for (std::size_t i = pos; i < text.size(); ++i) {
            const auto& children = m_nodes[node].children;
            auto c = static_cast<unsigned char>(text[i]);
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& p, unsigned char x) { return p.first < x; });
            if (it == children.end() || it->first != c)
                break;
            node = it->second;
            if (m_nodes[node].value >= 0)
                best = {m_nodes[node].value, i + 1 - pos};
        }
        return best;
    }

private:
    struct Node {
        int value = -1;
        std::vector<std::pair<unsigned char, int>> children;
    };
    std::vector<Node> m_nodes;
    std::array<bool, 256> m_first{};
    bool m_empty = true;
};

} // namespace parlune::language_model::detail
