/*
 * Sends each line to the installed sink or else to stdout, with one mutex covering both writing
 * and swapping the sink.
 */
#include "core/Console.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace parlune::console {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

Sink& currentSink()
{
    static Sink sink;
    return sink;
}

} // namespace

void write(const std::string& line)
{
    std::lock_guard lock(sinkMutex());
    // The sink runs with the mutex held, so it must not call write or setSink itself.
    if (const Sink& sink = currentSink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

} // namespace parlune::console
