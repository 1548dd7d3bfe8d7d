/*
 * Sizes and fills the lookup tables: the two hash tables take power-of-two capacities so that a
 * mask can wrap their probes, and the trie grows one node per new byte.
 */
#include "platform/language_model/detail/TokenTables.h"

#include <algorithm>

namespace parlune::language_model::detail {

// Must run before insert, which never grows the table, so n has to cover the pairs to come. Room
// for 10 pairs gives 32 slots; the free ones end each probe.
void MergeTable::reserve(std::size_t n)
{
    std::size_t capacity = 16;
    while (capacity < n * 2)
        capacity <<= 1;
    m_entries.reset(new Entry[capacity]);
    m_mask = capacity - 1;
}

void VocabTable::reserve(std::size_t n)
{
    std::size_t capacity = 16;
    while (capacity < n * 2)
        capacity <<= 1;
    m_slots.assign(capacity, Slot{});
    m_mask = capacity - 1;
}

void VocabTable::grow(const std::vector<std::string_view>& texts)
{
    auto old = std::move(m_slots);
    // reserve doubles its argument, so 32 slots become 64. It leaves m_count alone, hence the
    // reset before reinserting.
    reserve(std::max<std::size_t>(16, old.size()));
    m_count = 0;
    for (const auto& slot : old)
        if (slot.id >= 0)
            insert(texts[slot.id], slot.id, texts);
}

void TokenTrie::insert(std::string_view s, int value)
{
    if (s.empty())
        return;
    int node = 0;
    for (unsigned char c : s) {
        auto& children = m_nodes[node].children;
        auto it = std::lower_bound(children.begin(), children.end(), c,
                                   [](const auto& p, unsigned char x) { return p.first < x; });
        if (it != children.end() && it->first == c) {
            node = it->second;
        } else {
            int next = static_cast<int>(m_nodes.size());
            // Done before emplace_back, which may move the nodes and leave `children` dangling.
            // Inserting at `it` keeps the children sorted for longestAt's binary search.
            children.insert(it, {c, next});
            m_nodes.emplace_back();
            node = next;
        }
    }
    // The first value given for a text stays.
    if (m_nodes[node].value < 0)
        m_nodes[node].value = value;
    m_first[static_cast<unsigned char>(s[0])] = true;
    m_empty = false;
}

} // namespace parlune::language_model::detail
