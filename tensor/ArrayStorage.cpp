// Array storage: reuse of freed blocks and huge-page memory for large ones.

#include "tensor/Array.h"
#include "tensor/ArrayInternal.h"
#include "tensor/kernels/HugePages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <sys/mman.h>

namespace parlune::tensor {

// Freed large blocks are kept for reuse: a fresh large allocation is mapped anew by the C library
// and every page faults on first touch, which costs more than the arithmetic of most operations.
namespace {

constexpr std::size_t cachedFrom = 64 * 1024;
// Blocks this large are huge-page mappings of their own (capacity rounded up to 2 MiB, so the rounding
// wastes at most a fifth); smaller ones come from the C library. The capacity alone tells them apart.
constexpr std::size_t hugeFrom = 8 * 1024 * 1024;
using kernels::mapHugePages;
using kernels::roundToHugePages;

void release(void* p, std::size_t capacity)
{
    if (capacity >= hugeFrom)
        ::munmap(p, capacity);
    else
        std::free(p);
}

class BufferCache {
public:
    static BufferCache& instance()
    {
        static BufferCache* cache = new BufferCache; // never destroyed: arrays may outlive static teardown
        return *cache;
    }

    void* take(std::size_t bytes, std::size_t& capacity)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_free.lower_bound(bytes);
        if (it == m_free.end() || it->first > bytes + bytes / 2)
            return nullptr;
        capacity = it->first;
        void* p = it->second;
        m_free.erase(it);
        m_bytes -= capacity;
        return p;
    }

    void give(void* p, std::size_t capacity)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_bytes + capacity <= m_limit) {
                m_free.emplace(capacity, p);
                m_bytes += capacity;
                return;
            }
        }
        release(p, capacity);
    }

    void clear()
    {
        std::multimap<std::size_t, void*> blocks;
        {
            std::lock_guard lock(m_mutex);
            blocks.swap(m_free);
            m_bytes = 0;
        }
        for (auto& [size, p] : blocks)
            release(p, size);
    }

    std::size_t bytes()
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

    void setLimit(std::size_t limit)
    {
        {
            std::lock_guard lock(m_mutex);
            m_limit = limit;
        }
        if (bytes() > limit)
            clear();
    }

private:
    std::mutex m_mutex;
    std::multimap<std::size_t, void*> m_free;
    std::size_t m_bytes = 0;
    std::size_t m_limit = std::size_t{256} << 20;
};

// A fresh block of `capacity` bytes: a huge-page mapping (zero-filled) from hugeFrom on, else from the
// C library.
void* allocateFresh(std::size_t capacity, bool zero)
{
    if (capacity >= hugeFrom)
        return mapHugePages(capacity);
    return zero ? std::calloc(capacity, 1) : std::malloc(capacity);
}

[[noreturn]] void outOfMemory(std::size_t bytes)
{
    throw TensorError("out of memory allocating " + std::to_string(bytes) + " bytes");
}

} // namespace

std::shared_ptr<std::byte> detail::allocateStorage(std::size_t bytes, bool zero)
{
    bytes = std::max<std::size_t>(bytes, 1);
    if (bytes < cachedFrom) {
        void* p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (!p)
            outOfMemory(bytes);
        return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* q) { std::free(q); });
    }
    std::size_t capacity = bytes;
    // Zeroed blocks of huge-page size come fresh: their untouched pages cost no memory (placeholder
    // parameters of large models) and need no clearing.
    void* p = (zero && bytes >= hugeFrom) ? nullptr : BufferCache::instance().take(bytes, capacity);
    if (p) {
        if (zero)
            std::memset(p, 0, bytes);
    } else {
        capacity = bytes >= hugeFrom ? roundToHugePages(bytes) : bytes;
        p = allocateFresh(capacity, zero);
        if (!p) {
            BufferCache::instance().clear();
            p = allocateFresh(capacity, zero);
        }
        if (!p)
            outOfMemory(bytes);
    }
    return std::shared_ptr<std::byte>(static_cast<std::byte*>(p),
                                      [capacity](std::byte* q) { BufferCache::instance().give(q, capacity); });
}

std::shared_ptr<std::byte> allocateHugePageBlock(std::size_t bytes)
{
    const std::size_t capacity = roundToHugePages(std::max<std::size_t>(bytes, 1));
    void* p = mapHugePages(capacity);
    if (!p) {
        BufferCache::instance().clear();
        p = mapHugePages(capacity);
    }
    if (!p)
        outOfMemory(bytes);
    return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [capacity](std::byte* q) { ::munmap(q, capacity); });
}

void clearBufferCache()
{
    BufferCache::instance().clear();
}
std::size_t bufferCacheBytes()
{
    return BufferCache::instance().bytes();
}
void setBufferCacheLimit(std::size_t bytes)
{
    BufferCache::instance().setLimit(bytes);
}

} // namespace parlune::tensor
