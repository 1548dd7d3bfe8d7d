#pragma once

// Anonymous memory on 2 MiB boundaries advised for transparent huge pages: large buffers that are
// streamed or filled in bulk read and fault in markedly faster from them than from the C library's
// allocations, which the kernel's "madvise" mode leaves on small pages.

#include <cstddef>

namespace parlune::tensor::kernels {

inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

constexpr std::size_t roundToHugePages(std::size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A 2 MiB-aligned mapping of `bytes` (a multiple of 2 MiB), zero-filled, or nullptr; released with
// munmap(p, bytes). Without transparent huge pages it still works, on small pages.
void* mapHugePages(std::size_t bytes);

} // namespace parlune::tensor::kernels
