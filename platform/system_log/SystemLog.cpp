/*
 * Routes each message to the systemd journal or to stderr. The destination is one process-wide
 * setting, read afresh for each message, while the subsystem and category come from the logger.
 * Under the automatic setting a socket check picks the journal, and stderr also takes over when a
 * journal send fails.
 */
#include "platform/system_log/SystemLog.h"

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace parlune {

namespace {

// Atomic, so a thread may change the destination while others are logging.
std::atomic<SystemLog::Destination> g_destination{SystemLog::Destination::automatic};

bool journalPresent()
{
    // Checked once per process: a journal socket that appears or vanishes later does not change
    // the answer.
    static const bool present = [] {
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return present;
}

int priorityOf(SystemLog::Level level)
{
    switch (level) {
    case SystemLog::Level::debug: return 7;  // LOG_DEBUG
    case SystemLog::Level::info: return 6;   // LOG_INFO
    case SystemLog::Level::notice: return 5; // LOG_NOTICE
    case SystemLog::Level::error: return 3;  // LOG_ERR
    case SystemLog::Level::fault: return 2;  // LOG_CRIT
    }
    return 6;
}

bool sendToJournal(const SystemLog& log, SystemLog::Level level, std::string_view message)
{
    // A string_view need not end in a null byte, which %s relies on, hence the copy.
    const std::string text(message);
    // The null pointer ends the list of fields; sd_journal_send returns a negative number on
    // failure.
    return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priorityOf(level), "PARLUNE_SUBSYSTEM=%s",
                           log.subsystem().c_str(), "PARLUNE_CATEGORY=%s", log.category().c_str(), nullptr) >= 0;
}

void writeToStderr(const SystemLog& log, std::string_view message)
{
    // One write per line keeps lines from different threads whole.
    std::string line;
    line.reserve(log.subsystem().size() + log.category().size() + message.size() + 4);
    line += '[';
    line += log.subsystem();
    line += ':';
    line += log.category();
    line += "] ";
    line += message;
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return; // nowhere left to report a logging failure
        // A write may take only part of the line; the loop carries on from the first unwritten
        // byte.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

SystemLog::SystemLog(std::string subsystem, std::string category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void SystemLog::setDestination(Destination destination)
{
    g_destination = destination;
}

void SystemLog::log(Level level, std::string_view message) const
{
    // Loaded once, so both comparisons below see the same value even if another thread changes it
    // in between.
    const Destination destination = g_destination.load();
    const bool toJournal =
        destination == Destination::journal || (destination == Destination::automatic && journalPresent());
    if (toJournal && sendToJournal(*this, level, message))
        return;
    writeToStderr(*this, message);
}

} // namespace parlune
