#include "tensor/kernels/HugePages.h"

#include <cstdint>

#include <sys/mman.h>

namespace parlune::tensor::kernels {

void* mapHugePages(std::size_t bytes)
{
    // Over-map by one huge page and trim, so the block starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const std::uintptr_t tail = start + bytes + kHugePage - (aligned + bytes);
    if (tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* p = reinterpret_cast<void*>(aligned);
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

} // namespace parlune::tensor::kernels
