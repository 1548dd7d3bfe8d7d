#pragma once

// The benchmarks' memory figures, read from the kernel's view of this process.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace parlune::bench {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"), or -1.
inline double statusMiB(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    double kib = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtod(line + n + 1, nullptr);
    std::fclose(f);
    return kib < 0 ? -1 : kib / 1024.0;
}

// Starts a new resident high-water mark (the kernel's clear_refs "5"); false when not allowed.
inline bool resetPeakResident()
{
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace parlune::bench
